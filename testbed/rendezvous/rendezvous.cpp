// Lab rendezvous server (see rendezvous.h for what it serves and how NAT tests are routed).
#include "testbed/rendezvous/rendezvous.h"

#include "platform/socket.h"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/runtime.h"
#include "p2p/net.h"
#include "p2p/scan.h"

namespace {

// Capacity of peers_. Once it is reached, peer_slot overwrites the entry seen least recently
// instead of growing the table.
constexpr size_t PEERS_MAX = 1024;

// Microseconds from time_of_day, computed in 64 bits so seconds times a million cannot overflow.
// It is compared against RendezvousPeer::last_seen_us for freshness.
int64_t now_us() {
    TimeOfDay now{};
    time_of_day(&now);
    return int64_t{now.seconds} * 1000000 + now.microseconds;
}

// "a.b.c.d:port"; with `signed_port` the port is printed as "%hd" prints it (40000 as -25536),
// as some servers do in the texts they send.
void endpoint_text(const sockaddr_in& addr, char* out, size_t size, bool signed_port = false) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    const uint16_t port = ntohs(addr.sin_port);
    if (signed_port)
        snprintf(out, size, "%s:%hd", ip, static_cast<short>(port));
    else
        snprintf(out, size, "%s:%u", ip, static_cast<unsigned>(port));
}

// out is zeroed and filled before the checks, so it holds partial data when false is returned.
// False comes for a port above 65535 or an address inet_pton rejects.
bool make_endpoint(const char* ip, unsigned port, sockaddr_in* out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return port <= 65535 && inet_pton(AF_INET, ip, &out->sin_addr) == 1;
}

// "a.b.c.d:port" (the port as "%d" or "%hd" prints it) -> endpoint.
bool parse_endpoint(const char* text, sockaddr_in* out) {
    char ip[16];
    uint16_t port = 0;
    const char* colon = strchr(text, ':');
    if (!scan_endpoint(text, ip, sizeof ip, &port) || !colon) return false;
    // Nothing may follow the port.
    const char* p = colon + 1;
    if (*p == '-') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    return *p == '\0' && make_endpoint(ip, port, out);
}

// The three lab-only message types get names here; every other type is named by packet_type_name.
const char* type_name(uint16_t type) {
    switch (type) {
    case MSG_LAB_NAT_RELAY: return "LAB_NAT_RELAY";
    case MSG_LAB_SYNC: return "LAB_SYNC";
    case MSG_LAB_RELAY: return "LAB_RELAY";
    default: return packet_type_name(type);
    }
}

// The whole text must be one base-10 number within [lo, hi]. Empty text, trailing characters such
// as "12x", and values strtol flags with errno on overflow are refused. errno is cleared first
// because strtol sets it only on error. *out is left untouched on failure.
bool parse_int(const char* text, long lo, long hi, long* out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Exactly 32 characters, each 0-9 or a-f; upper-case hex is refused.
bool is_lower_hex32(const char* text) {
    if (strlen(text) != 32) return false;
    for (const char* p = text; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)) && !(*p >= 'a' && *p <= 'f')) return false;
    return true;
}


}  // namespace

RendezvousServer::RendezvousServer(RendezvousOptions options)
    : options_(std::move(options)), silent_(options_.silent),
      refuse_keepalive_(options_.refuse_keepalive) {
    // Without --advertise, the server list is the bind addresses joined by '|'.
    if (options_.advertise.empty()) {
        for (const std::string& a : options_.bind_addresses) {
            if (!options_.advertise.empty()) options_.advertise += '|';
            options_.advertise += a;
        }
    }
    // The listed addresses are the first element of every entry.
    std::string list = options_.advertise;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        entry = entry.substr(0, entry.find(','));
        if (!entry.empty()) listed_.push_back(entry);
        start = end + 1;
    }
}

RendezvousServer::~RendezvousServer() { stop(); }

