// Lab gateway, tunnel side (see tunnel_side.h).
#include "testbed/gateway/tunnel_side.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/byte_order.h"
#include "p2p/p2p.h"
#include "p2p/wire.h"
#include "tunnel/control.h"

namespace {

// Accepts only a whole base-10 number inside lo..hi, both included. Empty text, trailing
// characters ("12x" stops at 'x') and overflow (errno set by strtol) all give false and leave *out
// untouched.
bool parse_int(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// inet_pton returns 1 only for the four-part dotted form, so "10.1" or a hostname is rejected.
bool is_ipv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string ipv4_plus(const std::string& base, int offset) {
    in_addr a{};
    inet_pton(AF_INET, base.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + static_cast<uint32_t>(offset));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Fills at most 15 bytes and zero-pads the rest of them. The 16th byte of each 16-byte field stays
// zero only because send_reply zero-initializes its message; a dotted IPv4 address is at most 15
// characters.
void put_text(uint8_t* field, const std::string& text) {
    std::strncpy(reinterpret_cast<char*>(field), text.c_str(), 15);
}

// Opens a TAP device whose reads and writes carry a virtio-net header and no packet-info prefix,
// brings it up and adds it to the bridge. Returns the descriptor, or -1 with *error set and every
// descriptor it opened closed.
int open_tap_bridge(const std::string& name, const std::string& bridge, std::string* error) {
    // Non-blocking: the reader takes queued frames without a wait, and polls only when none is.
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("/dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        *error = "TAP " + name + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // Large TCP segments from the LAN, cut here as a NIC would (the tap loop takes either).
    if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN) != 0) {
        // If the kernel refuses these offloads, all of them are turned off, so frames arrive whole
        // with their checksums done.
        ioctl(fd, TUNSETOFFLOAD, 0);
    }
    // A plain socket, used only as a handle for the interface ioctls.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    // Uses the name TUNSETIFF left in ifr, which is the device's actual name.
    std::memcpy(up.ifr_name, ifr.ifr_name, IFNAMSIZ);
    // Read, modify, then write the flags, so the device's other flags are kept.
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &up) == 0;
    // errno here is that of the failed socket or ioctl call.
    if (!ok) *error = "TAP " + name + " up: " + std::strerror(errno);
    ifreq port{};
    std::strncpy(port.ifr_name, bridge.c_str(), IFNAMSIZ - 1);
    // SIOCBRADDIF names the bridge by name and the port by its interface index.
    port.ifr_ifindex = static_cast<int>(if_nametoindex(ifr.ifr_name));
    if (ok && ioctl(s, SIOCBRADDIF, &port) != 0) {
        *error = "attach " + name + " to bridge " + bridge + ": " + std::strerror(errno);
        ok = false;
    }
    // The control socket is closed on success and on failure alike; only the TAP descriptor is
    // returned.
    if (s >= 0) close(s);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

const char* tunnel_side_usage() {
    return "tunnel side (with --accounts; otherwise every message and frame is echoed):\n"
           "  --accounts FILE       logins accepted: lines account:password\n"
           "  --routes FILE         route list pushed after the client's ready notice\n"
           "  --login-result N      answer every login with N (0 wrong password, -1 in use,\n"
           "                        below -1 full, above 0 accepted)\n"
           "  --max-clients N       logins beyond N are answered \"full\" (default 16)\n"
           "  --client-ip A         first client address handed out (default 192.168.20.200)\n"
           "  --client-mask M       (default 255.255.255.0)\n"
           "  --lan-ip A            the gateway's LAN address (default 192.168.20.1)\n"
           "  --lan-mask M          (default 255.255.255.0)\n"
           "  --tunnel-gateway A    next hop for the client's tunnel routes (default --lan-ip)\n"
           "  --mtu N               MTU handed out, any number (default 1400)\n"
           "  --refuse-after-ready N  after the client's ready notice, answer its login once more\n"
           "                        with result N (a refusal after the acceptance)\n"
           "  --bridge BR           bridge client frames into BR through a TAP device\n"
           "  --tap NAME            that TAP device's name (default tgw0)\n"
           "  --echo-frames         without --bridge: send each client frame back\n"
           "  --forward             turn on IPv4 forwarding in this network namespace, so the\n"
           "                        client reaches LAN hosts through --tunnel-gateway\n";
}

// Takes out the tunnel-side options and passes every other argument on in rest, for
// gateway_parse_args. rest holds pointers into argv, not copies. A repeated option keeps its last
// value.
bool tunnel_side_parse_args(int argc, char** argv, TunnelSideOptions* o, std::vector<char*>* rest,
                            std::string* error) {
    rest->clear();
    // argv[0] comes first, so rest reads like a command line whose options start at index 1.
    if (argc > 0) rest->push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i past the value, so the value is never read as an option itself.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto address = [&](std::string* out) {
            if (!value(out)) return false;
            if (!is_ipv4(*out)) {
                *error = arg + ": not a dotted IPv4 address: " + *out;
                return false;
            }
            return true;
        };
        std::string v;
        long n = 0;
        if (arg == "--accounts") {
            if (!value(&o->accounts_file)) return false;
        } else if (arg == "--routes") {
            if (!value(&o->routes_file)) return false;
        } else if (arg == "--login-result") {
            if (!value(&v)) return false;
            // Any int32 is allowed, so a forced result can be an acceptance or any kind of
            // refusal.
            if (!parse_int(v.c_str(), INT32_MIN, INT32_MAX, &n)) {
                *error = "--login-result: not a number: " + v;
                return false;
            }
            o->force_result = true;
            o->login_result = static_cast<int32_t>(n);
        } else if (arg == "--max-clients") {
            if (!value(&v)) return false;
            // With 0, every login that would be accepted is answered full (-2), unless
            // --login-result forces the answer.
            if (!parse_int(v.c_str(), 0, 1000, &n)) {
                *error = "--max-clients: 0 to 1000";
                return false;
            }
            o->max_clients = static_cast<int>(n);
        } else if (arg == "--mtu") {
            // Any value a gateway could send, hostile ones included: the client must cope.
            if (!value(&v)) return false;
            if (!parse_int(v.c_str(), INT32_MIN, INT32_MAX, &n)) {
                *error = "--mtu: not a number: " + v;
                return false;
            }
            o->mtu = static_cast<int32_t>(n);
        } else if (arg == "--refuse-after-ready") {
            if (!value(&v)) return false;
            // Only 0 or below, so the second answer is always a refusal and never a new
            // acceptance.
            if (!parse_int(v.c_str(), INT32_MIN, 0, &n)) {
                *error = "--refuse-after-ready: a refusal result, 0 or below";
                return false;
            }
            o->refuse_after_ready = true;
            o->refusal = static_cast<int32_t>(n);
        } else if (arg == "--client-ip") {
            if (!address(&o->client_ip)) return false;
        } else if (arg == "--client-mask") {
            if (!address(&o->client_mask)) return false;
        } else if (arg == "--lan-ip") {
            if (!address(&o->lan_ip)) return false;
        } else if (arg == "--lan-mask") {
            if (!address(&o->lan_mask)) return false;
        } else if (arg == "--tunnel-gateway") {
            if (!address(&o->tunnel_gateway)) return false;
        } else if (arg == "--bridge") {
            if (!value(&o->bridge)) return false;
        } else if (arg == "--tap") {
            if (!value(&o->tap_name)) return false;
            // IFNAMSIZ includes the terminator, so 15 characters is the most a name can have.
            if (o->tap_name.empty() || o->tap_name.size() >= IFNAMSIZ) {
                *error = "--tap: 1 to 15 characters";
                return false;
            }
        } else if (arg == "--echo-frames") {
            o->echo_frames = true;
        } else if (arg == "--forward") {
            o->forward = true;
        } else {
            // Unknown arguments are not errors here; the gateway's parser judges them.
            rest->push_back(argv[i]);
        }
    }
    // The addresses, --mtu, --max-clients and --tap are accepted without --accounts; only these
    // options need it.
    bool tunnel_option = !o->routes_file.empty() || o->force_result || !o->bridge.empty() ||
                         o->echo_frames || o->forward || o->refuse_after_ready;
    if (o->accounts_file.empty() && tunnel_option) {
        *error = "the tunnel side's options need --accounts FILE";
        return false;
    }
    return true;
}

// Splits each line at its first colon, so a password may contain colons: "alice:a:b" gives account
// alice and password "a:b". CRLF endings, blank lines, '#' lines and lines with no account before
// a colon are skipped. An empty password is kept. With duplicate accounts, on_login uses the
// first.
bool read_accounts(const std::string& path, std::vector<std::pair<std::string, std::string>>* out,
                   std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read accounts file " + path;
        return false;
    }
    out->clear();
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        out->emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return true;
}

