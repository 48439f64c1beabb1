/*
 * Reads numbers, ports and addresses from protocol text without ever overflowing. scan_wide reads
 * a signed decimal into 64 bits, and scan_int, scan_port and scan_u32 each check their own range
 * on that result before narrowing it. scan_ints and scan_endpoint build on scan_int and scan_port,
 * while scan_dotted_ipv4 reads digits itself and never resolves a name.
 */
#include "p2p/scan.h"

#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign after optional blanks, into a 64-bit value that stops
// growing far beyond 32 bits (so no overflow is possible). Null when no digit follows.
const char* scan_wide(const char* p, int64_t* out) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!is_digit(*p)) return nullptr;
    int64_t value = 0;
    for (; is_digit(*p); ++p)
        if (value <= INT64_C(1) << 40) value = value * 10 + (*p - '0');
    *out = negative ? -value : value;
    return p;
}

}  // namespace

const char* scan_int(const char* p, int32_t* out) {
    int64_t v;
    if (!p || !(p = scan_wide(p, &v)) || v < INT32_MIN || v > INT32_MAX) return nullptr;
    *out = static_cast<int32_t>(v);
    return p;
}

const char* scan_port(const char* p, uint16_t* out) {
    int64_t v;
    if (!p || !(p = scan_wide(p, &v)) || v < -32768 || v > 65535) return nullptr;
    *out = static_cast<uint16_t>(v & 0xFFFF);
    return p;
}

const char* scan_u32(const char* p, uint32_t* out) {
    int64_t v;
    if (!p || !(p = scan_wide(p, &v)) || v < INT32_MIN || v > UINT32_MAX) return nullptr;
    *out = static_cast<uint32_t>(v);
    return p;
}

int scan_ints(const char* text, int32_t* values, int count) {
    const char* p = text;
    for (int i = 0; i < count && p; ++i) {
        if (i > 0) {
            if (*p != '|') return i;
            ++p;
        }
        int32_t v;
        p = scan_int(p, &v);
        if (!p) return i;
        values[i] = v;
    }
    // p is null here only for a null text, which therefore counts as 0 matches.
    return p ? count : 0;
}

bool scan_dotted_ipv4(const char* text, uint32_t* address_net) {
    if (!text) return false;
    uint8_t bytes[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        int digits = 0, value = 0;
        const char* first = p;
        // Reading stops at a fourth digit, so "1234" ends with digits 4 and is refused below.
        for (; is_digit(*p) && digits < 4; ++p, ++digits) value = value * 10 + (*p - '0');
        if (digits == 0 || digits > 3 || value > 255 || (part == 0 && value == 0)) return false;
        if (digits > 1 && *first == '0') return false;  // "010": octal to some readers, 10 to others
        bytes[part] = static_cast<uint8_t>(value);
    }
    if (*p != '\0') return false;
    if (address_net) std::memcpy(address_net, bytes, sizeof bytes);  // most significant first
    return true;
}

bool scan_endpoint(const char* entry, char* address, int address_size, uint16_t* port) {
    if (!entry || !address || address_size <= 0) return false;
    int n = 0;
    while (is_digit(entry[n]) || entry[n] == ',' || entry[n] == '.') ++n;
    // The run must end directly at ':', and n < address_size leaves room for the NUL.
    if (n == 0 || n >= address_size || entry[n] != ':') return false;
    uint16_t value;
    if (!scan_port(entry + n + 1, &value)) return false;
    std::memcpy(address, entry, static_cast<size_t>(n));
    address[n] = '\0';
    *port = value;
    return true;
}