bool RendezvousServer::start(std::string* error) {
    // Each site binds port and port + 1, so 0 and 65535 are refused.
    if (options_.port == 0 || options_.port == 65535) {
        if (error) *error = "the port must lie in 1..65534 (port + 1 is served too)";
        return false;
    }
    for (const std::string& address : options_.bind_addresses) {
        Site site;
        site.address = address;
        bool ok = inet_pton(AF_INET, address.c_str(), &site.addr) == 1;
        // socks[0] is the main port and socks[1] is port + 1. A handle of 0 or below counts as a
        // failed bind.
        for (int k = 0; ok && k < 2; ++k) {
            site.socks[k] = udp_open(static_cast<uint16_t>(options_.port + k), address.c_str());
            ok = site.socks[k] > 0;
            if (ok) udp_set_nonblocking(site.socks[k]);
        }
        // A failure closes the sockets of this site and of every site bound before it, and leaves
        // sites_ empty, so start can be retried.
        if (!ok) {
            if (error) *error = "cannot bind " + address + " at ports " +
                                std::to_string(options_.port) + " and " +
                                std::to_string(options_.port + 1);
            udp_close(&site.socks[0]);
            udp_close(&site.socks[1]);
            for (Site& s : sites_) {
                udp_close(&s.socks[0]);
                udp_close(&s.socks[1]);
            }
            sites_.clear();
            return false;
        }
        sites_.push_back(site);
    }
    logf("serving %zu address(es) at ports %u and %u; server list \"%s\"", sites_.size(),
         options_.port, options_.port + 1, options_.advertise.c_str());
    // Cleared before the thread starts so that a flag left set by an earlier stop() does not end
    // the new loop at once. The thread is created only after sites_ is complete, because run()
    // reads sites_ without a lock.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The join comes before the sockets are closed, so run() never polls a closed handle. A second
// call, as from the destructor, finds no joinable thread and an empty sites_.
void RendezvousServer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Site& s : sites_) {
        udp_close(&s.socks[0]);
        udp_close(&s.socks[1]);
    }
    sites_.clear();
}

RendezvousStats RendezvousServer::stats() const {
    // The handler thread updates the counters under lock_, so the copy is taken under it too.
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

// Copies the entry under lock_. *out is untouched when no identity matches.
bool RendezvousServer::find_peer(const char* identity, RendezvousPeer* out) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const RendezvousPeer& p : peers_) {
        if (strcmp(p.identity, identity) == 0) {
            *out = p;
            return true;
        }
    }
    return false;
}

// Lines longer than 2047 characters are cut. log_lock_ is separate from lock_ because on_keepalive
// logs while holding lock_, and taking the same non-recursive std::mutex again would deadlock.
void RendezvousServer::logf(const char* format, ...) {
    if (options_.log == nullptr) return;
    TimeOfDay now{};
    time_of_day(&now);
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(log_lock_);
    fprintf(options_.log, "rendezvous %d.%06d %s\n", now.seconds, now.microseconds, line);
    fflush(options_.log);
}

// Returns the index of the site bound to exactly this address text, or -1 when this process does
// not serve it.
int RendezvousServer::find_site(const char* address) const {
    for (size_t i = 0; i < sites_.size(); ++i)
        if (sites_[i].address == address) return static_cast<int>(i);
    return -1;
}

// True only for the first elements of the advertised entries. The lab messages from other servers
// are accepted only from these addresses.
bool RendezvousServer::is_listed(const char* address) const {
    for (const std::string& a : listed_)
        if (a == address) return true;
    return false;
}

// Callers hold lock_. A matching identity is returned as is. With create, a new entry with site -1
// is appended, or the entry with the smallest last_seen_us is overwritten once PEERS_MAX is
// reached. push_back can move the entries, so a returned pointer is good only until the next
// creating call.
RendezvousPeer* RendezvousServer::peer_slot(const char* identity, bool create) {
    RendezvousPeer* oldest = nullptr;
    for (RendezvousPeer& p : peers_) {
        if (strcmp(p.identity, identity) == 0) return &p;
        if (oldest == nullptr || p.last_seen_us < oldest->last_seen_us) oldest = &p;
    }
    if (!create) return nullptr;
    RendezvousPeer fresh{};
    copy_text(fresh.identity, identity);
    fresh.site = -1;
    if (peers_.size() >= PEERS_MAX) {  // the table is full: forget the longest silent
        *oldest = fresh;
        return oldest;
    }
    peers_.push_back(fresh);
    return &peers_.back();
}