TunnelSide::TunnelSide(TunnelSideOptions options, FILE* log) : options_(std::move(options)), log_(log) {
    // The next hop for the client's routes defaults to the gateway's LAN address.
    if (options_.tunnel_gateway.empty()) options_.tunnel_gateway = options_.lan_ip;
}

// stop may run twice, from main and here. The second call finds both descriptors at -1 and no
// thread to join.
TunnelSide::~TunnelSide() { stop(); }

bool TunnelSide::start(std::string* error) {
    std::vector<std::pair<std::string, std::string>> accounts;
    if (!read_accounts(options_.accounts_file, &accounts, error)) return false;
    accounts_.clear();
    for (const auto& [account, password] : accounts) {
        // Stored in the gateway's code page, so they compare byte for byte with what the client
        // sends.
        accounts_.emplace_back(gateway_code_text(account), gateway_code_text(password));
    }
    if (!options_.routes_file.empty()) {
        std::ifstream in(options_.routes_file, std::ios::binary);
        if (!in) {
            *error = "cannot read routes file " + options_.routes_file;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        routes_ = text.str();
        // One stream read of the client holds 10240 bytes, header included.
        if (routes_.size() > TUNNEL_CONTROL_CAPACITY - TUNNEL_HEADER_SIZE) {
            // Longer route lists are cut short without a message.
            routes_.resize(TUNNEL_CONTROL_CAPACITY - TUNNEL_HEADER_SIZE);
        }
    }
    if (options_.forward) {
        std::ofstream forward("/proc/sys/net/ipv4/ip_forward");
        forward << "1\n";
        forward.flush();
        // A failed write to the proc file shows only after the flush, hence the check after it.
        if (!forward) {
            *error = "cannot turn on IPv4 forwarding (/proc/sys/net/ipv4/ip_forward)";
            return false;
        }
        logf("IPv4 forwarding on in this namespace");
    }
    if (!options_.bridge.empty()) {
        tap_fd_ = open_tap_bridge(options_.tap_name, options_.bridge, error);
        if (tap_fd_ < 0) return false;
        // The merger collects the frames on_frame hands it during one receive batch and writes
        // them to the TAP through tap_write when on_frames_delivered flushes it.
        merger_ = std::make_unique<FrameMerger>(&TunnelSide::tap_write, this);
        // stop writes to this eventfd to wake tap_loop out of its poll.
        wake_fd_ = eventfd(0, EFD_CLOEXEC);
        stopping_ = false;
        tap_thread_ = std::thread([this] { tap_loop(); });
        logf("TAP %s bridged into %s", options_.tap_name.c_str(), options_.bridge.c_str());
    }
    return true;
}

// Order matters: stopping_ is set and the reader woken before the join, and the descriptors are
// closed only after it. Closing first would leave tap_loop reading a closed or reused descriptor.
void TunnelSide::stop() {
    stopping_ = true;
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t w = write(wake_fd_, &one, sizeof one);
        (void)w;
    }
    if (tap_thread_.joinable()) tap_thread_.join();
    if (tap_fd_ >= 0) close(tap_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    tap_fd_ = wake_fd_ = -1;
}

void TunnelSide::on_message(int32_t id, const uint8_t* data, int length) {
    uint8_t message[TUNNEL_CONTROL_CAPACITY];
    // Messages shorter than a header or longer than a control message are dropped without a log
    // line. The rest go to tunnel_message_open through a local writable copy.
    if (length < TUNNEL_HEADER_SIZE || length > static_cast<int>(sizeof message)) return;
    std::memcpy(message, data, static_cast<size_t>(length));
    TunnelHeader h;
    if (!tunnel_message_open(message, length, &h)) {
        logf("session %d: malformed message of %d bytes dropped", id, length);
        return;
    }
    // Types other than login and ready are ignored.
    if (h.type == TUN_LOGIN) {
        on_login(id, message + TUNNEL_HEADER_SIZE, h.payload_length);
    } else if (h.type == TUN_READY) {
        // Only the first ready notice of a logged-in session counts; a repeat sends no routes and
        // no refusal. The sends happen after the lock is released.
        bool send = false;
        int index = 0;
        {
            std::unique_lock<std::shared_mutex> g(lock_);
            auto it = clients_.find(id);
            if (it != clients_.end() && !it->second.ready) {
                it->second.ready = true;
                index = it->second.index;
                send = true;
            }
        }
        logf("session %d: ready", id);
        if (send && !routes_.empty()) send_routes(id);
        if (send && options_.refuse_after_ready) {
            // The refusal reuses the client's index, and the client stays in clients_ and keeps
            // receiving frames.
            send_reply(id, options_.refusal, index);
            logf("session %d: refused %d after the acceptance", id, options_.refusal);
        }
    }
}

// The payload holds a 32-byte account, a 32-byte password and a 6-byte MAC at offset 64; a text
// that fills its 32 bytes has no terminator, hence strnlen. The result is 0 for an unknown account
// or a wrong password, 1 when accepted, -1 when another session holds the account and -2 when
// full; --login-result replaces all of these.
void TunnelSide::on_login(int32_t id, const uint8_t* payload, int length) {
    if (length < TUN_LOGIN_PAYLOAD) return;
    std::string account(reinterpret_cast<const char*>(payload), strnlen(reinterpret_cast<const char*>(payload), 32));
    std::string password(reinterpret_cast<const char*>(payload + 32),
                         strnlen(reinterpret_cast<const char*>(payload + 32), 32));
    std::array<uint8_t, 6> mac{};
    std::memcpy(mac.data(), payload + 64, 6);

    int32_t result = 0;
    int index = -1;
    for (size_t i = 0; i < accounts_.size(); ++i) {
        if (accounts_[i].first == account) {
            // The index is the account's place in the file, so an account always gets the same
            // address. With the default client address, the second account gets 192.168.20.201.
            index = static_cast<int>(i);
            if (accounts_[i].second == password) result = 1;
            break;
        }
    }
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        if (result == 1) {
            for (const auto& [other, client] : clients_) {
                if (other != id && client.account == account) result = -1;  // one login per account
            }
            // A session that logs in again is already in clients_, so it is not refused as full;
            // its entry is rewritten with ready cleared.
            if (result == 1 && clients_.count(id) == 0 &&
                static_cast<int>(clients_.size()) >= options_.max_clients) {
                result = -2;
            }
        }
        if (options_.force_result) result = options_.login_result;
        if (result > 0) {
            // Only an unknown account accepted through a forced result gets here, and it takes the
            // current client count as its index.
            if (index < 0) index = static_cast<int>(clients_.size());
            clients_[id] = Client{account, index, false};
            bool zero = true;
            for (uint8_t b : mac) zero = zero && b == 0;
            // A nonzero MAC is recorded at once, so TAP frames for it reach this session before
            // the client has sent any frame.
            if (!zero) macs_[mac] = id;
        }
    }
    send_reply(id, result, index);
    if (result > 0) {
        logf("login %s (session %d): accepted, %s", account.c_str(), id,
             ipv4_plus(options_.client_ip, index).c_str());
    } else {
        logf("login %s (session %d): refused %d", account.c_str(), id, result);
    }
}

