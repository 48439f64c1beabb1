// Session set-up messages that arrive over the server link (and on session sockets):
// MSG_SESSION_REQUEST (a peer's request relayed by the rendezvous server, or the answer to ours)
// and MSG_SESSION_RESULT (the server's verdict on our request). They look the session up by id.
// A request counts only from the chosen server or a listed one at the server port; a result
// only from the chosen server and only for a session still waiting for it. `arrived_on` is the
// session whose socket it came in on (null for the server socket): a message that names
// another session there is dropped.
#pragma once

#include "platform/socket.h"

#include "p2p/wire.h"

struct EngineState;
struct Session;

void session_on_request(EngineState& engine, ReceivedPacket& packet, const sockaddr* from,
                        int from_len, Session* arrived_on);
void session_on_result(EngineState& engine, ReceivedPacket& packet, const sockaddr* from,
                       int from_len, Session* arrived_on);
