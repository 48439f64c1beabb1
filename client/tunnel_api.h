// The calls of the tunnel service as an interface, so that the window logic (and the
// headless client) can be driven against a fake in tests. Texts are UTF-8 here; the binding to
// the real service hands them on in the gateway's code page.
#pragma once

#include <cstdint>

#include "tunnel/tunnel.h"

class TunnelApi {
public:
    virtual ~TunnelApi() = default;
    virtual int Start(const char* host, uint16_t port) = 0;
    virtual int Connect(const char* serial, const char* account, const char* password) = 0;
    virtual void Disconnect() = 0;
    virtual void SetDefaultRoute(int flag) = 0;
    virtual int State() = 0;
    virtual int Info(TunnelInfo* out) = 0;
    virtual void Stop() = 0;
    // What the details box shows; -1 while not connected (as Info).
    virtual int Details(TunnelDetails* out) = 0;
};

// The process's tunnel service (the tunnel_* calls). Linking it needs the tunnel library.
TunnelApi& tunnel_service();

inline constexpr uint16_t kRendezvousPort = 8888;

// The rendezvous host passed to Start: TARNWICK_RENDEZVOUS_HOST from the environment when set
// and not empty (the lab points it at its own server), else the host compiled in.
const char* rendezvous_host();

// Splits "HOST[:PORT]" (port defaults to default_port). False on an empty host, a host that does
// not fit host_size, or a bad port.
bool parse_host_port(const char* text, char* host, int host_size, unsigned short* port,
                     unsigned short default_port);
