// Random datagrams into one long-lived engine record, as the server receive thread would hand
// them over: the dispatcher must never crash, read or write out of bounds, or leave the record
// inconsistent (list length, bounds, unique keys, terminated texts, values in range).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "base/byte_order.h"
#include "p2p/engine.h"
#include "p2p/server_messages.h"
#include "p2p/session/session.h"

namespace {

const uint16_t kTypes[] = {MSG_PROBE_REPLY,    MSG_SERVER_LIST,    MSG_REGISTER_REPLY,
                           MSG_KEEPALIVE_REPLY, MSG_SESSION_REQUEST, MSG_SESSION_RESULT,
                           MSG_NAT_TEST_REPLY,  MSG_PEER_HELLO};

void check(bool ok) {
    if (!ok) abort();
}

bool terminated(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

void check_record(EngineState& engine) {
    {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        int count = 0;
        for (ServerEntry* e = engine.server_list; e; e = e->next) {
            ++count;
            check(count <= SERVER_LIST_MAX);
            check(terminated(e->ipv4_text, sizeof e->ipv4_text));
            check(terminated(e->ipv6_text, sizeof e->ipv6_text));
            check(terminated(e->reflexive_text, sizeof e->reflexive_text));
            for (ServerEntry* other = e->next; other; other = other->next)
                check(strcmp(e->ipv4_text, other->ipv4_text) != 0);
        }
        check(count == engine.server_count);
    }
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        check(terminated(engine.identity, sizeof engine.identity));
        check(terminated(engine.server_addr_text, sizeof engine.server_addr_text));
        check(engine.server_addr_len >= 0 &&
              engine.server_addr_len <= static_cast<int>(sizeof engine.server_addr));
    }
    const int32_t nat = engine.nat_type.load();
    check(nat == 0 || nat == 1 || nat == 5);
    const int32_t interval = engine.keepalive_interval.load();
    check(interval == 0 || (interval >= 6 && interval <= 60));
    const int32_t mode = engine.reg_mode.load();
    check(mode == 2 || mode == 1 || mode == -1);
}

void prepare(EngineState& e) {
    e.server_port = 8888;
    e.reg_mode = 2;
    e.keepalive_interval = 30;
    e.local_port = 40000;
    // The list was asked of 10.1.1.1: only its lists count.
    e.list_server_addr.sin_family = AF_INET;
    e.list_server_addr.sin_addr.s_addr = htonl(0x0A010101u);
    e.list_server_addr.sin_port = htons(8888);
}

EngineState& record() {
    static EngineState* engine = [] {
        auto* e = new EngineState;
        prepare(*e);
        return e;
    }();
    return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EngineState& engine = record();
    static int inputs = 0;
    if (++inputs % 5000 == 0) {  // start over now and then, so early states stay reachable
        server_list_free(engine);
        session_free_all(engine);  // sessions that fuzzed session requests created
        engine_reset(engine);
        prepare(engine);
    }
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const uint8_t from_choice = data[1];
    data += 2;
    size -= 2;

    // Senders: a few listed-looking servers at the configured port or another one.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0A010100u | (from_choice & 0x03));  // 10.1.1.0 .. 10.1.1.3
    from.sin_port = htons((from_choice & 0x04) ? 9999 : 8888);

    uint8_t buffer[PACKET_MAX_SIZE + 2];
    int length = 0;
    if (mode & 0x80) {
        // Raw bytes, header and all.
        length = static_cast<int>(size < PACKET_MAX_SIZE ? size : PACKET_MAX_SIZE);
        memcpy(buffer, data, static_cast<size_t>(length));
    } else {
        // A well-formed datagram of a chosen type whose text is the input.
        PacketHeader h{};
        h.magic = PACKET_MAGIC;
        h.version = PACKET_VERSION;
        h.type = kTypes[mode % (sizeof kTypes / sizeof kTypes[0])];
        TimeOfDay now{};
        time_of_day(&now);
        h.seconds = static_cast<uint32_t>(now.seconds - (mode & 0x40 ? 0 : 1));
        h.microseconds = static_cast<uint32_t>(now.microseconds);
        h.sequence = 1;
        packet_header_write(h, buffer);
        size_t text = size < PACKET_MAX_TEXT ? size : PACKET_MAX_TEXT;
        memcpy(buffer + PACKET_HEADER_SIZE, data, text);
        buffer[PACKET_HEADER_SIZE + text] = 0;
        int payload = payload_encipher(buffer + PACKET_HEADER_SIZE, static_cast<int>(text + 1), buffer);
        put_be16(buffer + 16, static_cast<uint16_t>(payload));
        length = PACKET_HEADER_SIZE + payload;
    }
    server_dispatch(engine, 0, buffer, length, sizeof buffer, reinterpret_cast<const sockaddr*>(&from),
                    sizeof from);
    check_record(engine);
    return 0;
}
