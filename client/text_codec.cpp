#include "client/text_codec.h"

#include "client/codepage.h"

namespace {

// Length of the UTF-8 sequence that starts with lead byte c, or 0 when c cannot start one.
size_t utf8_sequence_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// Length of the well-formed UTF-8 character at text[pos], or 0 when it is malformed.
size_t utf8_char_at(std::string_view text, size_t pos) {
    size_t n = utf8_sequence_length(static_cast<unsigned char>(text[pos]));
    if (n == 0 || pos + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// Converts to GB18030 in one pass; malformed input bytes are copied through as they are.
std::string convert_gb18030(std::string_view utf8) {
    Gb18030Encoder encoder;
    if (!encoder.ready()) return std::string(utf8);  // no converter: the bytes are the best we have
    std::string out;
    out.reserve(utf8.size() * 2);
    size_t pos = 0;
    while (pos < utf8.size()) {
        size_t n = utf8_char_at(utf8, pos);
        if (n == 0) {
            out.push_back(utf8[pos]);
            ++pos;
            continue;
        }
        // Not representable: keep the bytes.
        if (!encoder.append(utf8.data() + pos, n, &out)) out.append(utf8.data() + pos, n);
        pos += n;
    }
    return out;
}

}  // namespace

size_t gbk_length(std::string_view utf8) { return convert_gb18030(utf8).size(); }

std::string to_gbk(std::string_view utf8) { return convert_gb18030(utf8); }

std::string utf8_cut(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t end = max_bytes;
    // Step back over continuation bytes so that a character is never split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}
