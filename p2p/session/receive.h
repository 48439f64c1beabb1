// The peer receive thread's body: waits on every session socket and dispatches what arrives.
// Bound to the process's engine record; returns once `running` is 0.
#pragma once

void peer_receive_loop();
