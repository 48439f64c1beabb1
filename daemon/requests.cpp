/*
 * Carries out the daemon's rules on one DaemonState: daemon_call dispatches START, CONNECT,
 * DISCONNECT and STOP to the helpers below, daemon_client_gone and daemon_shutdown drop holds and
 * targets, and each of these calls publish at its end so that queries read a fresh DaemonView. The
 * service is stopped only through stop_when_idle, which every path that can release the last
 * reason to run calls after changing the record. daemon_query reads the service and the view and
 * changes nothing in the record.
 */
#include "daemon/requests.h"

#include <cstring>

#include "base/log.h"
#include "base/runtime.h"
#include "client/field_limits.h"

namespace {

// Builds the view outside the lock so that view_lock is held only for the copy. Persistence is
// derived as a target whose owner_client is 0, and with no target owner_uid reads as
// CONTROL_NO_OWNER.
void publish(DaemonState& d) {
    DaemonView v;
    v.started = d.started;
    v.target = d.target;
    v.persistent = d.target && d.owner_client == 0;
    v.default_route = d.target && d.default_route;
    v.owner_uid = d.target ? d.owner_uid : CONTROL_NO_OWNER;
    std::lock_guard<std::mutex> guard(d.view_lock);
    d.view = v;
}

ControlReply reply_to(const ControlRequest& request, int32_t result) {
    ControlReply reply;
    // The reply type is the request type with the CONTROL_REPLY bit set.
    reply.type = request.type | CONTROL_REPLY;
    reply.result = result;
    return reply;
}

bool holds(const DaemonState& d, uint64_t client) {
    for (int i = 0; i < d.holder_count; ++i) {
        if (d.holders[i] == client) return true;
    }
    return false;
}

void release(DaemonState& d, uint64_t client) {
    for (int i = 0; i < d.holder_count; ++i) {
        if (d.holders[i] == client) {
            // Removes by moving the last holder into the gap, so order is not kept. For example,
            // holders {5, 9, 12} after releasing 5 become {12, 9}. A client that holds nothing
            // leaves the table unchanged.
            d.holders[i] = d.holders[--d.holder_count];
            return;
        }
    }
}

void drop_target(DaemonState& d) {
    // Leaves `started` alone: callers follow with stop_when_idle, which decides whether the
    // service stops.
    d.tunnel->Disconnect();
    d.target = false;
    d.owner_client = 0;
    d.default_route = false;
}

// Nobody holds the service and no target keeps it: it stops, as it did with the window.
void stop_when_idle(DaemonState& d) {
    if (!d.started || d.target || d.holder_count > 0) return;
    d.tunnel->Stop();
    d.started = false;
    log_write(LogLevel::info, "tunnel service stopped: no client needs it");
}

int32_t start(DaemonState& d, const DaemonCaller& caller) {
    if (!d.started) {
        if (d.tunnel->Start(d.rendezvous_host, d.rendezvous_port) == -1) {
            log_write(LogLevel::error, "tunnel service cannot start for uid %u: no TAP adapter opens", caller.uid);
            return -1;
        }
        d.started = true;
        log_write(LogLevel::info, "tunnel service started for uid %u (rendezvous server %s:%u)", caller.uid,
                  d.rendezvous_host, unsigned{d.rendezvous_port});
    }
    // A client that already holds the service is not added twice, so any number of STARTs is
    // undone by one STOP. The bound keeps the write inside `holders`.
    if (!holds(d, caller.client) && d.holder_count < DAEMON_CLIENTS_MAX) d.holders[d.holder_count++] = caller.client;
    return 0;
}

int32_t connect(DaemonState& d, const DaemonCaller& caller, const ControlRequest& request) {
    // The window checked the texts already; a client that did not is refused here, before
    // anything reaches the service (which would cut what does not fit).
    const struct {
        TextField field;
        const char* text;
    } fields[] = {{TextField::Serial, request.serial},
                  {TextField::Account, request.account},
                  {TextField::Password, request.password}};
    for (const auto& f : fields) {
        // Fields are checked before `started` and the target, so a bad text gets CONTROL_BAD_FIELD
        // even when the service is not running.
        if (check_login_field(f.field, f.text) != FieldProblem::None) return CONTROL_BAD_FIELD;
    }
    if (!d.started) return -1;  // as tunnel_connect before tunnel_start
    if (d.target) {
        // The owner connecting again gets -2 and the existing target is kept unchanged.
        if (d.owner_uid == caller.uid) return -2;
        log_write(LogLevel::notice, "uid %u may not connect: the tunnel is uid %u's", caller.uid, d.owner_uid);
        return CONTROL_OTHER_USER;
    }
    const bool default_route = (request.flags & CONTROL_FLAG_DEFAULT_ROUTE) != 0;
    const bool persistent = (request.flags & CONTROL_FLAG_PERSISTENT) != 0;
    d.tunnel->SetDefaultRoute(default_route ? 1 : 0);
    int32_t result = d.tunnel->Connect(request.serial, request.account, request.password);
    // A refused Connect leaves no target and hands the service's own result back unchanged.
    if (result != 0) return result;
    d.target = true;
    d.owner_uid = caller.uid;
    d.owner_client = persistent ? 0 : caller.client;
    d.default_route = default_route;
    char serial[4 * CONTROL_TEXT_MAX + 1];
    log_escape(request.serial, serial, sizeof serial);
    log_write(LogLevel::notice, "uid %u connects to gateway \"%s\"%s%s", caller.uid, serial,
              default_route ? ", all traffic through the tunnel" : "",
              persistent ? "; kept until disconnected" : "; ends with the client's connection");
    return 0;
}

int32_t disconnect(DaemonState& d, const DaemonCaller& caller) {
    // Without a target, any user may disconnect; with one, only its owner or root may.
    if (d.target && caller.uid != d.owner_uid && caller.uid != 0) {
        log_write(LogLevel::notice, "uid %u may not disconnect: the tunnel is uid %u's", caller.uid, d.owner_uid);
        return CONTROL_OTHER_USER;
    }
    if (d.target) {
        log_write(LogLevel::notice, "uid %u disconnects the tunnel of uid %u", caller.uid, d.owner_uid);
        drop_target(d);
    } else {
        d.tunnel->Disconnect();  // harmless without a target, as the service's own call
    }
    // The caller's own hold is not released here, so the service keeps running while this or
    // another connection holds it.
    stop_when_idle(d);
    return 0;
}

}  // namespace

