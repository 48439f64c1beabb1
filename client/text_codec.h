// Byte counting and cutting for interface texts. Texts are UTF-8 inside the client; the
// dialogs limit what the user types by the byte count of the Chinese code page (GBK), where a
// Chinese character takes two bytes, and stored texts are cut at whole characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes the text takes in the Chinese code page. GB18030 is used for the count: it agrees with
// GBK on every GBK character and still counts characters that GBK lacks (four bytes each).
// Bytes that are not valid UTF-8 count one each.
size_t gbk_length(std::string_view utf8);

// The text converted to the Chinese code page (what the gateway compares in its login).
// Invalid UTF-8 bytes are passed through unchanged.
std::string to_gbk(std::string_view utf8);

// The longest prefix of at most max_bytes bytes that does not split a UTF-8 character.
std::string utf8_cut(std::string_view text, size_t max_bytes);