void RendezvousServer::send(int site, int which, const sockaddr_in& to, uint16_t type,
                            const char* text) {
    if (options_.verbose) {
        char where[32];
        endpoint_text(to, where, sizeof where);
        logf("tx %s:%u -> %s %s \"%s\"", sites_[site].address.c_str(), options_.port + which, where,
             type_name(type), text ? text : "");
    }
    // `which` picks the socket: 0 sends from the main port, 1 from port + 1.
    packet_send(sequence_, sites_[site].socks[which], reinterpret_cast<const sockaddr*>(&to),
                sizeof to, type, text);
}

// Socket index i belongs to site i / 2 and socket i % 2. The count is capped at 64 to fit ready[].
// The 20 ms wait bounds how long a stop() waits for the loop to notice stop_.
void RendezvousServer::run() {
    std::vector<int32_t> socks;
    for (const Site& s : sites_) {
        socks.push_back(s.socks[0]);
        socks.push_back(s.socks[1]);
    }
    bool ready[64];
    const int count = static_cast<int>(std::min<size_t>(socks.size(), 64));
    uint8_t buffer[PACKET_MAX_SIZE + 2];
    while (!stop_) {
        int r = udp_wait_readable(socks.data(), count, 20, ready);
        if (r <= 0) continue;
        for (int i = 0; i < count; ++i) {
            if (!ready[i]) continue;
            // Up to 64 datagrams are taken from one ready socket per wakeup, so a busy socket
            // cannot starve the others.
            for (int burst = 0; burst < 64; ++burst) {
                sockaddr_storage from{};
                int from_len = sizeof from;
                // Reading one byte more than PACKET_MAX_SIZE lets an oversized datagram show up as
                // size > PACKET_MAX_SIZE, which handle then drops.
                int size = udp_recvfrom(socks[i], buffer, PACKET_MAX_SIZE + 1, &from, &from_len);
                if (size <= 0) break;
                if (from.ss_family != AF_INET) continue;
                sockaddr_in sender;
                memcpy(&sender, &from, sizeof sender);
                handle(i / 2, i % 2, buffer, size, sender);
            }
        }
    }
}

