/*
 * Converts one UTF-8 character to GB18030 bytes through the Windows API: first to UTF-16, then to
 * code page 54936.
 */
#include "client/codepage.h"

#include <windows.h>

namespace {
constexpr UINT CP_GB18030 = 54936;
}

Gb18030Encoder::Gb18030Encoder() : converter_(nullptr) {}

Gb18030Encoder::~Gb18030Encoder() = default;

bool Gb18030Encoder::ready() const { return IsValidCodePage(CP_GB18030) != 0; }

bool Gb18030Encoder::append(const char* utf8, size_t n, std::string* out) {
    if (n == 0 || n > 4) return false;
    wchar_t wide[2];
    // Room for two UTF-16 units, since a four-byte UTF-8 character becomes a surrogate pair;
    // invalid UTF-8 fails here.
    int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, static_cast<int>(n), wide, 2);
    if (wn <= 0) return false;
    char buf[16];
    int bn = WideCharToMultiByte(CP_GB18030, 0, wide, wn, buf, sizeof buf, nullptr, nullptr);
    if (bn <= 0) return false;
    out->append(buf, static_cast<size_t>(bn));
    return true;
}
