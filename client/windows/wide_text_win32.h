// Texts at the edge of the Win32 API: the client keeps UTF-8, Windows takes UTF-16, and what
// older versions stored as bytes is in the Chinese code page.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16 and back. Bytes that are not UTF-8 become U+FFFD.
std::wstring win_wide(std::string_view utf8);
std::string win_utf8(std::wstring_view wide);

// Bytes of the Chinese code page (GB18030, which reads every GBK text) as UTF-8, line by line:
// a line ("\n" ends one) that is not a well-formed text of the code page is kept as its bytes,
// so nothing that was stored is lost or changed on its way in.
std::string win_utf8_from_codepage(std::string_view bytes);