void RendezvousServer::handle(int site, int which, uint8_t* buffer, int size,
                              const sockaddr_in& from) {
    char from_text[32];
    endpoint_text(from, from_text, sizeof from_text);
    ReceivedPacket packet{};
    if (size > PACKET_MAX_SIZE || !packet_open(buffer, size, PACKET_MAX_SIZE + 2, &packet)) {
        if (options_.verbose) logf("rx %s -> %s: %d bytes dropped (not a valid datagram)",
                                   from_text, sites_[site].address.c_str(), size);
        return;
    }
    const uint16_t type = packet.header.type;
    if (options_.verbose)
        logf("rx %s -> %s:%u %s \"%s\"", from_text, sites_[site].address.c_str(),
             options_.port + which, type_name(type), packet.text);
    // Silent mode still logs what arrived above, but answers nothing.
    if (silent_) return;

    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    char text[256];
    switch (type) {
    case MSG_SERVER_LIST_REQUEST: {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stats_.list_requests++;
        }
        send(site, which, from, MSG_SERVER_LIST, options_.advertise.c_str());
        break;
    }
    case MSG_PROBE: {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stats_.probes++;
        }
        // The reply carries the sender's endpoint as seen here. With signed_ports, port 40000 is
        // written as -25536.
        endpoint_text(from, text, sizeof text, options_.signed_ports);
        send(site, which, from, MSG_PROBE_REPLY, text);
        break;
    }
    case MSG_NAT_OPEN: break;  // only opens the client's NAT toward us
    case MSG_NAT_TEST_REQUEST: on_nat_test(site, which, packet, from); break;
    case MSG_REGISTER: {
        // A registration is refused for an empty identity or under --refuse-register, but the
        // reply is still sent. It starts with 1 or 0. With limit 3, interval 600 and bonus 0, an
        // accepted reply reads "1|3|600|0|0|0|0". The stored site lets later relays leave from the
        // socket this peer used.
        bool accept = !options_.refuse_register && packet.text[0] != '\0';
        {
            std::lock_guard<std::mutex> guard(lock_);
            stats_.registers++;
            if (accept) {
                RendezvousPeer* p = peer_slot(packet.text, true);
                p->registered = true;
                p->endpoint = from;
                p->site = site;
                p->last_seen_us = now_us();
            }
        }
        snprintf(text, sizeof text, "%d|%d|%d|0|0|0|%d", accept ? 1 : 0, options_.session_limit,
                 options_.register_interval, options_.session_bonus);
        send(site, which, from, MSG_REGISTER_REPLY, text);
        break;
    }
    case MSG_KEEPALIVE: on_keepalive(site, which, packet, from); break;
    case MSG_SESSION_REQUEST: on_session_request(site, which, packet, from); break;
    case MSG_LAB_NAT_RELAY: {
        sockaddr_in client{};
        int test = 0;
        char endpoint[32];
        // Sent by another listed server as "client-endpoint|test". The minus in the scan set
        // admits signed ports. The reply leaves from this server's main socket, an address the
        // client never sent to, with the payload passed on unchanged.
        if (!is_listed(ip) || sscanf(packet.text, "%31[0-9.:-]|%d", endpoint, &test) != 2 ||
            !parse_endpoint(endpoint, &client)) {
            logf("ignored LAB_NAT_RELAY from %s \"%s\"", from_text, packet.text);
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            stats_.nat_replies++;
        }
        send(site, 0, client, MSG_NAT_TEST_REPLY, packet.text);
        break;
    }
    case MSG_LAB_SYNC: {
        char identity[100];
        char endpoint[32];
        sockaddr_in where{};
        // Accepted only from a listed server that this process does not itself serve. Text is
        // "identity|endpoint".
        if (!is_listed(ip) || find_site(ip) >= 0 ||
            sscanf(packet.text, "%99[^|]|%31s", identity, endpoint) != 2 ||
            !parse_endpoint(endpoint, &where)) {
            logf("ignored LAB_SYNC from %s \"%s\"", from_text, packet.text);
            break;
        }
        std::lock_guard<std::mutex> guard(lock_);
        RendezvousPeer* p = peer_slot(identity, true);
        p->endpoint = where;
        // Site -1 with owner set to the syncing server's main port marks the identity as reachable
        // through that server. on_session_request then forwards to it with LAB_RELAY. The entry's
        // registered flag is not set here.
        p->site = -1;
        make_endpoint(ip, options_.port, &p->owner);
        p->last_seen_us = now_us();
        break;
    }
    case MSG_LAB_RELAY: {
        char endpoint[32];
        sockaddr_in target{};
        const char* bar = strchr(packet.text, '|');
        // The endpoint before the first '|' must be under 32 characters to fit endpoint[] with its
        // terminator.
        if (!is_listed(ip) || bar == nullptr || bar - packet.text >= 32) {
            logf("ignored LAB_RELAY from %s", from_text);
            break;
        }
        memcpy(endpoint, packet.text, static_cast<size_t>(bar - packet.text));
        endpoint[bar - packet.text] = '\0';
        // Unlike the checks above, an endpoint that does not parse is dropped without a log line.
        if (!parse_endpoint(endpoint, &target)) break;
        // Send from the socket the target keeps alive with, so its NAT lets the relay in.
        int out_site = site;
        char identity[100];
        // The relayed request's first piece names the peer. If that peer keeps alive here, its
        // site's main socket is used; otherwise the receiving site's socket is.
        if (sscanf(bar + 1, "%99[^|]", identity) == 1) {
            std::lock_guard<std::mutex> guard(lock_);
            RendezvousPeer* p = peer_slot(identity, false);
            if (p && p->site >= 0) out_site = p->site;
        }
        send(out_site, 0, target, MSG_SESSION_REQUEST, bar + 1);
        break;
    }
    default: break;
    }
}

