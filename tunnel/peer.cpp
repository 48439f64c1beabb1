/*
 * Fills the engine peer table with the real p2p engine functions, one per slot in TunnelPeer's
 * declared order.
 */
#include "tunnel/peer.h"

const TunnelPeer& engine_peer() {
    // A function-local static: built once on the first call, and every caller gets that same
    // table.
    static const TunnelPeer peer{p2p_init,  p2p_shutdown, p2p_online,     p2p_open,
                                 p2p_close, p2p_query,    p2p_recv,       p2p_send,
                                 p2p_send_frame, p2p_server_address, p2p_send_frames,
                                 p2p_network_changed};
    return peer;
}
