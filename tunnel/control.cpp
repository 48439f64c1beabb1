#include "tunnel/control.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/runtime.h"
#include "p2p/p2p.h"
#include "p2p/wire.h"
#include "tunnel/host/config_policy.h"
#include "tunnel/roaming.h"
#include "tunnel/service.h"
#include "tunnel/tunnel.h"

// One frame datagram carries the tunnel header and the frame padded to 8 bytes in
// P2P_MAX_FRAME: the largest IP MTU leaves room for a 14-byte Ethernet header in it.
static_assert(TUNNEL_MTU_MAX == (P2P_MAX_FRAME - TUNNEL_HEADER_SIZE) / 8 * 8 - 14);

const uint8_t TUNNEL_KEYS[32] = {
    0x3c, 0x91, 0x5e, 0xa7, 0x02, 0xd8, 0x6b, 0xf4, 0x19, 0xc2, 0x8e, 0x57, 0xa0, 0x3d, 0x74, 0xe6,
    0xb1, 0x08, 0x5f, 0x9a, 0x26, 0xcd, 0x43, 0x7e, 0x90, 0x1b, 0xe8, 0x65, 0xd3, 0x4a, 0x0f, 0xb7,
};

void tunnel_header_write(const TunnelHeader& header, uint8_t out[TUNNEL_HEADER_SIZE]) {
    put_be16(out, header.type);
    put_be16(out + 2, header.key_index);
    put_be16(out + 4, header.plain_length);
    put_be16(out + 6, header.payload_length);
}

TunnelHeader tunnel_header_read(const uint8_t in[TUNNEL_HEADER_SIZE]) {
    return TunnelHeader{get_be16(in), get_be16(in + 2), get_be16(in + 4), get_be16(in + 6)};
}

const uint8_t* tunnel_key(int index) {
    if (index < 1 || index > TUNNEL_KEY_LAST) return nullptr;
    return TUNNEL_KEYS + (index - 1);
}

int tunnel_pick_key() { return random_range(1, 18); }

bool tunnel_message_open(uint8_t* message, int length, TunnelHeader* header) {
    if (message == nullptr || length < TUNNEL_HEADER_SIZE) return false;
    TunnelHeader h = tunnel_header_read(message);
    if (length != h.payload_length + TUNNEL_HEADER_SIZE) return false;
    // Index 18 names a key that would run one byte past the table; senders never use it.
    if (h.key_index == 18) return false;
    if (const uint8_t* key = tunnel_key(h.key_index)) {
        payload_decipher(message + TUNNEL_HEADER_SIZE, h.payload_length, key);
    }
    if (header) *header = h;
    return true;
}

int copy_gateway_text(char* out, int size, const char* text) {
    if (out == nullptr || size <= 0) return 0;
    int n = 0;
    if (text != nullptr) {
        while (text[n] != '\0') {
            auto c = static_cast<unsigned char>(text[n]);
            int width = 1;
            if (c >= 0x81 && c <= 0xFE && text[n + 1] != '\0') {
                auto next = static_cast<unsigned char>(text[n + 1]);
                width = (next >= 0x30 && next <= 0x39) ? 4 : 2;
                for (int i = 2; i < width; ++i) {
                    if (text[n + i] == '\0') width = 1;  // truncated sequence: bytes one by one
                }
            }
            if (n + width > size - 1) break;
            n += width;
        }
        std::memcpy(out, text, static_cast<size_t>(n));
    }
    out[n] = '\0';
    return n;
}

namespace {

bool route_char(char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; }

int route_run(const char* p, int n) {
    int i = 0;
    while (i < n && route_char(p[i])) ++i;
    return i;
}

// Copies a text field of a fixed-size wire area: up to its first NUL, at most size - 1 bytes.
void copy_field(char* dst, int size, const uint8_t* src, int src_size) {
    int n = 0;
    while (n < src_size && n < size - 1 && src[n] != 0) ++n;
    std::memcpy(dst, src, static_cast<size_t>(n));
    dst[n] = '\0';
}


}  // namespace

bool parse_route_line(const char* line, int length, char dest[16], char mask[16]) {
    int a = route_run(line, length);
    if (a == 0 || a > 15 || a >= length || line[a] != '|') return false;
    const char* second = line + a + 1;
    int b = route_run(second, length - a - 1);
    if (b == 0 || b > 15) return false;
    std::memcpy(dest, line, static_cast<size_t>(a));
    dest[a] = '\0';
    std::memcpy(mask, second, static_cast<size_t>(b));
    mask[b] = '\0';
    return true;
}