void daemon_init(DaemonState& d, TunnelApi& tunnel, const char* rendezvous_host, uint16_t rendezvous_port) {
    d.tunnel = &tunnel;
    copy_text(d.rendezvous_host, rendezvous_host);
    d.rendezvous_port = rendezvous_port;
    d.started = false;
    d.target = false;
    d.owner_uid = 0;
    d.owner_client = 0;
    d.default_route = false;
    d.holder_count = 0;
    // Publishing here gives queries a view that matches the cleared record before the first
    // request arrives.
    publish(d);
}

bool daemon_is_query(uint8_t type) {
    return type == CONTROL_STATE || type == CONTROL_INFO || type == CONTROL_DETAILS || type == CONTROL_STATUS;
}

ControlReply daemon_query(DaemonState& d, const ControlRequest& request) {
    ControlReply reply = reply_to(request, 0);
    switch (request.type) {
    case CONTROL_STATE: reply.result = d.tunnel->State(); break;
    // A nonzero result from Info or Details is reported as -1.
    case CONTROL_INFO: reply.result = d.tunnel->Info(&reply.info) == 0 ? 0 : -1; break;
    case CONTROL_DETAILS: reply.result = d.tunnel->Details(&reply.details) == 0 ? 0 : -1; break;
    case CONTROL_STATUS: {
        DaemonView v;
        {
            std::lock_guard<std::mutex> guard(d.view_lock);
            v = d.view;
        }
        // The state comes straight from the service, while the flags come from the copy of the
        // view.
        reply.status.state = d.tunnel->State();
        reply.status.owner_uid = v.owner_uid;
        reply.status.flags = static_cast<uint8_t>((v.started ? CONTROL_STATUS_STARTED : 0) |
                                                  (v.persistent ? CONTROL_STATUS_PERSISTENT : 0) |
                                                  (v.default_route ? CONTROL_STATUS_DEFAULT_ROUTE : 0));
        break;
    }
    default: return control_error_reply(CONTROL_ERROR_MALFORMED);
    }
    return reply;
}

ControlReply daemon_call(DaemonState& d, const DaemonCaller& caller, const ControlRequest& request) {
    int32_t result = 0;
    switch (request.type) {
    case CONTROL_START: result = start(d, caller); break;
    case CONTROL_CONNECT: result = connect(d, caller, request); break;
    case CONTROL_DISCONNECT: result = disconnect(d, caller); break;
    case CONTROL_STOP:
        // STOP answers 0 even from a connection that never sent START.
        release(d, caller.client);
        stop_when_idle(d);
        break;
    default:
        if (daemon_is_query(request.type)) return daemon_query(d, request);
        return control_error_reply(CONTROL_ERROR_MALFORMED);
    }
    // Publishes after every mutating request, including refused or failed ones; queries return
    // above without publishing.
    publish(d);
    return reply_to(request, result);
}

void daemon_client_gone(DaemonState& d, const DaemonCaller& caller) {
    release(d, caller.client);
    // A persistent target has owner_client 0 and a connection id is never 0, so only a target tied
    // to this connection is dropped.
    if (d.target && d.owner_client == caller.client) {
        log_write(LogLevel::notice, "the client of uid %u (pid %d) that set the target is gone: disconnecting",
                  caller.uid, caller.pid);
        drop_target(d);
    }
    stop_when_idle(d);
    publish(d);
}

void daemon_shutdown(DaemonState& d) {
    if (d.target) {
        log_write(LogLevel::notice, "stopping: disconnecting the tunnel of uid %u", d.owner_uid);
        drop_target(d);
    }
    // Holds are cleared so that stop_when_idle finds no reason left to keep the service running.
    d.holder_count = 0;
    stop_when_idle(d);
    publish(d);
}
