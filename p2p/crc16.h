// CRC-16/XMODEM (poly 0x1021, init 0, no reflection): the checksum of `P` packets.
#pragma once
#include <cstddef>
#include <cstdint>

uint16_t crc16(const uint8_t* data, size_t length);
// The same CRC one byte at a time with the 256-entry table: the reference crc16 is measured and
// checked against.
uint16_t crc16_bytewise(const uint8_t* data, size_t length);
