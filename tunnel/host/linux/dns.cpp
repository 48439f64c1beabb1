/*
 * Gives the adapter's link a DNS server through systemd-resolved over the system D-Bus and takes
 * it away again, and builds the replacement resolver file for when resolved is not in charge.
 * resolved_in_use tells whether per-link settings would take effect. Each D-Bus entry point opens
 * its own system bus connection, held by a Bus, so it is released on every return path.
 */
#include "tunnel/host/linux/dns.h"

#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace dns {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// Five seconds, in the microseconds sd_bus_call expects.
constexpr uint64_t kCallTimeoutUs = 5'000'000;

// Owns one bus connection; the destructor flushes and closes it however the calling function
// returns.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Built step by step because SetLinkDNS takes an array of (family, address bytes) structs: here
// one struct, AF_INET with the four bytes of server_be as stored, that is in network order. Each
// step runs only while r is non-negative, so the first failure's code is what comes back.
int call_set_dns(sd_bus* bus, int index, uint32_t server_be) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, "SetLinkDNS");
    if (r >= 0) r = sd_bus_message_append(m, "i", index);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', &server_be, 4);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The reply is not needed and the error details are freed; only the code is returned.
        r = sd_bus_call(bus, m, kCallTimeoutUs, &error, nullptr);
        sd_bus_error_free(&error);
    }
    sd_bus_message_unref(m);
    return r;
}


}  // namespace

bool resolved_in_use(const std::string& resolv_conf) {
    if (access("/run/systemd/resolve/io.systemd.Resolve", F_OK) != 0) return false;
    char real[PATH_MAX];
    if (!realpath(resolv_conf.c_str(), real)) return false;
    // 21 is the length of "/run/systemd/resolve/". realpath follows links, so an /etc/resolv.conf
    // linking to ../run/systemd/resolve/stub-resolv.conf counts as resolved's own.
    return strncmp(real, "/run/systemd/resolve/", 21) == 0;
}

// DNS is set before the routing domain. A failure of either returns its negative code; the
// default-route call's result is ignored.
int resolved_set(int index, uint32_t server_be) {
    Bus b;
    int r = sd_bus_open_system(&b.bus);
    if (r < 0) return r;
    r = call_set_dns(b.bus, index, server_be);
    if (r < 0) return r;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // "~." routes every name to this link's server; without it resolved would still send
    // queries to the other links' servers.
    r = sd_bus_call_method(b.bus, kService, kPath, kManager, "SetLinkDomains", &error, nullptr,
                           "ia(sb)", index, 1, "~.", 1);
    sd_bus_error_free(&error);
    if (r < 0) return r;
    // Older resolved versions lack this call; the routing domain above is what matters.
    error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(b.bus, kService, kPath, kManager, "SetLinkDefaultRoute", &error, nullptr,
                       "ib", index, 1);
    sd_bus_error_free(&error);
    return 0;
}

int resolved_revert(int index) {
    Bus b;
    int r = sd_bus_open_system(&b.bus);
    if (r < 0) return r;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call_method(b.bus, kService, kPath, kManager, "RevertLink", &error, nullptr, "i",
                           index);
    sd_bus_error_free(&error);
    // A successful call may return a positive value; it is folded to 0.
    return r < 0 ? r : 0;
}

std::string resolver_text(const std::string& original, const char* server) {
    std::string out = "# Set by tarnwick while its tunnel carries all traffic; the original\n"
                      "# comes back when the tunnel is closed.\n";
    out += "nameserver ";
    out += server;
    out += "\n";
    std::istringstream in(original);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        // With no blank after the word, find_first_of gives npos, so substr takes the rest of the
        // line.
        std::string word = line.substr(start, line.find_first_of(" \t", start) - start);
        if (word == "search" || word == "domain" || word == "options") out += line + "\n";
    }
    return out;
}

}  // namespace dns
