// Stream messages as a gateway sends them, for tests that script the engine: enciphered with
// the key the length picks, behind the tunnel header.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "p2p/wire.h"
#include "tunnel/control.h"

inline std::vector<uint8_t> tunnel_message(uint16_t type, std::vector<uint8_t> payload) {
    int plain = static_cast<int>(payload.size());
    int key = 1 + plain % 17;
    payload.resize(static_cast<size_t>((plain + 7) / 8 * 8), 0);
    int padded = payload_encipher(payload.data(), plain, tunnel_key(key));
    std::vector<uint8_t> m(8);
    tunnel_header_write(TunnelHeader{type, static_cast<uint16_t>(key), static_cast<uint16_t>(plain),
                                     static_cast<uint16_t>(padded)},
                        m.data());
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// A login reply: tunnel address, its mask, LAN address, LAN mask, tunnel gateway.
inline std::vector<uint8_t> login_reply(int32_t result, int32_t mtu = 1400,
                                        std::vector<const char*> texts = {"10.8.0.6", "255.255.255.0",
                                                                          "192.168.1.1", "255.255.255.0",
                                                                          "10.8.0.1"}) {
    std::vector<uint8_t> p(94, 0);
    put_be32(p.data(), static_cast<uint32_t>(result));
    put_be32(p.data() + 4, static_cast<uint32_t>(mtu));
    for (int i = 0; i < 5; ++i) std::memcpy(p.data() + 8 + 16 * i, texts[i], std::strlen(texts[i]));
    return tunnel_message(TUN_LOGIN_REPLY, p);
}