// The 96-byte payload carries the result at offset 0. An acceptance adds the MTU at 4 and five
// 16-byte text fields from offset 8: client address, client mask, LAN address, LAN mask and next
// hop. A refusal leaves them all zero. Both kinds declare the accepted payload's plain length.
void TunnelSide::send_reply(int32_t id, int32_t result, int index) {
    uint8_t message[TUNNEL_HEADER_SIZE + 96] = {};
    uint8_t* p = message + TUNNEL_HEADER_SIZE;
    put_be32(p, static_cast<uint32_t>(result));
    if (result > 0) {
        put_be32(p + 4, static_cast<uint32_t>(options_.mtu));
        put_text(p + 8, ipv4_plus(options_.client_ip, index));
        put_text(p + 24, options_.client_mask);
        put_text(p + 40, options_.lan_ip);
        put_text(p + 56, options_.lan_mask);
        put_text(p + 72, options_.tunnel_gateway);
    }
    // Each reply picks a key; the header records the key, the plain length and the padded length.
    int key = tunnel_pick_key();
    int padded = payload_encipher(p, TUN_LOGIN_REPLY_ACCEPTED, tunnel_key(key));
    tunnel_header_write(TunnelHeader{TUN_LOGIN_REPLY, static_cast<uint16_t>(key),
                                     TUN_LOGIN_REPLY_ACCEPTED, static_cast<uint16_t>(padded)},
                        message);
    p2p_send(id, message, TUNNEL_HEADER_SIZE + padded);
}