// A keepalive is "identity|22|nat type|2|0|flag": the checks make any deviation of a client
// visible (logged even without --verbose, and refused).
void RendezvousServer::on_keepalive(int site, int which, const ReceivedPacket& packet,
                                    const sockaddr_in& from) {
    char from_text[32];
    endpoint_text(from, from_text, sizeof from_text);
    char copy[PACKET_MAX_PAYLOAD + 1];
    // Fields are split from a copy, so packet.text stays whole for the log line and
    // last_keepalive.
    copy_text(copy, packet.text);
    char* f[8];
    int n = split_fields(copy, f, 8, '|');
    const char* bad = nullptr;
    long nat = 0, flag = 0;
    // Checks run in order, and only the first failure is reported.
    if (n != 6) bad = "expected 6 fields";
    else if (f[0][0] == '\0' || strlen(f[0]) > 99) bad = "identity empty or too long";
    else if (strcmp(f[1], "22") != 0) bad = "protocol version is not 22";
    else if (!parse_int(f[2], -4, 5, &nat)) bad = "NAT type is not one of -4..5";
    else if (strcmp(f[3], "2") != 0) bad = "fourth field is not 2";
    else if (strcmp(f[4], "0") != 0) bad = "fifth field is not 0";
    else if (!parse_int(f[5], 0, 1, &flag)) bad = "last field is neither 0 nor 1";
    else if (flag == 1 && !is_lower_hex32(f[0])) bad = "identity is not 32 lower-case hex digits";

    char reply[64];
    // A bad or refused keepalive gets "0|interval|0", for example "0|30|0". An accepted one is
    // rewritten below to "1|interval|limit", for example "1|30|0".
    snprintf(reply, sizeof reply, "0|%d|0", options_.keepalive_interval);
    if (bad != nullptr) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stats_.keepalives_bad++;
        }
        logf("BAD KEEPALIVE from %s \"%s\": %s", from_text, packet.text, bad);
        send(site, which, from, MSG_KEEPALIVE_REPLY, reply);
        return;
    }
    // --refuse-keepalive refuses well-formed keepalives, yet they still count as keepalives_ok and
    // are kept as last_keepalive.
    bool accepted = !refuse_keepalive_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stats_.keepalives_ok++;
        copy_text(stats_.last_keepalive, packet.text);
        RendezvousPeer* p = peer_slot(f[0], false);
        // A keepalive with flag 0 is accepted only for an identity already registered here. With
        // flag 1, a new entry is created.
        if (flag == 0 && (p == nullptr || !p->registered)) {
            accepted = false;  // a gateway keeps alive only what it registered
            logf("keepalive from %s for unregistered \"%s\": refused", from_text, f[0]);
        }
        if (accepted) {
            if (p == nullptr) p = peer_slot(f[0], true);
            p->endpoint = from;
            p->site = site;
            p->nat_type = static_cast<int>(nat);
            p->flag = static_cast<int>(flag);
            p->last_seen_us = now_us();
        }
    }
    if (options_.verbose)
        logf("keepalive from %s: identity=%s version=22 nat=%ld fields 2|0 flag=%ld %s", from_text,
             f[0], nat, flag, accepted ? "accepted" : "refused");
    if (accepted) {
        snprintf(reply, sizeof reply, "1|%d|%d", options_.keepalive_interval,
                 options_.keepalive_limit);
        // Tell the other instances where this identity can be reached.
        char reached[32];
        endpoint_text(from, reached, sizeof reached, options_.signed_ports);
        char sync[160];
        snprintf(sync, sizeof sync, "%s|%s", f[0], reached);
        // Each listed server not bound here is told "identity|endpoint" on its main port, from
        // this site's main socket. This is what lets a session request for this identity arriving
        // there be relayed.
        for (const std::string& other : listed_) {
            sockaddr_in to{};
            if (find_site(other.c_str()) >= 0 || !make_endpoint(other.c_str(), options_.port, &to))
                continue;
            send(site, 0, to, MSG_LAB_SYNC, sync);
        }
    }
    send(site, which, from, MSG_KEEPALIVE_REPLY, reply);
}

