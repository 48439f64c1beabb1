// DNS for the adapter: per-link DNS through systemd-resolved's D-Bus interface, or the
// resolver file replaced wholesale.
#pragma once

#include <cstdint>
#include <string>

namespace dns {

// True when the resolver file is systemd-resolved's own (so per-link settings take effect)
// and resolved is running.
bool resolved_in_use(const std::string& resolv_conf);
// Makes `server` (network order) the link's DNS server, for all names ("~."), and the link
// the default route for queries. 0, or a negative errno.
int resolved_set(int index, uint32_t server_be);
// Drops every per-link setting made for the link. 0, or a negative errno.
int resolved_revert(int index);
// The resolver file while the tunnel's DNS is in force: the tunnel's server only, with the
// original's search and option lines kept.
std::string resolver_text(const std::string& original, const char* server);

}  // namespace dns
