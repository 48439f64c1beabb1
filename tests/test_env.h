// Setting the test process's environment the same way on every host.
#pragma once

#include <cstdlib>

namespace test_env {

// Sets (value not null) or removes an environment variable of this process.
inline void set(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

}  // namespace test_env
