// The process environment as a privileged program may read it.
#pragma once

// The value of an environment variable, or null. Where the program runs with raised privileges
// the caller set up (a set-user-id or file-capability start on Linux), the variable is taken as
// unset: the caller's environment must not steer a privileged program.
const char* os_getenv_trusted(const char* name);
