// tarnwick-natprobe: checks the lab's NAT routers with plain UDP.
//
//   reflect  --port P [--port P2 ...] [--seconds N]
//       Answers "ECHO" with "SEEN addr:port" (the source it saw), "ECHO_PORT n" the same from its
//       socket on port n, "ECHO_FWD addr:port" by asking the reflector there to send the SEEN
//       line from its own address, and keeps a small name table for punching peers
//       ("REG name local-port lan-list", "GET name").
//   classify --server A --server2 B [--port 3478] [--alt-port 3479] [--wait-ms 300] [--tries 3]
//       Derives mapping and filtering behaviour of the NAT in front of this host and prints
//       key=value lines, the last two being kind=... and nat_type=1..5.
//   punch --name A --peer B --server ADDR[:PORT] [--role initiator|responder] [--port LOCAL]
//       [--rounds 30] [--round-ms 200] [--start-delay-ms 0] [--wait-s 10] [--verbose 1]
//       Registers with the reflector, learns the peer's endpoints from it (the responder asks
//       for the initiator; the reflector then tells the initiator about the responder, in the
//       order a rendezvous relays two session requests), and greets the peer's
//       candidates with the engine's schedule until a greeting is answered; then sends a few
//       data datagrams along the chosen path. Prints "up=1 ..." and exits 0 when the path
//       carried data both ways, "up=0 ..." and exits 1 otherwise. --start-delay-ms holds the
//       first round back after the peer's endpoints are known (the engine greets on its next
//       tick after the rendezvous's result, so the relayed request normally reaches the other
//       side first); --verbose 1 traces every datagram received to stderr.
//
// Every loop is bounded in time; sockets are polled, never select()ed.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "testbed/natprobe/natprobe.h"

using namespace natprobe;

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int open_udp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void send_text(int fd, const Endpoint& to, const char* text) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  sa.sin_addr.s_addr = htonl(to.addr);
  // Losses are what this tool measures; a failed send is just one more.
  (void)sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// Waits up to timeout_ms for one datagram on any of fds. Returns the index of the socket it
// came in on, or -1. The text is NUL-terminated in buf.
int recv_any(const int* fds, int count, int timeout_ms, char* buf, size_t cap, Endpoint& from) {
  pollfd p[8];
  for (int i = 0; i < count; ++i) p[i] = {fds[i], POLLIN, 0};
  if (timeout_ms < 0) timeout_ms = 0;
  if (poll(p, static_cast<nfds_t>(count), timeout_ms) <= 0) return -1;
  for (int i = 0; i < count; ++i) {
    if (!(p[i].revents & POLLIN)) continue;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fds[i], buf, cap - 1, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return -1;
    buf[n] = 0;
    from.addr = ntohl(sa.sin_addr.s_addr);
    from.port = ntohs(sa.sin_port);
    return i;
  }
  return -1;
}

// The host's IPv4 addresses without loopback.
int own_addresses(uint32_t* out, int max) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int n = 0;
  for (ifaddrs* i = list; i && n < max; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) == 127) continue;
    out[n++] = a;
  }
  freeifaddrs(list);
  return n;
}

bool is_own_address(uint32_t addr) {
  uint32_t own[16];
  int n = own_addresses(own, 16);
  for (int i = 0; i < n; ++i)
    if (own[i] == addr) return true;
  return false;
}

