/*
 * Parses and prints dotted-quad IPv4 endpoints in host order, turns a classifier's reflector
 * observations into mapping, filtering and NAT-kind verdicts, and builds the per-round greeting
 * list of a hole-punching peer. classify combines mapping_of and filtering_of, and kind_from_name
 * inverts kind_name by trying each kind. A PunchPlan is filled by set_peer, grown by learn as
 * greetings arrive from new sources, and read round by round through greetings. split_words cuts
 * command datagrams into views that point into the caller's text.
 */
#include "testbed/natprobe/natprobe.h"

#include <cstdio>

namespace natprobe {

bool parse_ipv4(std::string_view text, uint32_t& addr) {
  uint32_t parts[4] = {};
  int part = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
      parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
      if (parts[part] > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || part == 3) return false;
      ++part;
      digits = 0;
    } else {
      return false;
    }
  }
  if (part != 3 || digits == 0) return false;
  addr = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  return true;
}

// The text is split at the last colon. The port must be 1 to 5 digits with a value in 1..65535, so
// "99999" fails. ep is written only when the address part also parses.
bool parse_endpoint(std::string_view text, Endpoint& ep) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return false;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return false;
  uint32_t addr = 0;
  if (!parse_ipv4(text.substr(0, colon), addr)) return false;
  ep.addr = addr;
  ep.port = static_cast<uint16_t>(port);
  return true;
}

const char* format_ipv4(uint32_t addr, char* out, size_t size) {
  std::snprintf(out, size, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
  return out;
}

const char* format_endpoint(const Endpoint& ep, char* out, size_t size) {
  std::snprintf(out, size, "%u.%u.%u.%u:%u", ep.addr >> 24, (ep.addr >> 16) & 255, (ep.addr >> 8) & 255,
                ep.addr & 255, static_cast<unsigned>(ep.port));
  return out;
}

Mapping mapping_of(const Observation& o) {
  if (o.seen1 == o.seen2 && o.seen1 == o.seen3) return Mapping::independent;
  // Same reflector address, other port: still the same public endpoint means the NAT keys its
  // mapping on the destination address only.
  if (o.seen1 == o.seen3) return Mapping::address_dependent;
  // Reached when seen3 differs from seen1: changing only the reflector's port already gave a new
  // public endpoint, whatever seen2 was.
  return Mapping::address_port_dependent;
}

Filtering filtering_of(const Observation& o) {
  if (o.from_other_address) return Filtering::independent;
  if (o.from_other_port) return Filtering::address_dependent;
  return Filtering::address_port_dependent;
}

NatKind classify(const Observation& o) {
  Mapping m = mapping_of(o);
  if (m != Mapping::independent) return NatKind::symmetric;
  // No translation was seen: the public address is one of the host's own and the port came through
  // unchanged.
  if (o.local_is_own_address && o.seen1.port == o.local.port) return NatKind::none;
  switch (filtering_of(o)) {
    case Filtering::independent: return NatKind::full_cone;
    case Filtering::address_dependent: return NatKind::restricted_cone;
    case Filtering::address_port_dependent: break;
  }
  return NatKind::port_restricted_cone;
}

const char* kind_name(NatKind k) {
  switch (k) {
    case NatKind::none: return "none";
    case NatKind::full_cone: return "full-cone";
    case NatKind::restricted_cone: return "restricted-cone";
    case NatKind::port_restricted_cone: return "port-restricted-cone";
    case NatKind::symmetric: return "symmetric";
  }
  return "?";
}

bool kind_from_name(std::string_view name, NatKind& k) {
  for (NatKind c : {NatKind::none, NatKind::full_cone, NatKind::restricted_cone, NatKind::port_restricted_cone,
                    NatKind::symmetric}) {
    if (name == kind_name(c)) {
      k = c;
      return true;
    }
  }
  return false;
}

const char* mapping_name(Mapping m) {
  switch (m) {
    case Mapping::independent: return "endpoint-independent";
    case Mapping::address_dependent: return "address-dependent";
    case Mapping::address_port_dependent: return "address-and-port-dependent";
  }
  return "?";
}

const char* filtering_name(Filtering f) {
  switch (f) {
    case Filtering::independent: return "endpoint-independent";
    case Filtering::address_dependent: return "address-dependent";
    case Filtering::address_port_dependent: return "address-and-port-dependent";
  }
  return "?";
}

// Replaces both lists, so endpoints learned earlier are dropped. LAN addresses past kMaxLan are
// ignored, and a public endpoint with port 0 is not stored.
void PunchPlan::set_peer(const uint32_t* lan, int lan_count, uint16_t local_port, Endpoint public_ep) {
  lan_count_ = 0;
  for (int i = 0; i < lan_count && lan_count_ < kMaxLan; ++i) lan_[lan_count_++] = lan[i];
  lan_port_ = local_port;
  public_count_ = 0;
  if (public_ep.port != 0) public_[public_count_++] = public_ep;
}

bool PunchPlan::learn(Endpoint from) {
  for (int i = 0; i < lan_count_; ++i)
    if (lan_[i] == from.addr) return false;
  for (int i = 0; i < public_count_; ++i)
    if (public_[i] == from) return false;
  if (public_count_ >= kMaxPublic) return false;
  public_[public_count_++] = from;
  return true;
}

int PunchPlan::greetings(int round, Greeting* out) const {
  int n = 0;
  if (round >= 1 && round <= 3 && lan_port_ != 0) {
    for (int i = 0; i < lan_count_; ++i) out[n++] = {{lan_[i], lan_port_}, 1};
  }
  if (round >= 1 && round <= 15) {
    for (int i = 0; i < public_count_; ++i) {
      const Endpoint& p = public_[i];
      if (round <= 2) {
        // Ports past 65535 do not exist; those guesses are skipped.
        if (p.port <= 65533) out[n++] = {{p.addr, static_cast<uint16_t>(p.port + 2)}, 2};
        if (p.port <= 65534) out[n++] = {{p.addr, static_cast<uint16_t>(p.port + 1)}, 2};
      }
      if (round >= 2) out[n++] = {p, 2};
    }
  }
  return n;
}

// Runs of spaces collapse and only ' ' separates fields. Once max_fields views are filled, the
// rest is ignored, so "a b c" with max_fields 2 yields "a" and "b".
int split_words(std::string_view text, std::string_view* fields, int max_fields) {
  int n = 0;
  size_t i = 0;
  while (i < text.size() && n < max_fields) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    fields[n++] = text.substr(start, i - start);
  }
  return n;
}

}  // namespace natprobe
