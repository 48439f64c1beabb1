/*
 * Drives the daemon's tunnel service through a ControlChannel. Each public call builds a
 * ControlRequest and goes through Call, which opens the channel when it is closed. When this
 * client holds the service, Call sends START again on the new connection first. Exchange encodes
 * the request, decodes the reply and checks it. Any failure in Exchange closes the channel, so the
 * next call starts on a new connection. holding_ is set by a successful Start and cleared by Stop.
 */
#include "client/linux/daemon_tunnel.h"

#include <cstring>

namespace {

// Maps the daemon's error codes to tunnel problems; any code not listed counts as a mismatch.
int problem_of(int32_t error) {
    switch (error) {
    case CONTROL_ERROR_REFUSED: return TUNNEL_SERVICE_REFUSED;
    case CONTROL_ERROR_BUSY: return TUNNEL_SERVICE_BUSY;
    default: return TUNNEL_SERVICE_MISMATCH;
    }
}

ControlRequest request_of(uint8_t type) {
    ControlRequest r;
    r.type = type;
    return r;
}

// Copies the text with its terminating zero. Text longer than CONTROL_TEXT_MAX is rejected rather
// than cut, and the field is left unchanged.
bool fits(char (&field)[CONTROL_TEXT_MAX + 1], const char* text) {
    size_t n = std::strlen(text);
    if (n > CONTROL_TEXT_MAX) return false;
    std::memcpy(field, text, n + 1);
    return true;
}

}  // namespace

// broken is set only when the channel itself reported broken, not on a timeout or an unreachable
// socket; Call uses it to decide whether to retry.
int DaemonTunnel::Exchange(const ControlRequest& request, ControlReply* reply, int timeout_ms, bool* broken) {
    *broken = false;
    uint8_t out[CONTROL_MESSAGE_MAX];
    uint8_t in[CONTROL_MESSAGE_MAX];
    int length = control_encode_request(request, out, sizeof out);
    if (length < 0) return TUNNEL_SERVICE_MISMATCH;
    int got = 0;
    ChannelStatus status = channel_.Exchange(out, length, in, &got, timeout_ms);
    if (status != ChannelStatus::ok) {
        channel_.Close();
        *broken = status == ChannelStatus::broken;
        return TUNNEL_SERVICE_UNREACHABLE;
    }
    if (control_decode_reply(in, got, reply) != 0) {
        channel_.Close();
        return TUNNEL_SERVICE_MISMATCH;
    }
    if (reply->type == CONTROL_ERROR) {
        channel_.Close();  // the daemon closes after every error
        return problem_of(reply->result);
    }
    // The reply must echo the request's type with CONTROL_REPLY set; anything else means the
    // stream is out of step, so the connection is dropped.
    if (reply->type != (request.type | CONTROL_REPLY)) {
        channel_.Close();
        return TUNNEL_SERVICE_MISMATCH;
    }
    return 0;
}

int DaemonTunnel::Call(const ControlRequest& request, ControlReply* reply, int timeout_ms) {
    // A connection that broke on a request is opened again once: the daemon may have been
    // restarted since the last call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // fresh records whether this attempt opened the connection; a failure on a connection just
        // opened is not retried.
        const bool fresh = !channel_.IsOpen();
        if (fresh) {
            ChannelStatus opened = channel_.Open();
            if (opened == ChannelStatus::refused) return TUNNEL_SERVICE_REFUSED;
            if (opened != ChannelStatus::ok) return TUNNEL_SERVICE_UNREACHABLE;
            // A Start request is not sent twice, because the request itself restores the hold.
            if (holding_ && request.type != CONTROL_START) {
                // A new connection holds the service again, as the old one did.
                ControlReply started;
                bool broken = false;
                // The broken flag of the restoring START is ignored; any problem it reports
                // becomes the call's result.
                int problem = Exchange(request_of(CONTROL_START), &started, kCallTimeoutMs, &broken);
                if (problem != 0) return problem;
            }
        }
        bool broken = false;
        int problem = Exchange(request, reply, timeout_ms, &broken);
        // Example: the daemon restarted, so the first attempt on the old connection comes back
        // broken; the second opens again, sends START if holding, and repeats the request. A
        // timeout, an error reply, or any failure on a fresh connection returns at once.
        if (problem == 0 || !broken || fresh) return problem;
    }
    return TUNNEL_SERVICE_UNREACHABLE;
}

int DaemonTunnel::Start(const char* host, uint16_t port) {
    (void)host, (void)port;  // the daemon's own setting
    ControlReply reply;
    if (int problem = Call(request_of(CONTROL_START), &reply, kCallTimeoutMs); problem != 0) return problem;
    // Only a successful start makes this client a holder; the daemon's result is passed through
    // either way.
    if (reply.result == 0) holding_ = true;
    return reply.result;
}

int DaemonTunnel::Connect(const char* serial, const char* account, const char* password) {
    ControlRequest request = request_of(CONTROL_CONNECT);
    request.flags = static_cast<uint8_t>((default_route_ ? CONTROL_FLAG_DEFAULT_ROUTE : 0) |
                                         (persistent_ ? CONTROL_FLAG_PERSISTENT : 0));
    // An over-long field makes the result CONTROL_BAD_FIELD without contacting the daemon.
    bool ok = fits(request.serial, serial) && fits(request.account, account) && fits(request.password, password);
    ControlReply reply;
    int result = ok ? Call(request, &reply, kCallTimeoutMs) : CONTROL_BAD_FIELD;
    // The password copy is wiped whether or not the call was made.
    std::memset(request.password, 0, sizeof request.password);
    // A tunnel problem takes precedence; otherwise the daemon's own result is returned.
    return result != 0 ? result : reply.result;
}

int DaemonTunnel::DisconnectChecked() {
    ControlReply reply;
    if (int problem = Call(request_of(CONTROL_DISCONNECT), &reply, kCallTimeoutMs); problem != 0) return problem;
    return reply.result;
}

int DaemonTunnel::State() {
    ControlReply reply;
    if (int problem = Call(request_of(CONTROL_STATE), &reply, kQueryTimeoutMs); problem != 0) return problem;
    return reply.result;
}

int DaemonTunnel::Info(TunnelInfo* out) {
    if (out == nullptr) return -1;
    ControlReply reply;
    // Any problem or nonzero daemon result becomes -1, and out is left untouched.
    if (Call(request_of(CONTROL_INFO), &reply, kQueryTimeoutMs) != 0 || reply.result != 0) return -1;
    *out = reply.info;
    return 0;
}

int DaemonTunnel::Details(TunnelDetails* out) {
    if (out == nullptr) return -1;
    ControlReply reply;
    if (Call(request_of(CONTROL_DETAILS), &reply, kQueryTimeoutMs) != 0 || reply.result != 0) return -1;
    *out = reply.details;
    return 0;
}

int DaemonTunnel::Status(ControlStatus* out) {
    ControlReply reply;
    // Unlike State, the reply's result field is not returned; only tunnel problems are.
    if (int problem = Call(request_of(CONTROL_STATUS), &reply, kQueryTimeoutMs); problem != 0) return problem;
    *out = reply.status;
    return 0;
}

// STOP is sent only on a connection that is already open, never on a reopened one, and its outcome
// is ignored. The hold is dropped and the channel closed in every case.
void DaemonTunnel::Stop() {
    if (channel_.IsOpen()) {
        ControlReply reply;
        bool broken = false;
        Exchange(request_of(CONTROL_STOP), &reply, kCallTimeoutMs, &broken);
    }
    holding_ = false;
    channel_.Close();
}