struct Args {
  int argc;
  char** argv;
  const char* get(const char* name, const char* fallback) const {
    for (int i = 2; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
  }
  int num(const char* name, int fallback) const {
    const char* v = get(name, nullptr);
    return v ? std::atoi(v) : fallback;
  }
};

bool host_endpoint(const char* text, uint16_t default_port, Endpoint& ep) {
  if (!text) return false;
  if (parse_endpoint(text, ep)) return true;
  uint32_t a = 0;
  if (!parse_ipv4(text, a)) return false;
  ep = {a, default_port};
  return true;
}

// ---- reflector ----------------------------------------------------------------------------

struct Registration {
  char name[33];
  Endpoint seen;
  unsigned local_port;
  char lan[128];
};

int run_reflect(const Args& a) {
  int fds[8];
  uint16_t ports[8];
  int count = 0;
  for (int i = 2; i + 1 < a.argc && count < 8; ++i) {
    if (std::strcmp(a.argv[i], "--port") != 0) continue;
    ports[count] = static_cast<uint16_t>(std::atoi(a.argv[i + 1]));
    fds[count] = open_udp(ports[count]);
    if (fds[count] < 0) {
      std::fprintf(stderr, "natprobe: cannot bind UDP port %u\n", ports[count]);
      return 2;
    }
    ++count;
  }
  if (count == 0) {
    std::fprintf(stderr, "natprobe reflect: give at least one --port\n");
    return 2;
  }
  // The newest registrations win when the table is full: a long run of punches reuses slots.
  static Registration table[256];
  int table_count = 0, next_slot = 0;
  int64_t deadline = now_ms() + 1000LL * a.num("--seconds", 600);
  char buf[512], out[512], ep_text[32];
  while (now_ms() < deadline) {
    Endpoint from;
    int i = recv_any(fds, count, 200, buf, sizeof buf, from);
    if (i < 0) continue;
    std::string_view w[6];
    int n = split_words(buf, w, 6);
    if (n == 0) continue;
    format_endpoint(from, ep_text, sizeof ep_text);
    std::snprintf(out, sizeof out, "SEEN %s", ep_text);
    if (w[0] == "ECHO") {
      send_text(fds[i], from, out);
    } else if (w[0] == "ECHO_PORT" && n >= 2) {
      int want = std::atoi(std::string(w[1]).c_str());
      for (int k = 0; k < count; ++k)
        if (ports[k] == want) send_text(fds[k], from, out);
    } else if (w[0] == "ECHO_FWD" && n >= 2) {
      Endpoint other;
      if (parse_endpoint(w[1], other)) {
        std::snprintf(out, sizeof out, "FWD %s", ep_text);
        send_text(fds[i], other, out);
      }
    } else if (w[0] == "FWD" && n >= 2) {
      Endpoint target;
      if (parse_endpoint(w[1], target)) {
        std::snprintf(out, sizeof out, "SEEN %.*s", static_cast<int>(w[1].size()), w[1].data());
        send_text(fds[i], target, out);
      }
    } else if (w[0] == "REG" && n >= 3 && w[1].size() < sizeof table[0].name) {
      int slot = -1;
      for (int k = 0; k < table_count; ++k)
        if (w[1] == table[k].name) slot = k;
      if (slot < 0 && table_count < 256) slot = table_count++;
      if (slot < 0) slot = next_slot++ % 256;
      Registration& r = table[slot];
      std::snprintf(r.name, sizeof r.name, "%.*s", static_cast<int>(w[1].size()), w[1].data());
      r.seen = from;
      r.local_port = static_cast<unsigned>(std::atoi(std::string(w[2]).c_str()));
      std::snprintf(r.lan, sizeof r.lan, "%.*s", n >= 4 ? static_cast<int>(w[3].size()) : 1,
                    n >= 4 ? w[3].data() : "-");
      send_text(fds[i], from, out);
    } else if (w[0] == "GET" && n >= 2) {
      // "GET peer [me]": the peer's entry for the asker; with "me", the peer is told about the
      // asker at once, as a rendezvous relays one side's request to the other.
      int slot = -1, asker = -1;
      for (int k = 0; k < table_count; ++k) {
        if (w[1] == table[k].name) slot = k;
        if (n >= 3 && w[2] == table[k].name) asker = k;
      }
      if (slot < 0) {
        std::snprintf(out, sizeof out, "NOPEER %.*s", static_cast<int>(w[1].size()), w[1].data());
        send_text(fds[i], from, out);
        continue;
      }
      const Registration& r = table[slot];
      std::snprintf(out, sizeof out, "PEER %s %s %u %s", r.name, format_endpoint(r.seen, ep_text, sizeof ep_text),
                    r.local_port, r.lan);
      send_text(fds[i], from, out);
      if (asker >= 0) {
        const Registration& me = table[asker];
        std::snprintf(out, sizeof out, "PEER %s %s %u %s", me.name, format_endpoint(me.seen, ep_text, sizeof ep_text),
                      me.local_port, me.lan);
        send_text(fds[i], r.seen, out);
      }
    }
  }
  for (int i = 0; i < count; ++i) close(fds[i]);
  return 0;
}

// ---- classifier ---------------------------------------------------------------------------

// Sends request to `to` from fd until a "SEEN" line arrives from `expect_from` (tries x wait).
bool query(int fd, const Endpoint& to, const char* request, const Endpoint& expect_from, int tries, int wait_ms,
           Endpoint& seen) {
  char buf[512];
  for (int t = 0; t < tries; ++t) {
    send_text(fd, to, request);
    int64_t until = now_ms() + wait_ms;
    while (now_ms() < until) {
      Endpoint from;
      if (recv_any(&fd, 1, static_cast<int>(until - now_ms()), buf, sizeof buf, from) < 0) continue;
      if (!(from == expect_from)) continue;
      std::string_view w[2];
      if (split_words(buf, w, 2) == 2 && w[0] == "SEEN" && parse_endpoint(w[1], seen)) return true;
    }
  }
  return false;
}

int run_classify(const Args& a) {
  uint16_t port = static_cast<uint16_t>(a.num("--port", 3478));
  uint16_t alt = static_cast<uint16_t>(a.num("--alt-port", port + 1));
  int wait_ms = a.num("--wait-ms", 300), tries = a.num("--tries", 3);
  Endpoint s1, s2;
  if (!host_endpoint(a.get("--server", nullptr), port, s1) || !host_endpoint(a.get("--server2", nullptr), port, s2)) {
    std::fprintf(stderr, "natprobe classify: give --server and --server2 as dotted addresses\n");
    return 2;
  }
  Endpoint s1_alt{s1.addr, alt};
  char t1[32], t2[32];

  Observation o;
  int fd = open_udp(0);
  if (fd < 0) return 2;
  bool ok = query(fd, s1, "ECHO", s1, tries, wait_ms, o.seen1) && query(fd, s2, "ECHO", s2, tries, wait_ms, o.seen2) &&
            query(fd, s1_alt, "ECHO", s1_alt, tries, wait_ms, o.seen3);
  o.local = {o.seen1.addr, local_port(fd)};
  close(fd);
  if (!ok) {
    std::printf("error=reflector-silent\n");
    return 3;
  }
  o.local_is_own_address = is_own_address(o.seen1.addr);

  // Filtering is tried on fresh sockets, so nothing the mapping test sent can open the way.
  Endpoint ignored;
  char req[64];
  fd = open_udp(0);
  std::snprintf(req, sizeof req, "ECHO_PORT %u", static_cast<unsigned>(alt));
  o.from_other_port = fd >= 0 && query(fd, s1, req, s1_alt, tries, wait_ms, ignored);
  if (fd >= 0) close(fd);
  fd = open_udp(0);
  std::snprintf(req, sizeof req, "ECHO_FWD %s", format_endpoint(s2, t1, sizeof t1));
  o.from_other_address = fd >= 0 && query(fd, s1, req, s2, tries, wait_ms, ignored);
  if (fd >= 0) close(fd);

  NatKind k = classify(o);
  std::printf("local_port=%u\n", static_cast<unsigned>(o.local.port));
  std::printf("public_server1=%s\n", format_endpoint(o.seen1, t1, sizeof t1));
  std::printf("public_server2=%s\n", format_endpoint(o.seen2, t2, sizeof t2));
  std::printf("public_server1_alt=%s\n", format_endpoint(o.seen3, t1, sizeof t1));
  std::printf("public_is_own=%d\n", o.local_is_own_address ? 1 : 0);
  std::printf("port_preserved=%d\n", o.seen1.port == o.local.port ? 1 : 0);
  std::printf("from_other_port=%d\n", o.from_other_port ? 1 : 0);
  std::printf("from_other_address=%d\n", o.from_other_address ? 1 : 0);
  std::printf("mapping=%s\n", mapping_name(mapping_of(o)));
  std::printf("filtering=%s\n", filtering_name(filtering_of(o)));
  std::printf("kind=%s\n", kind_name(k));
  std::printf("nat_type=%d\n", static_cast<int>(k));
  return 0;
}

// ---- punching peer ------------------------------------------------------------------------

int parse_lan(std::string_view text, uint32_t* out, int max) {
  int n = 0;
  while (!text.empty() && n < max) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    uint32_t a;
    if (parse_ipv4(piece, a)) out[n++] = a;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return n;
}

int run_punch(const Args& a) {
  const char* name = a.get("--name", nullptr);
  const char* peer = a.get("--peer", nullptr);
  Endpoint server;
  if (!name || !peer || !host_endpoint(a.get("--server", nullptr), 3478, server) || std::strlen(name) > 32 ||
      std::strlen(peer) > 32) {
    std::fprintf(stderr, "natprobe punch: give --name, --peer (at most 32 characters) and --server\n");
    return 2;
  }
  int rounds = a.num("--rounds", 30), round_ms = a.num("--round-ms", 200);
  std::string_view role = a.get("--role", "responder");
  if (role != "initiator" && role != "responder") {
    std::fprintf(stderr, "natprobe punch: --role is initiator or responder\n");
    return 2;
  }
  bool initiator = role == "initiator";
  bool verbose = a.get("--verbose", nullptr) != nullptr;
  int start_delay_ms = a.num("--start-delay-ms", 0);
  int64_t wait_ms = 1000LL * a.num("--wait-s", 10);
  int fd = open_udp(static_cast<uint16_t>(a.num("--port", 0)));
  if (fd < 0) return 2;
  uint16_t lport = local_port(fd);

  uint32_t own[8];
  int own_count = own_addresses(own, 8);
  char lan_text[128] = "", ep_text[32], t2[32], out[256], buf[512];
  for (int i = 0; i < own_count; ++i) {
    size_t len = std::strlen(lan_text);
    std::snprintf(lan_text + len, sizeof lan_text - len, "%s%s", i ? "," : "", format_ipv4(own[i], ep_text, sizeof ep_text));
  }
  if (!lan_text[0]) std::snprintf(lan_text, sizeof lan_text, "-");

  PunchPlan plan;
  bool known = false, registered = false, up = false;
  Endpoint self_public{}, peer_ep{};
  int round = 0, path = 0, up_round = 0, data_rx = 0, data_tx = 0, learned = 0;
  int64_t start = now_ms(), next_request = start, next_round = 0, next_data = 0;
  int64_t deadline = start + wait_ms + static_cast<int64_t>(rounds) * round_ms + 2000;

  while (now_ms() < deadline) {
    int64_t now = now_ms();
    if (!known && now >= next_request) {
      // The initiator registers and waits to be told about the responder; the responder asks
      // for the initiator, which also tells the initiator about it (the rendezvous relay).
      if (!registered) std::snprintf(out, sizeof out, "REG %s %u %s", name, static_cast<unsigned>(lport), lan_text);
      else if (!initiator) std::snprintf(out, sizeof out, "GET %s %s", peer, name);
      else out[0] = 0;
      if (out[0]) send_text(fd, server, out);
      next_request = now + (registered ? 100 : 200);
      if (now - start > wait_ms) break;
    }
    if (known && !up && now >= next_round) {
      if (round >= rounds) break;  // the schedule is spent: the punch failed
      ++round;
      next_round = now + round_ms;
      PunchPlan::Greeting g[PunchPlan::kMaxGreetings];
      int n = plan.greetings(round, g);
      for (int i = 0; i < n; ++i) {
        std::snprintf(out, sizeof out, "HELLO %s %s %d %d %s", name, peer, round, g[i].kind,
                      format_endpoint(g[i].to, ep_text, sizeof ep_text));
        send_text(fd, g[i].to, out);
      }
    }
    if (up && now >= next_data) {
      std::snprintf(out, sizeof out, "DATA %s %d", name, ++data_tx);
      send_text(fd, peer_ep, out);
      next_data = now + 100;
    }
    if (up && data_rx >= 3 && data_tx >= 5) break;

    int64_t wake = deadline;
    if (!known) wake = next_request;
    else if (!up) wake = next_round;
    else wake = next_data;
    Endpoint from;
    if (recv_any(&fd, 1, static_cast<int>(wake - now_ms()), buf, sizeof buf, from) < 0) continue;
    if (verbose)
      std::fprintf(stderr, "%s %5lld ms from %s: %s\n", name, static_cast<long long>(now_ms() - start),
                   format_endpoint(from, ep_text, sizeof ep_text), buf);
    std::string_view w[8];
    int n = split_words(buf, w, 8);
    if (n == 0) continue;
    if (w[0] == "SEEN" && n >= 2 && from == server && !registered) {
      registered = parse_endpoint(w[1], self_public);
      next_request = now_ms();
    } else if (w[0] == "PEER" && n >= 5 && from == server && !known && w[1] == peer) {
      Endpoint pub;
      uint32_t lan[PunchPlan::kMaxLan];
      if (!parse_endpoint(w[2], pub)) continue;
      int lan_count = parse_lan(w[4], lan, PunchPlan::kMaxLan);
      // The peer's lists replace whatever greetings taught us before they arrived.
      plan.set_peer(lan, lan_count, static_cast<uint16_t>(std::atoi(std::string(w[3]).c_str())), pub);
      known = true;
      next_round = now_ms() + start_delay_ms;
    } else if (w[0] == "HELLO" && n >= 6 && w[1] == peer && w[2] == name) {
      if (known && plan.learn(from)) ++learned;
      std::snprintf(out, sizeof out, "REPLY %s %s %.*s %.*s", name, peer, static_cast<int>(w[4].size()), w[4].data(),
                    static_cast<int>(w[5].size()), w[5].data());
      send_text(fd, up ? peer_ep : from, out);
    } else if (w[0] == "REPLY" && n >= 5 && w[1] == peer && w[2] == name && !up) {
      Endpoint target;
      // An answer naming a target other than its source makes the target the path.
      peer_ep = (parse_endpoint(w[4], target) && !(target == from)) ? target : from;
      path = std::atoi(std::string(w[3]).c_str());
      up = true;
      up_round = round;
      next_data = now_ms();
    } else if (w[0] == "DATA" && n >= 3 && w[1] == peer) {
      ++data_rx;
    }
  }
  close(fd);
  bool ok = up && data_rx >= 3;
  std::printf("name=%s up=%d path=%d round=%d rounds_run=%d peer=%s public=%s local_port=%u learned=%d data_tx=%d "
              "data_rx=%d ok=%d\n",
              name, up ? 1 : 0, path, up_round, round, format_endpoint(peer_ep, ep_text, sizeof ep_text),
              format_endpoint(self_public, t2, sizeof t2), static_cast<unsigned>(lport), learned, data_tx, data_rx,
              ok ? 1 : 0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Args a{argc, argv};
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "reflect") return run_reflect(a);
  if (cmd == "classify") return run_classify(a);
  if (cmd == "punch") return run_punch(a);
  std::fprintf(stderr, "usage: tarnwick-natprobe reflect|classify|punch [options] (see the source's head)\n");
  return 2;
}
