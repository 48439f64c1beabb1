#include "tunnel/service.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/runtime.h"
#include "tunnel/control.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/relay.h"
#include "tunnel/roaming.h"
#include "tunnel/tunnel.h"

namespace {

// What the window's polls read without the service lock.
struct TunnelView {
    int32_t started = 0;
    int32_t has_target = 0;
    int32_t state = 0;
    int32_t session = 0;
    int64_t since = 0;
    TunnelDetails details{};  // all but the relay's counts, which are read as they stand
};

struct TunnelService {
    std::mutex lock;  // the record, the engine calls on its session, host configuration
    TunnelServiceState state;
    TunnelServiceProcess process;
    HostInterface* host = nullptr;
    const TunnelPeer* peer = nullptr;
    Thread supervisor;
    Thread reader;
    uint8_t control_buffer[TUNNEL_CONTROL_CAPACITY + 1];

    std::mutex view_lock;  // leaf: nothing is taken while it is held
    TunnelView view;

    WakeSignal wake;  // tunnel_wake_supervisor
};

std::atomic<int> threads_running{0};

TunnelService& service() {
    static TunnelService instance;
    return instance;
}

const TunnelPeer& peer_of(TunnelService& svc) { return svc.peer ? *svc.peer : engine_peer(); }


// Called with svc.lock held, after every change the window may poll.
void publish(TunnelService& svc) {
    const TunnelServiceState& s = svc.state;
    TunnelView v;
    v.started = svc.process.started.load();
    v.has_target = s.serial[0] != '\0';
    v.state = s.state;
    v.session = s.session.load();
    v.since = s.since;
    TunnelInfo& info = v.details.info;
    info.mtu = s.mtu;
    copy_text(info.gateway_lan_ip, sizeof info.gateway_lan_ip, s.gateway_lan_ip);
    copy_text(info.gateway_lan_mask, sizeof info.gateway_lan_mask, s.gateway_lan_mask);
    copy_text(info.local_ip, sizeof info.local_ip, s.local_ip);
    copy_text(info.local_mask, sizeof info.local_mask, s.local_mask);
    TunnelDetails& d = v.details;
    const SessionInfo& si = s.session_info;
    d.path = si.path;
    copy_text(d.peer_addr, sizeof d.peer_addr, si.peer_addr);
    d.peer_port = si.peer_port;
    d.nat_type = si.nat_type;
    d.peer_nat_type = si.peer_nat_type;
    d.rtt_us = si.rtt_us;
    d.tx_rate = si.tx_rate;
    d.rx_rate = si.rx_rate;
    d.tx_loss = si.tx_loss;
    d.rx_loss = si.rx_loss;
    d.connected_at = s.connected_at;
    std::lock_guard<std::mutex> guard(svc.view_lock);
    svc.view = v;
}

TunnelView read_view() {
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.view_lock);
    return svc.view;
}

void supervisor_main() {
    TunnelService& svc = service();
    // Cycles follow each other every 100 ms; a long gap on the clock that runs through a
    // suspend means the host slept or the process was stopped.
    int64_t last_cycle_us = 0;
    roaming_resumed(&last_cycle_us);
    uint32_t wait = SUPERVISOR_CYCLE_US;
    while (svc.state.running.load() != 0) {
        wait_us_or_woken(svc.wake, wait);
        std::lock_guard<std::mutex> guard(svc.lock);
        if (svc.state.running.load() == 0) break;
        bool resumed = roaming_resumed(&last_cycle_us);
        bool busy = supervisor_cycle(svc.state, *svc.host, peer_of(svc), svc.process.last_route_pass,
                                     svc.control_buffer, resumed);
        publish(svc);
        wait = supervisor_wait_us(svc.state, svc.process.last_route_pass, busy);
    }
    --threads_running;
}

void reader_main() {
    TunnelService& svc = service();
    adapter_reader_loop(svc.state, peer_of(svc));
    --threads_running;
}

}  // namespace

int tunnel_threads_running() { return threads_running.load(); }

void tunnel_wake_supervisor() { wake_signal(service().wake); }

void tunnel_on_session_news(int32_t session_id) {
    if (session_id > 0 && session_id == service().state.session.load()) tunnel_wake_supervisor();
}

void tunnel_inspect(const std::function<void()>& inspect) {
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.lock);
    inspect();
}

void tunnel_use_host(HostInterface* host) {
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.lock);
    svc.host = host;
}

void tunnel_use_peer(const TunnelPeer* peer) {
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.lock);
    svc.peer = peer;
}

