// The host backend of the system the program was built for, for programs that run the tunnel
// service on their own host (tarnwick-cli): LinuxHost on Linux, WindowsHost on Windows.
#pragma once

#include <memory>

#include "tunnel/host/host.h"

std::unique_ptr<HostInterface> host_create_system();

// What that backend needs from the host, for the message when no adapter opens.
const char* host_system_requirements();
