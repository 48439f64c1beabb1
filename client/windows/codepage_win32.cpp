/*
 * Gb18030Encoder turns one UTF-8 character at a time into bytes of GB18030, or of GBK when the
 * system lacks GB18030, and appends them. The code page is chosen once, in the constructor; when
 * neither is available, ready is false and every append fails.
 */
#include "client/codepage.h"

#include <windows.h>

namespace {
constexpr UINT CP_GB18030 = 54936;
constexpr UINT CP_GBK = 936;
}  // namespace

Gb18030Encoder::Gb18030Encoder()
    : converter_(IsValidCodePage(CP_GB18030) ? CP_GB18030 : IsValidCodePage(CP_GBK) ? CP_GBK : 0) {}

Gb18030Encoder::~Gb18030Encoder() = default;

bool Gb18030Encoder::ready() const { return converter_ != 0; }

bool Gb18030Encoder::append(const char* utf8, size_t n, std::string* out) {
    if (!ready() || n == 0 || n > 4) return false;
    wchar_t wide[2];
    // One character of at most 4 UTF-8 bytes makes at most 2 UTF-16 units (a surrogate pair);
    // invalid UTF-8 fails here instead of becoming a substitute.
    int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, static_cast<int>(n), wide, 2);
    if (wn <= 0) return false;
    UINT code_page = static_cast<UINT>(converter_);
    char buf[16];
    int bn;
    if (code_page == CP_GB18030) {
        bn = WideCharToMultiByte(code_page, 0, wide, wn, buf, sizeof buf, nullptr, nullptr);
    } else {
        // GBK lacks some characters: a substitute must not pass for the character.
        BOOL substituted = FALSE;
        bn = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide, wn, buf, sizeof buf, nullptr, &substituted);
        if (substituted) return false;
    }
    if (bn <= 0) return false;
    out->append(buf, static_cast<size_t>(bn));
    return true;
}
