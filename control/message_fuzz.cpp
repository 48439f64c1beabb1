// libFuzzer target: any bytes as a request (what a client sends tarnwickd) and as a reply (what
// a client reads back). Nothing may read outside the message; whatever decodes must encode
// back to the very same bytes, so there is one way to write each message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int length = size > CONTROL_MESSAGE_MAX + 16 ? CONTROL_MESSAGE_MAX + 16 : static_cast<int>(size);
    int framed = control_message_length(data, length);
    if (framed > CONTROL_MESSAGE_MAX || (framed > 0 && framed < CONTROL_HEADER_SIZE)) std::abort();

    uint8_t again[CONTROL_MESSAGE_MAX];
    ControlRequest request;
    if (control_decode_request(data, length, &request) == 0) {
        if (framed != length) std::abort();
        int n = control_encode_request(request, again, sizeof again);
        if (n != length || std::memcmp(again, data, static_cast<size_t>(n)) != 0) std::abort();
    }
    ControlReply reply;
    if (control_decode_reply(data, length, &reply) == 0) {
        if (framed != length) std::abort();
        int n = control_encode_reply(reply, again, sizeof again);
        if (n != length || std::memcmp(again, data, static_cast<size_t>(n)) != 0) std::abort();
    }
    return 0;
}
