// Session set-up messages that arrive over the server link (and on session sockets):
// MSG_SESSION_REQUEST (a peer's request relayed by the rendezvous server, or the answer to ours)
// and MSG_SESSION_RESULT (the server's verdict on our request). They look the session up by id.
#pragma once

#include "platform/socket.h"

#include "p2p/wire.h"

struct EngineState;

void session_on_request(EngineState& engine, ReceivedPacket& packet, const sockaddr* from,
                        int from_len);
void session_on_result(EngineState& engine, ReceivedPacket& packet, const sockaddr* from,
                       int from_len);
