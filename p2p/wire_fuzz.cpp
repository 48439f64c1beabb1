// Feeds arbitrary datagrams through the receive path every `V` receiver uses: validation,
// decipher in place, then the text cut into fields as the message handlers do.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/runtime.h"
#include "p2p/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PACKET_MAX_SIZE) return 0;  // receivers never read more than this
    // Exactly the datagram's bytes on the heap, so ASan flags any access past them.
    auto* buffer = new uint8_t[size > 0 ? size : 1];
    if (size > 0) std::memcpy(buffer, data, size);
    ReceivedPacket packet{};
    if (packet_open(buffer, static_cast<int>(size), static_cast<int>(size), &packet)) {
        if (packet.text_length != static_cast<int>(std::strlen(packet.text))) __builtin_trap();
        if (packet.header.length > 0 &&
            packet.text + packet.text_length >= reinterpret_cast<char*>(buffer) + size)
            __builtin_trap();  // the text's NUL lies inside the payload
        char* fields[20];
        char* items[10];
        int n = split_fields(packet.text, fields, 20, '|');
        for (int i = 0; i < n; ++i) split_fields(fields[i], items, 10, ',');
    }
    delete[] buffer;
    return 0;
}
