// Lab only: the recording host (FakeHost) with an adapter that carries real frames. The adapter
// is a UDP socket on the loopback: every frame written to it leaves as one datagram to
// 127.0.0.1:port+1, and every datagram that arrives at 127.0.0.1:port from there is read as one
// frame (datagrams from anywhere else are dropped). Every host call is printed as it is made.
// With it, `tarnwick-cli connect --lab-adapter PORT` runs the whole client where no TAP driver
// exists (under wine) while a test feeds the adapter and reads what the host was told to do.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>

#include "tunnel/host/fake/fake_host.h"

class LabHost : public FakeHost {
public:
    // port: the adapter's own UDP port on 127.0.0.1 (1 to 65534); calls are printed to `log`.
    LabHost(uint16_t port, FILE* log);
    ~LabHost() override;

    int adapter_open(HostAdapterInfo* out) override;
    void adapter_close() override;
    int adapter_read(uint8_t* buffer, int size) override;
    int adapter_read_queued(uint8_t* buffer, int size) override;
    int adapter_write(const uint8_t* buffer, int size) override;

private:
    uint16_t port_;
    FILE* log_;
    // The socket. Reads and writes hold it shared; close takes it exclusively, so a socket is
    // never closed under a read or write still using it. A read waits in slices, so a close
    // waits for at most one slice.
    std::shared_mutex socket_lock_;
    int32_t socket_ = 0;
    std::atomic<bool> closing_{false};
};
