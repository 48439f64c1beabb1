// TEMPORARY placeholder so the engine links before the peer sessions land. The session work
// replaces every definition here with the real one and deletes this file.
#include "p2p/engine.h"
#include "p2p/session/receive.h"
#include "p2p/session/session.h"
#include "p2p/session/setup.h"

void peer_receive_loop() {}
void session_tick(EngineState&) {}
void session_free_all(EngineState&) {}
void session_on_request(EngineState&, ReceivedPacket&, const sockaddr*, int) {}
void session_on_result(EngineState&, ReceivedPacket&, const sockaddr*, int) {}
