/*
 * Creates the Linux host backend and names what it needs: /dev/net/tun and CAP_NET_ADMIN.
 */
#include "tunnel/host/system_host.h"

#include "tunnel/host/linux/linux_host.h"

std::unique_ptr<HostInterface> host_create_system() { return std::make_unique<LinuxHost>(); }

const char* host_system_requirements() {
    return "the TAP adapter, addresses and routes need /dev/net/tun and CAP_NET_ADMIN";
}
