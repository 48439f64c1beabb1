#include "p2p/crc16.h"

#include <array>

namespace {

// table[b] = CRC of the byte b shifted through the polynomial 0x1021, MSB first.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        t[b] = crc;
    }
    return t;
}

constexpr auto TABLE = make_table();

}  // namespace

uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    if (!data) return crc;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(TABLE[(crc >> 8) ^ data[i]] ^ (crc << 8));
    return crc;
}
