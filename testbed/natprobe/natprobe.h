// natprobe: a tiny stand-in used to check that the lab's NAT routers behave as labelled.
// It has three roles (see natprobe_main.cpp): a reflector that reports the source endpoint it
// saw, a classifier that derives a NAT's mapping and filtering behaviour from a few reflector
// round trips, and a peer that punches a hole to another peer with the same candidate schedule
// the engine uses for its sessions. This header holds the pure parts, so they can be tested
// without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace natprobe {

// An IPv4 endpoint, address and port in host order.
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Dotted decimal text to a host-order address; false for anything else.
bool parse_ipv4(std::string_view text, uint32_t& addr);
// "a.b.c.d:port"; false for anything else (port 0 is refused).
bool parse_endpoint(std::string_view text, Endpoint& ep);
// Writes "a.b.c.d" or "a.b.c.d:port" into out (NUL-terminated, cut to size). Returns out.
const char* format_ipv4(uint32_t addr, char* out, size_t size);
const char* format_endpoint(const Endpoint& ep, char* out, size_t size);

// How a NAT chooses the public endpoint for an inside socket.
enum class Mapping { independent, address_dependent, address_port_dependent };
// Which outside senders may reach a mapped public endpoint.
enum class Filtering { independent, address_dependent, address_port_dependent };

// What the classifier saw: the socket's local endpoint, the public endpoint reported by the
// first reflector's main port (seen1), by the second reflector (seen2) and by the first
// reflector's other port (seen3), and whether replies sent from an endpoint the inside socket
// never addressed came through.
struct Observation {
  Endpoint local;
  bool local_is_own_address = false;  // seen1's address is one of the host's own addresses
  Endpoint seen1, seen2, seen3;
  bool from_other_port = false;       // same reflector address, another port
  bool from_other_address = false;    // another reflector address
};

// The kinds the lab builds, in the numbering the engine's NAT test reports (1 to 5).
enum class NatKind { none = 1, full_cone = 2, restricted_cone = 3, port_restricted_cone = 4, symmetric = 5 };

Mapping mapping_of(const Observation& o);
Filtering filtering_of(const Observation& o);
NatKind classify(const Observation& o);
const char* kind_name(NatKind k);          // "none", "full-cone", ...
bool kind_from_name(std::string_view name, NatKind& k);
const char* mapping_name(Mapping m);
const char* filtering_name(Filtering f);

// The candidate schedule of one punching peer: the peer's local addresses (greeted at the
// peer's local port in rounds 1 to 3, kind 1) and its public endpoints (the one the rendezvous
// saw, plus every endpoint a greeting came from; greeted in rounds 1 to 15, kind 2, with the
// ports +2 and +1 tried in rounds 1 and 2 for NATs that allocate ports in sequence).
class PunchPlan {
public:
  static constexpr int kMaxLan = 8;
  static constexpr int kMaxPublic = 20;
  static constexpr int kMaxGreetings = kMaxLan + 3 * kMaxPublic;

  struct Greeting {
    Endpoint to;
    int kind;
  };

  void set_peer(const uint32_t* lan, int lan_count, uint16_t local_port, Endpoint public_ep);
  // Adds the endpoint a greeting came from, unless its address is one of the peer's local
  // addresses or the endpoint is known already. Returns true when it was added.
  bool learn(Endpoint from);
  // The greetings of round r (1-based), in sending order. Returns their count.
  int greetings(int round, Greeting* out) const;

  int public_count() const { return public_count_; }

private:
  uint32_t lan_[kMaxLan] = {};
  int lan_count_ = 0;
  uint16_t lan_port_ = 0;
  Endpoint public_[kMaxPublic] = {};
  int public_count_ = 0;
};

// Splits text at spaces into at most max_fields views; returns the count.
int split_words(std::string_view text, std::string_view* fields, int max_fields);

}  // namespace natprobe
