// The tunnel service in tarnwickd, driven over its control socket: the same calls as the
// in-process service, so the window and tarnwick-cli work unchanged against either.
//
// The daemon chooses the rendezvous server itself: Start's host and port are not sent. Start
// makes this client one that holds the service until Stop (or until its connection closes);
// after the connection broke (the daemon restarted) the next call connects again and holds it
// again. SetDefaultRoute is kept here and travels with the next Connect, so the flag and the
// target are set together, for this user only.
//
// A call that cannot reach the service returns a ControlProblem (control/message.h): State
// and Start return it as their result, Connect too; Info and Details return -1.
#pragma once

#include "client/control_channel.h"
#include "client/tunnel_api.h"
#include "control/message.h"

class DaemonTunnel final : public TunnelApi {
public:
    // `persistent`: targets set through this object outlive its connection (tarnwick-cli up);
    // otherwise the daemon disconnects when the connection closes, as the window's tunnel
    // ended with the window.
    explicit DaemonTunnel(ControlChannel& channel, bool persistent = false)
        : channel_(channel), persistent_(persistent) {}

    int Start(const char* host, uint16_t port) override;
    int Connect(const char* serial, const char* account, const char* password) override;
    void Disconnect() override { DisconnectChecked(); }
    void SetDefaultRoute(int flag) override { default_route_ = flag != 0; }
    int State() override;
    int Info(TunnelInfo* out) override;
    void Stop() override;
    int Details(TunnelDetails* out) override;

    // Disconnect with its result: 0, CONTROL_OTHER_USER, or a ControlProblem.
    int DisconnectChecked();
    // The state with its owner: 0, or a ControlProblem.
    int Status(ControlStatus* out);

    static constexpr int kQueryTimeoutMs = 5000;
    // Calls may wait for the host's configuration to be given back and the service's threads
    // to end.
    static constexpr int kCallTimeoutMs = 60000;

private:
    // One request and its reply: 0, or a ControlProblem.
    int Call(const ControlRequest& request, ControlReply* reply, int timeout_ms);
    int Exchange(const ControlRequest& request, ControlReply* reply, int timeout_ms, bool* broken);

    ControlChannel& channel_;
    bool persistent_;
    bool holding_ = false;
    bool default_route_ = false;
};
