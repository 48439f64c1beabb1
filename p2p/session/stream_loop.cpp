// The sender thread's entry, bound to the process's engine record. Kept apart from stream.cpp so
// that programs driving streams on their own engine records need no process-wide engine.
#include "p2p/engine.h"
#include "p2p/session/stream.h"

void stream_sender_loop() { stream_sender_run(engine_state()); }
