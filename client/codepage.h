// The host's converter from UTF-8 to the Chinese code page (GB18030, which agrees with GBK on
// every GBK character): iconv on Linux; on Windows code page 54936 (GB18030), or 936 (GBK)
// where the host lacks 54936, which then has no bytes for characters outside GBK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Gb18030Encoder {
public:
    Gb18030Encoder();
    ~Gb18030Encoder();
    Gb18030Encoder(const Gb18030Encoder&) = delete;
    Gb18030Encoder& operator=(const Gb18030Encoder&) = delete;

    // False when the host has no such converter.
    bool ready() const;
    // Appends the code page's bytes for one well-formed UTF-8 character of `n` bytes; false
    // (nothing appended) when the converter has none for it.
    bool append(const char* utf8, size_t n, std::string* out);

private:
    uintptr_t converter_;  // an iconv descriptor, or a Windows code page (0: none)
};