void TunnelSide::send_routes(int32_t id) {
    // Static, which keeps the 10 KB buffer off the stack. It is cleared in full on every call, so
    // no bytes from an earlier route list remain.
    static uint8_t message[TUNNEL_CONTROL_CAPACITY + 8];
    int n = static_cast<int>(routes_.size());
    std::memset(message, 0, sizeof message);
    std::memcpy(message + TUNNEL_HEADER_SIZE, routes_.data(), routes_.size());
    int key = tunnel_pick_key();
    int padded = payload_encipher(message + TUNNEL_HEADER_SIZE, n, tunnel_key(key));
    tunnel_header_write(TunnelHeader{TUN_ROUTES, static_cast<uint16_t>(key), static_cast<uint16_t>(n),
                                     static_cast<uint16_t>(padded)},
                        message);
    // sent is p2p_send's result, which is logged and not checked.
    int sent = p2p_send(id, message, TUNNEL_HEADER_SIZE + padded);
    logf("session %d: route list of %d bytes sent (%d accepted)", id, n, sent);
}

// Enciphers the n frame bytes that sit TUNNEL_HEADER_SIZE bytes into buffer and writes the header
// in front of them. Returns the whole message's length. The caller must leave room for the header
// before the frame.
int TunnelSide::wrap_frame(uint8_t* buffer, int n) {
    int key = tunnel_pick_key();
    int padded = payload_encipher(buffer + TUNNEL_HEADER_SIZE, n, tunnel_key(key));
    tunnel_header_write(TunnelHeader{TUN_FRAME, static_cast<uint16_t>(key), static_cast<uint16_t>(n),
                                     static_cast<uint16_t>(padded)},
                        buffer);
    return TUNNEL_HEADER_SIZE + padded;
}

