/*
 * Converts between UTF-8, UTF-16 and the Chinese code page with the Win32 conversion calls, each
 * in two passes: one to measure, one to fill. The code page is GB18030 when the system has it,
 * else GBK, decided once on first use. Input too large for the calls' int sizes gives an empty
 * result rather than a cut one.
 */
#include "client/windows/wide_text_win32.h"

#include <windows.h>

#include <climits>

namespace {

constexpr UINT CP_GB18030 = 54936;
constexpr UINT CP_GBK = 936;

UINT chinese_code_page() {
    static const UINT page = IsValidCodePage(CP_GB18030) ? CP_GB18030 : CP_GBK;
    return page;
}

// Strict conversion of one piece; false when it is not a text of the code page.
bool decode_strict(UINT page, std::string_view bytes, std::wstring* out) {
    out->clear();
    if (bytes.empty()) return true;
    if (bytes.size() > INT_MAX / 2) return false;
    // MB_ERR_INVALID_CHARS makes a bad byte sequence fail the call instead of turning into a
    // substitute character.
    int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                               out->data(), n) == n;
}

}  // namespace

std::wstring win_wide(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX / 2) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string win_utf8(std::wstring_view wide) {
    // Each UTF-16 unit makes at most 3 UTF-8 bytes, so the quarter bound keeps the output length
    // within an int.
    if (wide.empty() || wide.size() > INT_MAX / 4) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string win_utf8_from_codepage(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::wstring wide;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        // Each line keeps its own "\n". For "abc\n" followed by undecodable bytes, "abc\n" is
        // converted and the rest is copied as it was.
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        std::string_view line = bytes.substr(start, end - start);
        if (decode_strict(chinese_code_page(), line, &wide)) out += win_utf8(wide);
        else out += line;
        start = end;
    }
    return out;
}
