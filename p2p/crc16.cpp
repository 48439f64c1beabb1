#include "p2p/crc16.h"

#include <array>

namespace {

using Tables = std::array<std::array<uint16_t, 256>, 16>;

// T[0][b] is the CRC of the single byte b (polynomial 0x1021, MSB first). T[k][b] is the CRC of
// b followed by k zero bytes, so sixteen bytes fold into the CRC with sixteen independent lookups
// instead of a chain of sixteen dependent ones.
constexpr Tables make_tables() {
    Tables t{};
    for (int b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        t[0][b] = crc;
    }
    for (int k = 1; k < 16; ++k)
        for (int b = 0; b < 256; ++b) {
            uint16_t prev = t[k - 1][b];
            t[k][b] = static_cast<uint16_t>(t[0][prev >> 8] ^ (prev << 8));
        }
    return t;
}

constexpr Tables T = make_tables();

inline uint16_t byte_step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(T[0][(crc >> 8) ^ byte] ^ (crc << 8));
}

}  // namespace

uint16_t crc16_bytewise(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    if (!data) return crc;
    for (size_t i = 0; i < length; ++i) crc = byte_step(crc, data[i]);
    return crc;
}

uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    if (!data) return crc;
    const uint8_t* p = data;
    while (length >= 16) {
        // Fourteen lookups do not depend on the running CRC and overlap with the previous step;
        // only the first two bytes meet the CRC and wait for it.
        uint16_t rest = static_cast<uint16_t>(
            T[13][p[2]] ^ T[12][p[3]] ^ T[11][p[4]] ^ T[10][p[5]] ^ T[9][p[6]] ^ T[8][p[7]] ^
            T[7][p[8]] ^ T[6][p[9]] ^ T[5][p[10]] ^ T[4][p[11]] ^ T[3][p[12]] ^ T[2][p[13]] ^
            T[1][p[14]] ^ T[0][p[15]]);
        crc = static_cast<uint16_t>(rest ^ T[15][p[0] ^ (crc >> 8)] ^ T[14][p[1] ^ (crc & 0xFF)]);
        p += 16;
        length -= 16;
    }
    while (length--) crc = byte_step(crc, *p++);
    return crc;
}
