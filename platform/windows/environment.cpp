#include "platform/environment.h"

#include <cstdlib>

// Windows has no set-user-id start: an elevated program gets the environment of the user who
// elevated it, the same user.
const char* os_getenv_trusted(const char* name) { return std::getenv(name); }
