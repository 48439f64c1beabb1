// The Linux host as the netns tests run it: crash journal and resolver file in a test
// directory of their own, DNS always through that file.
#pragma once

#include "netns_support.h"
#include "tunnel/host/linux/linux_host.h"

inline LinuxHostOptions test_host_options(const netns_test::TempDir& dir) {
    LinuxHostOptions o;
    o.state_dir = dir.file("state");
    o.resolv_conf = dir.file("resolv.conf");
    o.dns = LinuxHostOptions::Dns::resolv_conf;
    return o;
}