int TunnelSide::send_tunnel_frame(int32_t id, const uint8_t* frame, int n) {
    uint8_t buffer[TUNNEL_HEADER_SIZE + 2048];
    // Frames of 1 to 2040 bytes only; the buffer keeps 8 bytes spare behind the largest one.
    if (n <= 0 || n > 2040) return -1;
    std::memcpy(buffer + TUNNEL_HEADER_SIZE, frame, static_cast<size_t>(n));
    return p2p_send_frame(id, buffer, wrap_frame(buffer, n));
}

void TunnelSide::on_frame(int32_t id, const uint8_t* data, int length) {
    // Runs on the engine's receive thread for every frame: nothing here may block.
    uint8_t message[PACKET_MAX_SIZE];
    // Frames are copied into a local buffer before tunnel_message_open gets them. A message of
    // another type, an empty frame, or a plain length beyond the payload is dropped.
    if (length < TUNNEL_HEADER_SIZE || length > static_cast<int>(sizeof message)) return;
    std::memcpy(message, data, static_cast<size_t>(length));
    TunnelHeader h;
    if (!tunnel_message_open(message, length, &h) || h.type != TUN_FRAME) return;
    if (h.plain_length == 0 || h.plain_length > h.payload_length) return;
    const uint8_t* frame = message + TUNNEL_HEADER_SIZE;
    int n = h.plain_length;
    std::array<uint8_t, 6> source{};
    // Bytes 6 to 11 are the source address. A set low bit in its first byte marks a group address,
    // which is never learned, and learning needs at least 12 bytes.
    bool learn = n >= 12 && (frame[6] & 1) == 0;
    if (learn) std::memcpy(source.data(), frame + 6, 6);
    {
        // Most frames come from an address already known, so a shared lock is enough to check. The
        // exclusive lock is taken only when the entry changes, and the client is checked again
        // because on_session_end may remove it between the two locks.
        std::shared_lock<std::shared_mutex> g(lock_);
        if (clients_.count(id) == 0) return;  // frames count only after a login
        if (learn) {
            auto it = macs_.find(source);
            learn = it == macs_.end() || it->second != id;
        }
    }
    if (learn) {
        std::unique_lock<std::shared_mutex> g(lock_);
        if (clients_.count(id) == 0) return;
        macs_[source] = id;
    }
    // With a bridge, frames go to the TAP through the merger; otherwise they are echoed, or
    // dropped when --echo-frames is not given.
    if (tap_fd_ >= 0) {
        merger_->add(frame, n);
    } else if (options_.echo_frames) {
        send_tunnel_frame(id, frame, n);
    }
}