void RendezvousServer::on_nat_test(int site, int /*which*/, const ReceivedPacket& packet,
                                   const sockaddr_in& from) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stats_.nat_requests++;
    }
    char from_text[32];
    endpoint_text(from, from_text, sizeof from_text);
    char second[16];
    int port = 0, test = 0;
    // The request is "second-server|port|test". The test number must lie in 1..3 and the port must
    // be this server's port; anything else is logged and not answered.
    if (sscanf(packet.text, "%15[0-9.]|%d|%d", second, &port, &test) != 3 || test < 1 || test > 3 ||
        port != options_.port) {
        logf("NAT test request from %s not understood: \"%s\"", from_text, packet.text);
        return;
    }
    char reply_to[32];
    endpoint_text(from, reply_to, sizeof reply_to, options_.signed_ports);
    char payload[64];
    snprintf(payload, sizeof payload, "%s|%d", reply_to, test);
    int other = find_site(second);
    // A reply from the site the client addressed would not come from a second address, so this
    // request is logged and dropped.
    if (other == site) {
        logf("NAT test request from %s names this very server as the second one", from_text);
        return;
    }
    // The second address is bound in this process, so that site's main socket answers directly,
    // with no relay.
    if (other >= 0) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stats_.nat_replies++;
        }
        send(other, 0, from, MSG_NAT_TEST_REPLY, payload);
        return;
    }
    sockaddr_in to{};
    if (!is_listed(second) || !make_endpoint(second, options_.port, &to)) {
        logf("NAT test request from %s names %s, which is not a listed server", from_text, second);
        return;
    }
    // The other listed server is asked to answer the client from its own address, through
    // LAB_NAT_RELAY.
    send(site, 0, to, MSG_LAB_NAT_RELAY, payload);
}

// Pieces: 0 the peer asked for, 1 its session id (0 = new), 2 the requester, 3 the requester's
// session id, 4 version, 5 NAT type, 6 local addresses, 7 session port, 8 public endpoint
// (filled in here), 9 and 10 further candidate lists.
void RendezvousServer::on_session_request(int site, int which, const ReceivedPacket& packet,
                                          const sockaddr_in& from) {
    char from_text[32];
    endpoint_text(from, from_text, sizeof from_text);
    char copy[PACKET_MAX_PAYLOAD + 1];
    copy_text(copy, packet.text);
    char* pieces[30];
    const int n = split_fields(copy, pieces, 30, '|');
    long requester_session = 0;
    // Piece 3 is echoed in the result. It stays 0 when missing or not a number.
    if (n > 3) parse_int(pieces[3], INT_MIN, INT_MAX, &requester_session);

    RendezvousPeer target{};
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stats_.session_requests++;
    }
    if (n >= 9) {
        std::lock_guard<std::mutex> guard(lock_);
        RendezvousPeer* p = peer_slot(pieces[0], false);
        // An entry counts as fresh for three keepalive intervals plus 30 s. With an interval of
        // 30, that is 120 s, or 120,000,000 us.
        const int64_t fresh_us = (3LL * options_.keepalive_interval + 30) * 1000000;
        if (p && now_us() - p->last_seen_us <= fresh_us) {
            target = *p;
            known = true;
        }
    } else {
        logf("session request from %s has %d pieces: \"%s\"", from_text, n, packet.text);
    }
    // The result is -1 for fewer than 9 pieces, 1 for a known and fresh target, and 0 otherwise. A
    // forced result replaces it in the reply.
    int result = n < 9 ? -1 : (known ? 1 : 0);
    if (options_.force_session_result) result = options_.session_result;

    char reply[48];
    snprintf(reply, sizeof reply, "%d|%ld", result, requester_session);
    send(site, which, from, MSG_SESSION_RESULT, reply);
    // Even a forced 1 relays nothing when the target is not known.
    if (result != 1 || !known) return;

    // The request as it came, with piece 8 set to the requester's public endpoint.
    char requester[32];
    endpoint_text(from, requester, sizeof requester, options_.signed_ports);
    char relay[PACKET_MAX_PAYLOAD + 64];
    size_t used = 0;
    // When a piece would not fit, the loop stops, so an oversized relay is cut at a piece
    // boundary.
    for (int i = 0; i < n; ++i) {
        const char* piece = i == 8 ? requester : pieces[i];
        int w = snprintf(relay + used, sizeof relay - used, "%s%s", i ? "|" : "", piece);
        if (w < 0 || static_cast<size_t>(w) >= sizeof relay - used) break;
        used += static_cast<size_t>(w);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        stats_.relays++;
    }
    // A target that keeps alive here gets the request from its site's main socket. A target
    // learned through LAB_SYNC is reached by wrapping the relay as "target-endpoint|relay" and
    // sending it to the owning server.
    if (target.site >= 0) {
        send(target.site, 0, target.endpoint, MSG_SESSION_REQUEST, relay);
    } else {
        char target_text[32];
        endpoint_text(target.endpoint, target_text, sizeof target_text);
        char forward[PACKET_MAX_PAYLOAD + 100];
        snprintf(forward, sizeof forward, "%s|%s", target_text, relay);
        send(site, 0, target.owner, MSG_LAB_RELAY, forward);
    }
}