void send_login(TunnelServiceState& state, const TunnelPeer& peer) {
    uint8_t message[TUN_LOGIN_SIZE] = {};
    uint8_t* payload = message + TUNNEL_HEADER_SIZE;
    // account and password are kept in the gateway's code page (tunnel_connect converts them)
    copy_text(reinterpret_cast<char*>(payload), 32, state.account);
    copy_text(reinterpret_cast<char*>(payload + 32), 32, state.password);
    uint8_t mac[6] = {};
    if (adapter_get_mac(state, mac) == 0) std::memcpy(payload + 64, mac, 6);

    int key = tunnel_pick_key();
    int padded = payload_encipher(payload, TUN_LOGIN_PAYLOAD, tunnel_key(key));
    tunnel_header_write(TunnelHeader{TUN_LOGIN, static_cast<uint16_t>(key), TUN_LOGIN_PAYLOAD,
                                     static_cast<uint16_t>(padded)},
                        message);
    peer.send(state.session, message, TUNNEL_HEADER_SIZE + padded);
    state.login_phase = 1;
}

void send_ready(TunnelServiceState& state, const TunnelPeer& peer) {
    uint8_t message[TUNNEL_HEADER_SIZE];
    tunnel_header_write(TunnelHeader{TUN_READY, 0, 0, 0}, message);
    peer.send(state.session, message, TUNNEL_HEADER_SIZE);
    state.login_phase = 2;
}

void handle_control(TunnelServiceState& state, HostInterface& host, const TunnelPeer& peer,
                    uint8_t* message, int length) {
    TunnelHeader h;
    if (!tunnel_message_open(message, length, &h)) return;
    const uint8_t* payload = message + TUNNEL_HEADER_SIZE;
    switch (h.type) {
    case TUN_LOGIN_REPLY:
        handle_login_reply(state, host, peer, payload, h.payload_length);
        break;
    case TUN_ROUTES:
        // The text is plain_length bytes; a header claiming more than it carries is dropped.
        if (h.plain_length <= h.payload_length) handle_route_list(state, payload, h.plain_length);
        break;
    default:
        break;
    }
}

const char* tunnel_state_meaning(int32_t code) {
    switch (code) {
    case TUNNEL_GATEWAY_OFFLINE: return "the gateway is not online at the rendezvous server";
    case TUNNEL_SERVER_REFUSED: return "the rendezvous server refused the session";
    case TUNNEL_SESSION_TIMEOUT: return "the session timed out";
    case TUNNEL_GATEWAY_CLOSED: return "the gateway closed the session";
    case TUNNEL_SERVER_SILENT: return "no answer from the rendezvous server";
    case TUNNEL_PUNCH_FAILED: return "hole punching gave up";
    case TUNNEL_GATEWAY_SILENT: return "no answer from the gateway";
    case TUNNEL_GATEWAY_FULL: return "the gateway has no free connection";
    case TUNNEL_AUTH_FAILED: return "the gateway refused the account or password";
    case TUNNEL_ACCOUNT_IN_USE: return "the account is logged in already";
    case TUNNEL_CONFIG_REFUSED: return "the gateway's configuration was refused";
    case TUNNEL_HOST_CONFIG_FAILED: return "the host's network could not be configured";
    // A session the service itself ends because the host's network moved under it (roaming.h).
    case TUNNEL_CONNECTING: return "the host's network changed";
    default: return "the session failed";
    }
}

void end_session(TunnelServiceState& state, HostInterface& host, const TunnelPeer& peer,
                 int32_t code, int64_t retry_base) {
    if (state.host_configured != HOST_NOT_CONFIGURED) restore_host(state, host);
    state.state = code;
    state.since = retry_base;
    int32_t session = state.session.load();
    if (session > 0) peer.close(session);
    state.session = 0;
    state.lan_routes_added = 0;
    state.route_count = 0;
    // Written once the host is given back: whoever reads it may rely on that.
    // A reopen that a change of the host's network asked for comes before the retry.
    const int64_t now = time_monotonic_seconds();
    const int64_t wait = state.reopen_at != 0 ? state.reopen_at - now
                                              : retry_base + TUNNEL_RETRY_SECONDS - now;
    log_write(LogLevel::notice, "session ended: %s (state %d); next attempt in %lld s", tunnel_state_meaning(code),
              code, static_cast<long long>(wait > 0 ? wait : 0));
}

