// The client's end of tarnwickd's control socket: one connection that carries one request and
// its reply at a time. The Unix socket lives in control_channel_posix.cpp; a host without one
// brings its own transport behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

enum class ChannelStatus {
    ok,
    unreachable,  // nothing serves the socket (missing, refused, the daemon went away)
    refused,      // the socket's mode does not let this user in
    broken,       // the connection ended or failed before the whole reply came
    timeout,      // no whole reply in time
};

class ControlChannel {
public:
    virtual ~ControlChannel() = default;
    // Connects when not connected.
    virtual ChannelStatus Open() = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Sends one message and reads one whole reply (the length field tells how much) into
    // `reply`, which holds CONTROL_MESSAGE_MAX bytes. A reply that came before the daemon
    // closed the connection is read even when the send failed.
    virtual ChannelStatus Exchange(const uint8_t* request, int length, uint8_t* reply, int* reply_length,
                                   int timeout_ms) = 0;
    // Where the daemon is expected, for messages.
    virtual std::string Where() const = 0;
};

// The socket path clients use: TARNWICK_CONTROL_SOCKET when set and not empty, else
// /run/tarnwick/control.sock.
std::string control_socket_path();

// A channel to the daemon's socket at `path`.
std::unique_ptr<ControlChannel> control_channel_create(const std::string& path);
