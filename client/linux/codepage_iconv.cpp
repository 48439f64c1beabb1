/*
 * Converts UTF-8 text to GB18030 through one iconv descriptor opened with the encoder and closed
 * with it; when the open fails the encoder is not ready and append fails.
 */
#include "client/codepage.h"

#include <iconv.h>

namespace {
const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);
}

Gb18030Encoder::Gb18030Encoder()
    : converter_(reinterpret_cast<uintptr_t>(iconv_open("GB18030", "UTF-8"))) {}

Gb18030Encoder::~Gb18030Encoder() {
    if (ready()) iconv_close(reinterpret_cast<iconv_t>(converter_));
}

bool Gb18030Encoder::ready() const { return reinterpret_cast<iconv_t>(converter_) != NO_CONVERTER; }

bool Gb18030Encoder::append(const char* utf8, size_t n, std::string* out) {
    if (!ready()) return false;
    // Each call's converted output must fit these 16 bytes; on any iconv failure nothing is
    // appended, not even bytes already converted.
    char buf[16];
    char* in = const_cast<char*>(utf8);
    size_t in_left = n;
    char* o = buf;
    size_t out_left = sizeof buf;
    if (iconv(reinterpret_cast<iconv_t>(converter_), &in, &in_left, &o, &out_left) == static_cast<size_t>(-1))
        return false;
    out->append(buf, sizeof buf - out_left);
    return true;
}
