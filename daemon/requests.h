// What tarnwickd does with its clients' requests: the seven calls of the tunnel service, made
// on behalf of the users who may use it, with one rule about whose tunnel it is.
//
// - The service runs while a client holds it (START until STOP or until the client's
//   connection closes) or a target is set; when neither is left it is stopped, as the window's
//   service ended with the window.
// - The target belongs to the user who set it. Another user's CONNECT and DISCONNECT are
//   refused (CONTROL_OTHER_USER) until it is dropped; root may always disconnect.
// - A target set without CONTROL_FLAG_PERSISTENT is dropped when the connection that set it
//   closes: the window's tunnel ends with the window, also when the window dies. A persistent
//   one (tarnwick-cli up) stays until DISCONNECT.
//
// The record is worked on by one thread (the daemon's worker): START, CONNECT, DISCONNECT and
// STOP may wait for the service (host configuration, its threads' ends). Queries (STATE, INFO,
// DETAILS, STATUS) never wait and may be answered on any thread: they read the service's
// published copy and the small view below.
#pragma once

#include <cstdint>
#include <mutex>

#include "client/tunnel_api.h"
#include "control/message.h"

constexpr int DAEMON_CLIENTS_MAX = 128;  // connections served at once

// Who sent a request: the connection and the credentials the kernel gave for it.
struct DaemonCaller {
    uint64_t client = 0;  // the connection's id: never 0, never used twice in one run
    uint32_t uid = 0;
    int32_t pid = 0;
};

// What queries read without the worker: written by the worker under `view_lock` (a leaf).
struct DaemonView {
    bool started = false;
    bool target = false;
    bool persistent = false;
    bool default_route = false;
    uint32_t owner_uid = CONTROL_NO_OWNER;
};

struct DaemonState {
    TunnelApi* tunnel = nullptr;
    char rendezvous_host[256] = {};  // the daemon's own setting: clients do not choose it
    uint16_t rendezvous_port = 0;
    bool started = false;            // the service was started and not stopped since
    bool target = false;             // a CONNECT was accepted and not disconnected since
    uint32_t owner_uid = 0;          // whose target it is
    uint64_t owner_client = 0;       // the connection it ends with; 0 = persistent
    bool default_route = false;
    uint64_t holders[DAEMON_CLIENTS_MAX] = {};  // connections that hold the service
    int32_t holder_count = 0;
    std::mutex view_lock;
    DaemonView view;
};

void daemon_init(DaemonState& d, TunnelApi& tunnel, const char* rendezvous_host, uint16_t rendezvous_port);

// STATE, INFO, DETAILS and STATUS.
bool daemon_is_query(uint8_t type);
ControlReply daemon_query(DaemonState& d, const ControlRequest& request);
// START, CONNECT, DISCONNECT and STOP, on the worker.
ControlReply daemon_call(DaemonState& d, const DaemonCaller& caller, const ControlRequest& request);
// A connection closed (or was dropped): it holds the service no longer, and a target that ends
// with it is disconnected. On the worker, after every request of that connection.
void daemon_client_gone(DaemonState& d, const DaemonCaller& caller);
// The daemon stops: disconnect (restoring the host) and stop the service.
void daemon_shutdown(DaemonState& d);
