// tarnwickd's control socket: a Unix stream socket that root and the members of one group may
// connect to, served by one thread with non-blocking sockets and poll, and a worker thread that
// makes the calls that may wait for the tunnel service (daemon/requests.h).
//
// Each connection has fixed buffers for one request and one reply. A request must arrive whole
// within the message time-out of its first byte, and a reply must be taken within the same
// time, or the connection is dropped; one that sends what does not decode gets a
// CONTROL_ERROR_MALFORMED reply and is closed. Nobody else waits for any of that. At most
// DAEMON_CLIENTS_MAX connections are served, and at most `per_user_max` of one user other
// than root; a connection beyond gets CONTROL_ERROR_BUSY and is closed, one that is neither
// root nor in the group gets CONTROL_ERROR_REFUSED.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "control/message.h"
#include "daemon/requests.h"

struct ControlServerOptions {
    std::string socket_path = "/run/tarnwick/control.sock";
    gid_t group = static_cast<gid_t>(-1);  // whose members may connect; -1: root only
    std::string group_name;                // for the log
    int message_timeout_ms = 5000;
    int per_user_max = 16;
    // The loop ends once this descriptor becomes readable (a signalfd for SIGTERM in the
    // daemon, an eventfd in tests).
    int stop_fd = -1;
};

// One connection.
struct ControlClient {
    int fd = -1;
    DaemonCaller caller;
    uint8_t in[CONTROL_MESSAGE_MAX];
    int in_length = 0;
    int64_t in_since_ms = 0;   // when the unfinished request began; 0 = none
    uint8_t out[CONTROL_MESSAGE_MAX];
    int out_length = 0;
    int out_sent = 0;
    int64_t out_since_ms = 0;  // when the reply was queued
    bool waiting = false;      // a request is with the worker
    bool closing = false;      // close once the reply is out
    bool eof = false;          // the client sends nothing more: answer what came, then close
    // Closed, and the worker has not yet seen it go: the slot is not given to anyone else
    // before, so the worker's queue never holds more than two jobs of one slot.
    bool retiring = false;
};

// Work for the worker thread, and what it hands back.
enum class ControlJobKind : uint8_t { request, gone, shutdown };
struct ControlJob {
    ControlJobKind kind = ControlJobKind::request;
    DaemonCaller caller;
    ControlRequest request;
};
struct ControlDone {
    uint64_t client = 0;
    bool gone = false;  // the worker has seen the connection go (no reply)
    ControlReply reply;
};

// Two jobs per connection at most (a request and its end) and the shutdown.
constexpr int CONTROL_QUEUE_SLOTS = 2 * DAEMON_CLIENTS_MAX + 2;

struct ControlServer {
    ControlServerOptions options;
    DaemonState* daemon = nullptr;
    int listen_fd = -1;
    int wake_fd = -1;  // eventfd: the worker finished something
    uint64_t next_client = 1;
    ControlClient clients[DAEMON_CLIENTS_MAX];

    std::mutex queue_lock;  // guards both queues below
    std::condition_variable queue_signal;
    ControlJob jobs[CONTROL_QUEUE_SLOTS];
    int job_first = 0, job_count = 0;
    ControlDone done[CONTROL_QUEUE_SLOTS];
    int done_first = 0, done_count = 0;
    std::thread worker;

    LogLimit refusal_log;  // lines caused by clients pass this limit
};

// Makes the socket: the directory must belong to this user and be writable by nobody else
// (the last path component is made 0755 when missing); a stale socket is replaced, a socket
// another daemon answers on is not. The socket is made 0660 and given to the group (0600
// without one). False with `error` set when it cannot be served.
bool control_server_open(ControlServer& server, const ControlServerOptions& options, std::string* error);

// Serves until options.stop_fd becomes readable (or poll fails).
void control_server_run(ControlServer& server, DaemonState& daemon);
// After the run: closes the socket and every connection, lets the worker finish what it has
// and then run daemon_shutdown (disconnect, restore the host, stop the service).
void control_server_shutdown(ControlServer& server);

// Closes the socket and removes its name.
void control_server_close(ControlServer& server);
