/*
 * secure_getenv returns null whenever the process runs in secure-execution mode.
 */
#include "platform/environment.h"

#include <cstdlib>

const char* os_getenv_trusted(const char* name) { return secure_getenv(name); }
