// The virtual adapter: discovery (with one driver load), MAC, media status, one-frame reads
// and writes, close.
#include <cstdio>
#include "base/runtime.h"

#include "tunnel/host/host_logic.h"

namespace {
}  // namespace

int find_adapter(TunnelServiceState& s, HostInterface& host) {
    HostAdapterInfo info{};
    if (host.adapter_open(&info) < 0) return -1;
    copy_text(s.connection_name, sizeof s.connection_name, info.name);
    copy_text(s.adapter_guid, sizeof s.adapter_guid, info.name);
    s.adapter_index = info.index;
    s.adapter.store(&host);
    return 0;
}

int install_driver(HostInterface& host) {
    host.load_driver();
    return 0;
}

int open_adapter(TunnelServiceState& s, HostInterface& host) {
    // A run that died while the default route or the DNS pointed into its tunnel left them
    // so; give them back before anything else touches the host.
    host.recover();
    int result = find_adapter(s, host);
    if (result < 0) {
        install_driver(host);
        result = find_adapter(s, host);
    }
    return result;
}

int adapter_get_mac(TunnelServiceState& s, uint8_t mac[6]) {
    HostInterface* host = s.adapter.load();
    if (!host) return -1;
    return host->adapter_get_mac(mac) < 0 ? -1 : 0;
}

void adapter_set_media(TunnelServiceState& s, int32_t connected) {
    if (HostInterface* host = s.adapter.load()) host->adapter_set_media(connected);
}

int adapter_read(TunnelServiceState& s, uint8_t* buffer, int size) {
    HostInterface* host = s.adapter.load();
    if (!host) return -1;
    return host->adapter_read(buffer, size);
}

int adapter_read_queued(TunnelServiceState& s, uint8_t* buffer, int size) {
    HostInterface* host = s.adapter.load();
    if (!host) return -1;
    return host->adapter_read_queued(buffer, size);
}

int adapter_write(TunnelServiceState& s, const uint8_t* buffer, int size) {
    HostInterface* host = s.adapter.load();
    if (!host) return -1;
    return host->adapter_write(buffer, size);
}

void close_adapter(TunnelServiceState& s) {
    // Null first, so the reader that wakes from the closed read finds no adapter and waits.
    if (HostInterface* host = s.adapter.exchange(nullptr)) host->adapter_close();
}