void TunnelSide::on_frames_delivered() {
    // Writes whatever the merger holds once per receive batch.
    if (merger_) merger_->flush();
}

// One writev, so the kernel takes the virtio-net header and the frame as one packet. On this
// non-blocking descriptor a full queue loses the frame.
void TunnelSide::tap_write(void* context, const VnetHeader& header, const uint8_t* frame, int size) {
    auto* self = static_cast<TunnelSide*>(context);
    uint8_t vnet[VNET_HEADER_SIZE];
    vnet_header_write(header, vnet);
    iovec parts[2] = {{vnet, sizeof vnet}, {const_cast<uint8_t*>(frame), static_cast<size_t>(size)}};
    ssize_t w = writev(self->tap_fd_, parts, 2);
    (void)w;
}

// Forgets the client and every MAC learned for its session, so TAP frames stop going there and the
// account can log in again. Sessions that never logged in return at once.
void TunnelSide::on_session_end(int32_t id, int32_t state) {
    std::string account;
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        account = it->second.account;
        clients_.erase(it);
        for (auto m = macs_.begin(); m != macs_.end();) {
            m = m->second == id ? macs_.erase(m) : std::next(m);
        }
    }
    logf("logout %s (session %d, state %d)", account.c_str(), id, state);
}

void TunnelSide::tap_loop() {
    // Read as [virtio-net header][frame] with the frame landing behind room for the tunnel
    // header, so an ordinary frame is wrapped in place (the tunnel header overwrites the end of
    // the virtio-net one); a large TCP frame is cut into the batch's buffers, which go to their
    // target in one send.
    constexpr int BATCH = P2P_FRAME_BATCH;
    // Each batch slot holds a tunnel header and up to 2048 bytes of segment.
    constexpr int SLOT = TUNNEL_HEADER_SIZE + 2048;
    auto storage = std::make_unique<uint8_t[]>(VNET_HEADER_SIZE + 14 + 65535 + 1);
    auto slots = std::make_unique<uint8_t[]>(static_cast<size_t>(BATCH) * SLOT);
    uint8_t* frame = storage.get() + VNET_HEADER_SIZE;
    // The tunnel header's room lies inside the virtio-net header's bytes in front of the frame.
    uint8_t* buffer = frame - TUNNEL_HEADER_SIZE;
    std::vector<int32_t> targets;
    // Room for a flood to every client without a reallocation.
    targets.reserve(static_cast<size_t>(options_.max_clients) + 1);
    while (!stopping_) {
        // A non-blocking read: queued frames are taken back to back, and only EAGAIN leads to the
        // poll below. The 500 ms poll also wakes at once when stop signals the eventfd.
        ssize_t got = read(tap_fd_, storage.get(), VNET_HEADER_SIZE + 14 + 65535 + 1);
        if (got < 0) {
            // Any other failure (the device going away) must not spin the core.
            if (errno != EAGAIN && errno != EINTR) usleep(10000);
            pollfd fds[2] = {{tap_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            poll(fds, 2, 500);
            continue;
        }
        int n = static_cast<int>(got) - VNET_HEADER_SIZE;
        // A frame without a full 14-byte Ethernet header is dropped.
        if (n < 14) continue;
        VnetHeader h = vnet_header_read(storage.get());
        FrameCut cut;
        // A segmented TCP frame is planned into segments; an ordinary frame over 2040 bytes, or
        // one whose checksum cannot be finished, is dropped.
        if (h.gso_type != 0) {
            if (!frame_cut_plan(h, frame, n, TUNNEL_FRAME_MAX - 14, &cut)) continue;
        } else if (n > 2040 || !vnet_finish_checksum(h, frame, n)) {
            continue;
        }
        targets.clear();
        {
            std::shared_lock<std::shared_mutex> g(lock_);
            std::array<uint8_t, 6> dest{};
            std::memcpy(dest.data(), frame, 6);
            // A unicast destination with a learned MAC goes to that one session. A group address
            // or an unknown MAC floods to every logged-in client. The lock is released before any
            // send.
            auto it = (frame[0] & 1) == 0 ? macs_.find(dest) : macs_.end();
            if (it != macs_.end()) {
                targets.push_back(it->second);
            } else {
                for (const auto& [id, client] : clients_) targets.push_back(id);  // flood
            }
        }
        // With no client logged in, the frame is dropped.
        if (targets.empty()) continue;
        if (h.gso_type == 0) {
            // One enciphered message serves every target.
            int size = wrap_frame(buffer, n);
            for (int32_t id : targets) p2p_send_frame(id, buffer, size);
            continue;
        }
        FrameRef refs[BATCH];
        int sizes[BATCH];
        // Segments are cut into at most BATCH slots at a time, each wrapped in place and sent to
        // every target in one call. With BATCH+3 segments there are two rounds: BATCH, then 3.
        for (int done = 0; done < cut.segments;) {
            int take = std::min(cut.segments - done, BATCH);
            frame_cut_write(cut, frame, done, take, slots.get() + TUNNEL_HEADER_SIZE, SLOT, sizes);
            for (int i = 0; i < take; ++i) {
                uint8_t* slot = slots.get() + static_cast<size_t>(i) * SLOT;
                refs[i] = FrameRef{slot, wrap_frame(slot, sizes[i])};
            }
            for (int32_t id : targets) p2p_send_frames(id, refs, take);
            done += take;
        }
    }
}

// log_lock_ keeps lines from the TAP thread, the receive thread and the service thread from
// interleaving; each line is flushed at once.
void TunnelSide::logf(const char* format, ...) {
    std::lock_guard<std::mutex> g(log_lock_);
    fprintf(log_, "tarnwick-gateway: ");
    va_list args;
    va_start(args, format);
    vfprintf(log_, format, args);
    va_end(args);
    fputc('\n', log_);
    fflush(log_);
}