int tunnel_start(const char* host_name, uint16_t port) {
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.lock);
    if (svc.process.started.load() == 1) return -2;
    service_state_reset(svc.state);
    if (svc.host == nullptr || open_adapter(svc.state, *svc.host) < 0) {
        publish(svc);
        return -1;
    }
    roaming_start(svc.state, *svc.host);
    static const EngineCallbacks callbacks{tunnel_on_frame, nullptr, tunnel_on_batch_end,
                                           tunnel_on_session_news};
    peer_of(svc).init(host_name, port, nullptr, &callbacks);
    svc.state.running = 1;
    threads_running += 2;  // counted before they start, so a poll never sees them missing
    svc.supervisor = thread_start(supervisor_main);
    if (!svc.supervisor) --threads_running;
    svc.reader = thread_start(reader_main);
    if (!svc.reader) --threads_running;
    svc.process.started = 1;
    publish(svc);
    return 0;
}

int tunnel_connect(const char* serial, const char* account, const char* password) {
    // Answered from the view first, so a click never waits for a cycle that is configuring.
    TunnelView v = read_view();
    if (v.started == 0) return -1;
    if (v.has_target) return -2;
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.lock);
    if (svc.process.started.load() == 0) return -1;
    TunnelServiceState& s = svc.state;
    if (s.serial[0] != '\0') return -2;
    // Texts arrive in the gateway's code page (the client's binding converts from UTF-8).
    copy_gateway_text(s.serial, sizeof s.serial, serial);
    copy_gateway_text(s.account, sizeof s.account, account);
    copy_gateway_text(s.password, sizeof s.password, password);
    publish(svc);
    tunnel_wake_supervisor();  // the first open goes out now, not after an idle wait
    return 0;
}

void tunnel_disconnect() {
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.lock);
    disconnect_target(svc.state, svc.host, peer_of(svc));
    publish(svc);
}

void tunnel_set_default_route(int flag) {
    TunnelService& svc = service();
    std::lock_guard<std::mutex> guard(svc.lock);
    svc.state.default_route = flag;
}

int tunnel_state() {
    TunnelView v = read_view();
    if (v.started == 0) return TUNNEL_NOT_STARTED;
    if (!v.has_target) return TUNNEL_NO_TARGET;
    return v.state;
}

int tunnel_info(TunnelInfo* out) {
    if (out == nullptr) return -1;
    TunnelView v = read_view();
    if (v.session <= 0 || v.state != 1) return -1;
    *out = v.details.info;
    out->seconds = static_cast<int32_t>(time_monotonic_seconds() - v.since);
    return 0;
}

int tunnel_details(TunnelDetails* out) {
    if (out == nullptr) return -1;
    TunnelView v = read_view();
    if (v.session <= 0 || v.state != 1) return -1;
    *out = v.details;
    out->info.seconds = static_cast<int32_t>(time_monotonic_seconds() - v.since);
    out->connected_seconds = time_seconds() - out->connected_at;
    // The counters are atomics of the record: read as they stand, without the service lock.
    const TunnelServiceState& s = service().state;
    out->frames_sent = s.frames_sent.load(std::memory_order_relaxed);
    out->bytes_sent = s.bytes_sent.load(std::memory_order_relaxed);
    out->frames_received = s.frames_received.load(std::memory_order_relaxed);
    out->bytes_received = s.bytes_received.load(std::memory_order_relaxed);
    return 0;
}

void tunnel_stop() {
    TunnelService& svc = service();
    {
        std::lock_guard<std::mutex> guard(svc.lock);
        if (svc.process.started.load() == 0) return;
        disconnect_target(svc.state, svc.host, peer_of(svc));
        close_adapter(svc.state);  // wakes the reader from its blocking read
        svc.state.running = 0;
        publish(svc);
    }
    tunnel_wake_supervisor();
    // The supervisor takes the lock every cycle: join it with the lock released.
    thread_join(svc.supervisor);
    thread_join(svc.reader);
    std::lock_guard<std::mutex> guard(svc.lock);
    int32_t session = svc.state.session.load();
    if (session > 0) {
        peer_of(svc).close(session);
        svc.state.session = 0;
    }
    peer_of(svc).shutdown();
    if (svc.host != nullptr) roaming_stop(svc.state, *svc.host);
    svc.process.started = 0;
    publish(svc);
}

void tunnel_on_frame(int32_t session_id, const uint8_t* data, int32_t len) {
    TunnelServiceState& state = service().state;
    if (relay_takes_frame(state, session_id)) relay_on_frame(state, data, len);
}

void tunnel_on_batch_end() { relay_end_batch(service().state); }