void mark_connected(TunnelServiceState& state) {
    state.state = TUNNEL_CONNECTED;
    state.connected_at = time_seconds();
    log_write(LogLevel::notice, "connected: tunnel address %s/%s, gateway LAN %s/%s, MTU %d", state.local_ip,
              state.local_mask, state.gateway_lan_ip, state.gateway_lan_mask, state.mtu);
}

namespace {

// Delays after which a refused session is opened again: with the 30-s retry rule the next
// open follows 330 s (or 60 s) after the refusal.
constexpr int64_t kRefusalDelay = 300;
constexpr int64_t kInUseDelay = 30;

LogLimit mtu_log_limit;

}  // namespace

void handle_login_reply(TunnelServiceState& state, HostInterface& host, const TunnelPeer& peer,
                        const uint8_t* payload, int payload_length) {
    if (payload_length < 4) return;
    int32_t result = static_cast<int32_t>(get_be32(payload));
    int64_t now = time_monotonic_seconds();
    if (result > 0) {
        // An acceptance must carry the whole configuration; a short one is dropped.
        if (payload_length < TUN_LOGIN_REPLY_ACCEPTED) return;
        int32_t gateway_mtu = static_cast<int32_t>(get_be32(payload + 4));
        state.mtu = policy_mtu(gateway_mtu);
        if (state.mtu != gateway_mtu) {
            int32_t held = 0;
            if (log_limit_pass(mtu_log_limit, now, 10, 60, &held)) {
                log_write(LogLevel::notice,
                          "gateway MTU %d adjusted to %d (one frame carries %d at most)%s",
                          gateway_mtu, state.mtu, TUNNEL_MTU_MAX,
                          held > 0 ? "; earlier lines were held back" : "");
            }
        }
        copy_field(state.local_ip, sizeof state.local_ip, payload + 8, 16);
        copy_field(state.local_mask, sizeof state.local_mask, payload + 24, 16);
        copy_field(state.gateway_lan_ip, sizeof state.gateway_lan_ip, payload + 40, 16);
        copy_field(state.gateway_lan_mask, sizeof state.gateway_lan_mask, payload + 56, 16);
        copy_field(state.tunnel_gateway, sizeof state.tunnel_gateway, payload + 72, 16);
        // Checked before anything touches the host; a configuration that would be unsafe is
        // refused as a whole, and the same gateway is asked again only after the long delay.
        if (check_gateway_config(state, host) < 0) {
            end_session(state, host, peer, TUNNEL_CONFIG_REFUSED, now + kRefusalDelay);
            return;
        }
        switch (configure_host(state, host, now)) {
        case HOST_CONFIG_DONE: mark_connected(state); break;
        case HOST_CONFIG_WAITING: break;  // the supervisor goes on with the address wait
        case HOST_CONFIG_FAILED:
            end_session(state, host, peer, TUNNEL_HOST_CONFIG_FAILED, now);
            break;
        }
        return;
    }
    // A refusal may also come after an acceptance: the host is given back before anything
    // else, so no default route or DNS points into a session that is gone.
    if (result == 0) {
        end_session(state, host, peer, TUNNEL_AUTH_FAILED, now + kRefusalDelay);
    } else if (result == -1) {
        // Soon after a move of the host's network the login in use is most likely this
        // client's own, on the session the move cut off, until the gateway times it out.
        roaming_login_in_use(state, now);
        end_session(state, host, peer, TUNNEL_ACCOUNT_IN_USE, now + kInUseDelay);
    } else {
        end_session(state, host, peer, TUNNEL_GATEWAY_FULL, now + kRefusalDelay);
    }
}

void handle_route_list(TunnelServiceState& state, const uint8_t* payload, int plain_length) {
    if (plain_length <= 0) return;
    const char* text = reinterpret_cast<const char*>(payload);
    int count = 0;
    int start = 0;
    while (start <= plain_length && count < TUNNEL_ROUTE_MAX) {
        int end = start;
        while (end < plain_length && text[end] != '\n') ++end;
        if (parse_route_line(text + start, end - start, state.routes[count].dest,
                             state.routes[count].mask)) {
            ++count;
        }
        start = end + 1;
    }
    state.route_count = count;
}
