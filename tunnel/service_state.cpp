#include "tunnel/service_state.h"

#include <new>

void service_state_reset(TunnelServiceState& s) {
    // Rebuilding the record in place resets every field, the atomics included, without a list
    // of fields that could fall behind the record.
    s.~TunnelServiceState();
    new (&s) TunnelServiceState();
}