const char* rendezvous_usage() {
    return "usage: tarnwick-rendezvous [options]\n"
           "  --bind ADDR               serve ADDR at the port and port+1 (repeatable;\n"
           "                            default 127.0.0.1)\n"
           "  --port N                  UDP port (default 8888)\n"
           "  --advertise LIST          server list sent to clients, '|'-separated\n"
           "                            (default: the bind addresses)\n"
           "  --keepalive-interval S    interval in keepalive replies (default 30)\n"
           "  --keepalive-limit MS      latency limit in keepalive replies (default 0)\n"
           "  --register-interval S     interval in register replies (default 600)\n"
           "  --session-limit N         session limit in register replies (default 3)\n"
           "  --session-bonus N         session bonus in register replies (default 0)\n"
           "  --silent                  receive and log, answer nothing\n"
           "  --refuse-keepalive        refuse every keepalive\n"
           "  --refuse-register         refuse every registration\n"
           "  --session-result N        answer every session request with result N\n"
           "  --signed-ports            print ports in the texts sent as \"%hd\" prints them\n"
           "                            (a port above 32767 as a negative number)\n"
           "  --verbose                 log every datagram received and sent\n";
}

// argv[0] is skipped, and options not named keep the values already in *options. The first --bind
// clears the default list, and later ones append. The first bad option sets *error and returns
// false.
bool rendezvous_parse_args(int argc, char** argv, RendezvousOptions* options, std::string* error) {
    bool bind_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument as the option's value by advancing i, so the loop does not
        // read it as an option.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto number = [&](long lo, long hi, long* out) {
            const char* v = nullptr;
            if (!value(&v)) return false;
            if (!parse_int(v, lo, hi, out)) {
                *error = arg + ": bad number \"" + v + "\"";
                return false;
            }
            return true;
        };
        const char* v = nullptr;
        long n = 0;
        if (arg == "--bind") {
            if (!value(&v)) return false;
            in_addr probe{};
            if (inet_pton(AF_INET, v, &probe) != 1) {
                *error = std::string("--bind: not an IPv4 address: ") + v;
                return false;
            }
            if (!bind_given) options->bind_addresses.clear();
            bind_given = true;
            options->bind_addresses.emplace_back(v);
        } else if (arg == "--port") {
            // The range 1..65534 matches start(), which also binds port + 1.
            if (!number(1, 65534, &n)) return false;
            options->port = static_cast<uint16_t>(n);
        } else if (arg == "--advertise") {
            if (!value(&v)) return false;
            options->advertise = v;
        } else if (arg == "--keepalive-interval") {
            if (!number(0, 100000, &n)) return false;
            options->keepalive_interval = static_cast<int>(n);
        } else if (arg == "--keepalive-limit") {
            if (!number(0, 1000000, &n)) return false;
            options->keepalive_limit = static_cast<int>(n);
        } else if (arg == "--register-interval") {
            if (!number(0, 1000000, &n)) return false;
            options->register_interval = static_cast<int>(n);
        } else if (arg == "--session-limit") {
            if (!number(0, 100000, &n)) return false;
            options->session_limit = static_cast<int>(n);
        } else if (arg == "--session-bonus") {
            if (!number(0, 100000, &n)) return false;
            options->session_bonus = static_cast<int>(n);
        } else if (arg == "--session-result") {
            // Any int is taken, and force_session_result makes on_session_request use it in place
            // of the computed result.
            if (!number(INT_MIN, INT_MAX, &n)) return false;
            options->force_session_result = true;
            options->session_result = static_cast<int>(n);
        } else if (arg == "--silent") {
            options->silent = true;
        } else if (arg == "--refuse-keepalive") {
            options->refuse_keepalive = true;
        } else if (arg == "--refuse-register") {
            options->refuse_register = true;
        } else if (arg == "--signed-ports") {
            options->signed_ports = true;
        } else if (arg == "--verbose") {
            options->verbose = true;
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}
