// The Windows host backend against a recorder of its Win32 calls: the adapter's discovery and
// driver installation, the configuration, route pass and restore of a session (netsh command
// lines, IP Helper rows, filter-engine calls and driver control codes, in order), the crash
// journal (in a state directory of the test's own on the real file system) and what the next
// start undoes with it, and the adapter's overlapped transfers on a message-mode named pipe
// standing in for the TAP device.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_clock.h"
#include "test_files.h"
#include "tests/tunnel/host/login_config.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/host/windows/ipv6_block.h"
#include "tunnel/host/windows/windows_host.h"

namespace {

using Calls = std::vector<std::string>;

constexpr const char* CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* NETWORK_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* TAP_A = "{0AAA0000-0000-4000-8000-00000000000A}";
constexpr const char* TAP_B = "{0BBB0000-0000-4000-8000-00000000000B}";
constexpr const char* ETH = "{0EEE0000-0000-4000-8000-00000000000E}";
constexpr const char* PPP = "{0CCC0000-0000-4000-8000-00000000000C}";
constexpr DWORD ETH_INDEX = 2, PPP_INDEX = 3, TAP_A_INDEX = 7, TAP_B_INDEX = 8;

DWORD ip(const char* text) { return inet_addr(text); }

std::string text(DWORD address) {
    in_addr a{};
    a.s_addr = address;
    return inet_ntoa(a);
}

std::string tap_path(const char* guid) { return std::string("\\\\.\\Global\\") + guid + ".tap"; }

// Win32 as the backend sees it, played from tables and recorded call by call. Transfers,
// events and handles pass through to the real calls.
class Recorder : public WinApi {
public:
    struct Adapter {
        std::string name;
        DWORD index;
        std::string address;  // first IPv4 address, "0.0.0.0" when none
    };
    std::vector<Adapter> adapters;
    std::map<std::string, std::map<std::string, std::string>> registry;  // key -> value -> text
    std::set<std::string> openable;      // device paths that open
    std::string pipe_for;                // this device path opens the named pipe below
    std::string pipe_name;
    std::vector<MIB_IPFORWARDROW> table;
    std::map<DWORD, ULONG> interface_metrics{{ETH_INDEX, 25}, {PPP_INDEX, 45}, {TAP_A_INDEX, 35}, {TAP_B_INDEX, 35}};
    int address_checks_before_it_shows = 2;  // after netsh set address
    std::set<std::string> owned_by_admins;
    bool mac_answers = true;
    int driver_installs_adapter = -1;  // index into `pending` adapters made openable by devcon
    int filter_refused = -1;           // the filter engine refuses the filter of this number (from 0)

    Calls calls;
    // Only the calls that change the host or talk to the driver or to programs.
    Calls changes() const {
        Calls out;
        for (const std::string& c : calls) {
            if (c.rfind("run ", 0) == 0 || c.rfind("CreateIp", 0) == 0 || c.rfind("DeleteIp", 0) == 0 ||
                c.rfind("DeviceIoControl", 0) == 0 || c.rfind("Fwpm", 0) == 0)
                out.push_back(c);
        }
        return out;
    }
    Calls starting(const std::string& prefix) const {
        Calls out;
        for (const std::string& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    void add_route(const char* dest, const char* mask, const char* next_hop, DWORD index, DWORD metric,
                   DWORD type = MIB_IPROUTE_TYPE_INDIRECT, DWORD proto = MIB_IPPROTO_LOCAL) {
        MIB_IPFORWARDROW r{};
        r.dwForwardDest = ip(dest);
        r.dwForwardMask = ip(mask);
        r.dwForwardNextHop = ip(next_hop);
        r.dwForwardIfIndex = index;
        r.dwForwardType = type;
        r.dwForwardProto = proto;
        r.dwForwardMetric1 = metric;
        r.dwForwardMetric2 = r.dwForwardMetric3 = r.dwForwardMetric4 = r.dwForwardMetric5 = 0xFFFFFFFF;
        table.push_back(r);
    }
    static std::string row_text(const MIB_IPFORWARDROW& r) {
        return text(r.dwForwardDest) + "/" + text(r.dwForwardMask) + " via " + text(r.dwForwardNextHop) +
               " if " + std::to_string(r.dwForwardIfIndex) + " type " + std::to_string(r.dwForwardType) +
               " proto " + std::to_string(r.dwForwardProto) + " metric " + std::to_string(r.dwForwardMetric1) +
               (r.dwForwardMetric2 == 0xFFFFFFFF && r.dwForwardMetric5 == 0xFFFFFFFF ? "" : " (metrics 2-5 set)");
    }

    DWORD get_adapters_info(IP_ADAPTER_INFO* list, ULONG* size) override {
        calls.push_back("GetAdaptersInfo " + std::to_string(*size));
        if (adapters.empty()) return ERROR_NO_DATA;
        ULONG needed = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
        if (!list || *size < needed) {
            *size = needed;
            return ERROR_BUFFER_OVERFLOW;
        }
        memset(list, 0, needed);
        for (size_t i = 0; i < adapters.size(); ++i) {
            IP_ADAPTER_INFO& a = list[i];
            a.Next = i + 1 < adapters.size() ? &list[i + 1] : nullptr;
            snprintf(a.AdapterName, sizeof a.AdapterName, "%s", adapters[i].name.c_str());
            a.Index = adapters[i].index;
            snprintf(a.IpAddressList.IpAddress.String, sizeof a.IpAddressList.IpAddress.String, "%s",
                     address_shown(adapters[i]).c_str());
        }
        return NO_ERROR;
    }
    // An IP Helper table (a count, then the rows) as the host hands it out.
    template <typename Table, typename Row>
    static DWORD hand_out(const std::vector<Row>& rows, Table* t, ULONG* size) {
        ULONG needed = static_cast<ULONG>(offsetof(Table, table) + std::max<size_t>(rows.size(), 1) * sizeof(Row));
        if (!t || *size < needed) {
            *size = needed;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        t->dwNumEntries = static_cast<DWORD>(rows.size());
        std::copy(rows.begin(), rows.end(), t->table);
        return NO_ERROR;
    }
    DWORD get_ip_forward_table(MIB_IPFORWARDTABLE* t, ULONG* size, BOOL) override {
        calls.push_back("GetIpForwardTable");
        return hand_out(table, t, size);
    }
    DWORD create_ip_forward_entry(MIB_IPFORWARDROW* row) override {
        calls.push_back("CreateIpForwardEntry " + row_text(*row));
        for (const MIB_IPFORWARDROW& r : table) {
            if (r.dwForwardDest == row->dwForwardDest && r.dwForwardMask == row->dwForwardMask &&
                r.dwForwardNextHop == row->dwForwardNextHop && r.dwForwardIfIndex == row->dwForwardIfIndex)
                return ERROR_OBJECT_ALREADY_EXISTS;
        }
        table.push_back(*row);
        return NO_ERROR;
    }
    DWORD delete_ip_forward_entry(MIB_IPFORWARDROW* row) override {
        calls.push_back("DeleteIpForwardEntry " + row_text(*row));
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (memcmp(&*it, row, sizeof *row) == 0) {
                table.erase(it);
                return NO_ERROR;
            }
        }
        return ERROR_NOT_FOUND;
    }
    DWORD get_best_interface(DWORD address, DWORD* index) override {
        calls.push_back("GetBestInterface " + text(address));
        const MIB_IPFORWARDROW* best = nullptr;
        for (const MIB_IPFORWARDROW& r : table) {
            if ((address & r.dwForwardMask) != r.dwForwardDest) continue;
            if (!best || ntohl(r.dwForwardMask) > ntohl(best->dwForwardMask)) best = &r;
        }
        if (!best) return ERROR_NOT_FOUND;
        *index = best->dwForwardIfIndex;
        return NO_ERROR;
    }
    DWORD get_interface_metric(DWORD index, ULONG* metric) override {
        auto it = interface_metrics.find(index);
        if (it == interface_metrics.end()) return ERROR_NOT_FOUND;
        *metric = it->second;
        return NO_ERROR;
    }
    DWORD get_ip_addr_table(MIB_IPADDRTABLE* t, ULONG* size, BOOL) override {
        std::vector<MIB_IPADDRROW> rows(1);
        rows[0].dwAddr = ip("127.0.0.1");
        rows[0].dwIndex = 1;
        for (const Adapter& a : adapters) {
            if (a.address == "0.0.0.0") continue;
            MIB_IPADDRROW r{};
            r.dwAddr = ip(a.address.c_str());
            r.dwIndex = a.index;
            rows.push_back(r);
        }
        return hand_out(rows, t, size);
    }
    DWORD wfp_open_dynamic(HANDLE* engine) override {
        calls.push_back("FwpmEngineOpen0 dynamic");
        *engine = reinterpret_cast<HANDLE>(0x5150);
        filters_added = 0;
        return ERROR_SUCCESS;
    }
    DWORD wfp_add_sublayer(HANDLE, const FWPM_SUBLAYER0* sublayer) override {
        calls.push_back("FwpmSubLayerAdd0 weight " + std::to_string(sublayer->weight));
        sublayer_key = sublayer->subLayerKey;
        return ERROR_SUCCESS;
    }
    DWORD wfp_add_filter(HANDLE, const FWPM_FILTER0* f) override {
        std::string line = "FwpmFilterAdd0 ";
        line += IsEqualGUID(f->layerKey, WFP_LAYER_ALE_AUTH_CONNECT_V6)       ? "connect-v6"
                : IsEqualGUID(f->layerKey, WFP_LAYER_ALE_AUTH_RECV_ACCEPT_V6) ? "accept-v6"
                                                                               : "another layer";
        line += f->action.type == FWP_ACTION_PERMIT ? " permit" : f->action.type == FWP_ACTION_BLOCK ? " block" : " ?";
        line += " weight " + std::to_string(f->weight.type == FWP_UINT8 ? f->weight.uint8 : -1);
        if (!IsEqualGUID(f->subLayerKey, sublayer_key)) line += " (another sublayer)";
        for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
            const FWPM_FILTER_CONDITION0& c = f->filterCondition[i];
            if (IsEqualGUID(c.fieldKey, WFP_CONDITION_FLAGS) && c.matchType == FWP_MATCH_FLAGS_ALL_SET &&
                c.conditionValue.type == FWP_UINT32 && c.conditionValue.uint32 == FWP_CONDITION_FLAG_IS_LOOPBACK) {
                line += " loopback";
            } else if (IsEqualGUID(c.fieldKey, WFP_CONDITION_IP_REMOTE_ADDRESS) && c.matchType == FWP_MATCH_EQUAL &&
                       c.conditionValue.type == FWP_V6_ADDR_MASK) {
                char text[64];
                inet_ntop(AF_INET6, c.conditionValue.v6AddrMask->addr, text, sizeof text);
                line += std::string(" remote ") + text + "/" + std::to_string(c.conditionValue.v6AddrMask->prefixLength);
            } else {
                line += " (another condition)";
            }
        }
        calls.push_back(line);
        return filters_added++ == filter_refused ? FWP_E_INVALID_PARAMETER : ERROR_SUCCESS;
    }
    void wfp_close(HANDLE) override { calls.push_back("FwpmEngineClose0"); }
    bool reg_subkeys(const char* key, std::vector<std::string>* names) override {
        names->clear();
        std::string prefix = std::string(key) + "\\";
        bool any = false;
        for (const auto& [k, values] : registry) {
            if (k.rfind(prefix, 0) == 0 && k.find('\\', prefix.size()) == std::string::npos) {
                names->push_back(k.substr(prefix.size()));
                any = true;
            }
        }
        return any;
    }
    bool reg_read_text(const char* key, const char* value, char* out, DWORD size) override {
        out[0] = '\0';
        auto k = registry.find(key);
        if (k == registry.end()) return false;
        auto v = k->second.find(value);
        if (v == k->second.end()) return false;
        snprintf(out, size, "%s", v->second.c_str());
        return true;
    }
    HANDLE create_file(const char* path) override {
        calls.push_back(std::string("CreateFile ") + path);
        if (!pipe_for.empty() && pipe_for == path) {
            HANDLE h = CreateFileA(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (h != INVALID_HANDLE_VALUE) SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
            return h;
        }
        if (!openable.count(path)) return INVALID_HANDLE_VALUE;
        return CreateEventA(nullptr, TRUE, FALSE, nullptr);  // a real handle to close
    }
    BOOL device_io_control(HANDLE, DWORD code, void* buffer, DWORD size, DWORD* returned, OVERLAPPED*) override {
        char line[80];
        if (code == 0x220018 && size == 4) {
            int32_t v = 0;
            memcpy(&v, buffer, 4);
            snprintf(line, sizeof line, "DeviceIoControl 0x%06lX %d", static_cast<unsigned long>(code), v);
        } else {
            snprintf(line, sizeof line, "DeviceIoControl 0x%06lX size %lu", static_cast<unsigned long>(code),
                     static_cast<unsigned long>(size));
        }
        calls.push_back(line);
        if (code == 0x220004) {
            if (!mac_answers) {
                SetLastError(ERROR_INVALID_FUNCTION);
                return FALSE;
            }
            const uint8_t mac[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
            memcpy(buffer, mac, 6);
            *returned = 6;
            return TRUE;
        }
        *returned = size;
        return TRUE;
    }
    DWORD wait_any(DWORD count, const HANDLE* handles, DWORD timeout_ms) override {
        {
            std::lock_guard<std::mutex> g(wait_lock);
            ++waits_started;
        }
        wait_started.notify_all();
        return WinApi::wait_any(count, handles, timeout_ms);
    }
    // Network changes: the callbacks the host registered (a test calls them as the system would),
    // a notification that fails, and the best routes GetBestRoute2 answers (index, next hop,
    // source by destination).
    PIPFORWARD_CHANGE_CALLBACK route_callback = nullptr;
    PIPINTERFACE_CHANGE_CALLBACK interface_callback = nullptr;
    PUNICAST_IPADDRESS_CHANGE_CALLBACK address_callback = nullptr;
    void* notify_context = nullptr;
    DWORD address_notify_error = NO_ERROR;
    std::map<DWORD, std::vector<DWORD>> best_routes;
    static HANDLE notify_handle(uintptr_t n) { return reinterpret_cast<HANDLE>(n); }
    DWORD notify_route_change(PIPFORWARD_CHANGE_CALLBACK callback, void* context, HANDLE* handle) override {
        calls.push_back("NotifyRouteChange2");
        route_callback = callback;
        notify_context = context;
        *handle = notify_handle(101);
        return NO_ERROR;
    }
    DWORD notify_interface_change(PIPINTERFACE_CHANGE_CALLBACK callback, void* context, HANDLE* handle) override {
        calls.push_back("NotifyIpInterfaceChange");
        interface_callback = callback;
        notify_context = context;
        *handle = notify_handle(102);
        return NO_ERROR;
    }
    DWORD notify_address_change(PUNICAST_IPADDRESS_CHANGE_CALLBACK callback, void* context, HANDLE* handle) override {
        calls.push_back("NotifyUnicastIpAddressChange");
        if (address_notify_error != NO_ERROR) return address_notify_error;
        address_callback = callback;
        notify_context = context;
        *handle = notify_handle(103);
        return NO_ERROR;
    }
    DWORD cancel_change_notify(HANDLE handle) override {
        calls.push_back("CancelMibChangeNotify2 " + std::to_string(reinterpret_cast<uintptr_t>(handle)));
        return NO_ERROR;
    }
    // As set in best_routes, else the table's most specific route of least metric (a direct one
    // has no next hop), with the interface's first address as the source.
    DWORD get_best_route(DWORD address, DWORD* index, DWORD* next_hop, DWORD* source) override {
        auto it = best_routes.find(address);
        if (it != best_routes.end()) {
            *index = it->second[0];
            *next_hop = it->second[1];
            *source = it->second[2];
            return NO_ERROR;
        }
        const MIB_IPFORWARDROW* best = nullptr;
        for (const MIB_IPFORWARDROW& r : table) {
            if ((address & r.dwForwardMask) != r.dwForwardDest) continue;
            if (!best || ntohl(r.dwForwardMask) > ntohl(best->dwForwardMask) ||
                (r.dwForwardMask == best->dwForwardMask && r.dwForwardMetric1 < best->dwForwardMetric1)) {
                best = &r;
            }
        }
        if (!best) return ERROR_NETWORK_UNREACHABLE;
        *index = best->dwForwardIfIndex;
        *next_hop = best->dwForwardType == MIB_IPROUTE_TYPE_DIRECT ? 0 : best->dwForwardNextHop;
        *source = 0;
        for (const Adapter& a : adapters) {
            if (a.index == best->dwForwardIfIndex) *source = ip(a.address.c_str());
        }
        return NO_ERROR;
    }
    std::string system_directory() override { return "C:\\windows\\system32"; }
    std::string program_path() override { return "C:\\Program Files\\Tarnwick\\tarnwick.exe"; }
    std::string short_path(const std::string& path) override {
        return path == "C:\\Program Files\\Tarnwick" ? "C:\\PROGRA~1\\Tarnwick" : path;
    }
    bool owned_by_administrators(const std::string& path) override { return owned_by_admins.count(path) > 0; }
    int run_program(const std::string& program, const std::string& command_line, DWORD, bool) override {
        calls.push_back("run " + program + " | " + command_line);
        const std::string set_address = "netsh interface ip set address name=";
        if (command_line.rfind(set_address, 0) == 0) {
            size_t at = command_line.find("addr=") + 5;
            pending_address = command_line.substr(at, command_line.find(' ', at) - at);
            at = command_line.find("mask=") + 5;
            pending_mask = command_line.substr(at, command_line.find(' ', at) - at);
            checks_left = address_checks_before_it_shows;
        }
        if (program.find("devcon.exe") != std::string::npos && driver_installs_adapter >= 0)
            openable.insert(tap_path(adapters[driver_installs_adapter].name.c_str()));
        return 0;
    }

    std::mutex wait_lock;
    std::condition_variable wait_started;
    int waits_started = 0;

private:
    GUID sublayer_key{};
    int filters_added = 0;
    // The address shows in the adapter list only after a few reads, as on a real host; when it
    // does, the host makes the route to its subnet on the adapter.
    std::string address_shown(Adapter& a) {
        if (!pending_address.empty() && a.index == TAP_A_INDEX) {
            if (checks_left > 0) {
                --checks_left;
            } else {
                a.address = pending_address;
                // The route to its subnet; a /32 address has none but the one to itself.
                bool host_only = pending_mask == "255.255.255.255";
                add_route(host_only ? a.address.c_str() : "10.8.0.0", pending_mask.c_str(), a.address.c_str(), a.index,
                          35, MIB_IPROUTE_TYPE_DIRECT, MIB_IPPROTO_LOCAL);
                pending_address.clear();
            }
        }
        return a.address;
    }
    std::string pending_address, pending_mask;
    int checks_left = 0;
};

// Configures the host for a session and waits for its address, one check a second.
HostConfigResult configure_waiting(TunnelServiceState& s, HostInterface& host) {
    HostConfigResult r = configure_host(s, host, 0);
    for (int64_t now = 1; r == HOST_CONFIG_WAITING; ++now) r = continue_host_config(s, host, now);
    return r;
}

// A host of a case's own: the adapters, registry, routes and metrics of `like` (a case changes
// them before it opens), a state directory of its own unless it is given one, a service record.
struct Rig {
    explicit Rig(const Recorder& like) {
        api.adapters = like.adapters;
        api.registry = like.registry;
        api.openable = like.openable;
        api.table = like.table;
        api.interface_metrics = like.interface_metrics;
    }
    // Opens the adapter and takes the login's configuration.
    void open(bool default_route, const std::string& state_dir = "") {
        host = std::make_unique<WindowsHost>(api, state_dir.empty() ? dir.file("state") : state_dir);
        ASSERT_EQ(open_adapter(*s, *host), 0);
        apply_login_config(*s);
        s->default_route = default_route ? 1 : 0;
    }
    // Configures the host and runs a route pass with the calls recorded from here on.
    void connect() {
        ASSERT_EQ(configure_waiting(*s, *host), HOST_CONFIG_DONE);
        api.calls.clear();
        maintain_routes(*s, *host, last_pass, 1000);
    }

    Recorder api;
    WinTempDir dir;
    std::unique_ptr<WindowsHost> host;
    std::unique_ptr<TunnelServiceState> s = std::make_unique<TunnelServiceState>();
    int64_t last_pass = 0;
};

class WindowsHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        api.adapters = {{ETH, ETH_INDEX, "192.168.0.50"}, {TAP_A, TAP_A_INDEX, "0.0.0.0"}};
        api.registry[std::string(CLASS_KEY) + "\\0000"] = {{"ComponentId", "pci\\ven_8086"}, {"NetCfgInstanceId", ETH}};
        api.registry[std::string(CLASS_KEY) + "\\0001"] = {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", TAP_A}};
        api.registry[std::string(NETWORK_KEY) + "\\" + TAP_A + "\\Connection"] = {{"Name", "Tarnwick VPN"}};
        api.openable = {tap_path(TAP_A)};
        // The host before the tunnel: a LAN on the Ethernet adapter with its default route.
        api.add_route("0.0.0.0", "0.0.0.0", "192.168.0.1", ETH_INDEX, 35);
        api.add_route("192.168.0.0", "255.255.255.0", "192.168.0.50", ETH_INDEX, 281, MIB_IPROUTE_TYPE_DIRECT,
                      MIB_IPPROTO_LOCAL);
        time_source_install(&clock);
    }
    void TearDown() override { time_source_install(nullptr); }

    void open() {
        ASSERT_EQ(open_adapter(s, host), 0);
        apply_login_config(s);
        api.calls.clear();
    }

    HostConfigResult configure() { return configure_waiting(s, host); }

    bool journal_left() const {
        return GetFileAttributesA(state_dir.c_str()) != INVALID_FILE_ATTRIBUTES &&
               GetFileAttributesA((state_dir + "\\host-journal." + std::to_string(GetCurrentProcessId())).c_str()) !=
                   INVALID_FILE_ATTRIBUTES;
    }

    ManualClock clock;
    Recorder api;
    WinTempDir dir;
    const std::string state_dir = dir.file("state");
    WindowsHost host{api, state_dir};
    std::unique_ptr<TunnelServiceState> state = std::make_unique<TunnelServiceState>();
    TunnelServiceState& s = *state;
    int64_t last_pass = 0;
};

TEST_F(WindowsHostTest, DiscoveryTakesTheFirstTapAdapterThatOpens) {
    // TAP_B is listed first but another program holds it; the Ethernet adapter is no TAP adapter
    // and is never opened. Three adapters need more than the first 648 bytes.
    api.adapters = {{TAP_B, TAP_B_INDEX, "0.0.0.0"}, {ETH, ETH_INDEX, "192.168.0.50"}, {TAP_A, TAP_A_INDEX, "0.0.0.0"}};
    api.registry[std::string(CLASS_KEY) + "\\0002"] = {{"ComponentId", "root\\tap0901"}, {"NetCfgInstanceId", TAP_B}};
    ASSERT_EQ(open_adapter(s, host), 0);
    EXPECT_EQ(api.starting("GetAdaptersInfo"), (Calls{"GetAdaptersInfo 648", "GetAdaptersInfo " +
                                                      std::to_string(3 * sizeof(IP_ADAPTER_INFO))}));
    EXPECT_EQ(api.starting("CreateFile"), (Calls{"CreateFile " + tap_path(TAP_B), "CreateFile " + tap_path(TAP_A)}));
    EXPECT_STREQ(s.adapter_guid, TAP_A);
    EXPECT_EQ(s.adapter_index, TAP_A_INDEX);
    EXPECT_EQ(host.connection_name(), "Tarnwick VPN");
    EXPECT_EQ(api.starting("run"), Calls{});  // no installer while an adapter opens

    uint8_t mac[6] = {};
    EXPECT_EQ(adapter_get_mac(s, mac), 0);
    EXPECT_EQ(mac[0], 0x00);
    EXPECT_EQ(mac[5], 0x78);
    api.mac_answers = false;
    uint8_t kept[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(adapter_get_mac(s, kept), -1);
    EXPECT_EQ(kept[0], 1);  // left as it was
    EXPECT_EQ(api.starting("DeviceIoControl"), (Calls{"DeviceIoControl 0x220004 size 6", "DeviceIoControl 0x220004 size 6"}));
}

TEST_F(WindowsHostTest, WithoutAnAdapterTheDriverIsInstalledOnceFromTheProgramsFolder) {
    const std::string folder = "C:\\PROGRA~1\\Tarnwick";
    const std::string devcon = folder + "\\driver\\devcon.exe";
    const std::string install = "run " + devcon + " | " + devcon + " install " + folder +
                                "\\driver\\OemWin2k.inf tap0901";
    struct Case {
        const char* what;
        bool admins_own_the_installer;
        bool installer_makes_an_adapter;
        int result;
        Calls runs;
    } cases[] = {
        {"installed, then found", true, true, 0, {install}},
        {"installed, still none", true, false, -1, {install}},
        {"installer not the administrators'", false, true, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        r.adapters = {{TAP_A, TAP_A_INDEX, "0.0.0.0"}};
        if (c.admins_own_the_installer) r.owned_by_admins = {folder + "\\driver", devcon, folder + "\\driver\\OemWin2k.inf"};
        if (c.installer_makes_an_adapter) r.driver_installs_adapter = 0;
        WinTempDir d;
        WindowsHost h(r, d.file("state"));
        auto st = std::make_unique<TunnelServiceState>();
        EXPECT_EQ(open_adapter(*st, h), c.result);
        EXPECT_EQ(r.starting("run"), c.runs);
        EXPECT_EQ(r.starting("CreateFile").size(), 2u);  // one pass before, one after
    }
}

// The filter-engine calls that block IPv6 to the outside, both places alike.
Calls ipv6_block_calls() {
    Calls calls{"FwpmEngineOpen0 dynamic", "FwpmSubLayerAdd0 weight 65535"};
    for (const char* layer : {"connect-v6", "accept-v6"}) {
        const std::string f = std::string("FwpmFilterAdd0 ") + layer;
        calls.push_back(f + " permit weight 15 loopback");
        calls.push_back(f + " permit weight 15 remote fe80::/10");
        calls.push_back(f + " permit weight 15 remote ff00::/8");
        calls.push_back(f + " block weight 0");
    }
    return calls;
}

// Default-route mode, connect to restore: every netsh command line, IP Helper row, filter and
// control code, in order; the journal holds what outlives the program until restore.
TEST_F(WindowsHostTest, SessionConfigurationRoutesAndRestoreInOrder) {
    open();
    s.default_route = 1;
    s.route_count = 1;
    copy_text(s.routes[0].dest, "172.16.0.0");
    copy_text(s.routes[0].mask, "255.255.0.0");
    const std::string netsh = "run C:\\windows\\system32\\netsh.exe | netsh interface ip ";

    ASSERT_EQ(configure(), HOST_CONFIG_DONE);
    EXPECT_EQ(api.changes(), (Calls{
        netsh + "set subinterface \"Tarnwick VPN\" mtu=1400 store=persistent",
        "DeviceIoControl 0x220018 1",
        netsh + "set address name=\"Tarnwick VPN\" source=static addr=10.8.0.2 mask=255.255.255.0 gateway=none",
        netsh + "set dns name=\"Tarnwick VPN\" source=static addr=10.8.0.1 primary",
    }));
    // The address showed at the third check, one a second: the wait ended there (each check
    // reads the list into room for one adapter first).
    EXPECT_EQ(s.address_checks, 3);
    EXPECT_EQ(s.host_configured, 1);
    EXPECT_STREQ(s.saved_gateway, "192.168.0.1");
    EXPECT_EQ(s.saved_gateway_index, ETH_INDEX);
    EXPECT_TRUE(journal_left());  // the DNS server is journaled before it is set

    api.calls.clear();
    maintain_routes(s, host, last_pass, 1000);
    Calls pass{
        "CreateIpForwardEntry 192.168.1.0/255.255.255.0 via 10.8.0.1 if 7 type 3 proto 3 metric 35",
        "CreateIpForwardEntry 172.16.0.0/255.255.0.0 via 10.8.0.1 if 7 type 3 proto 3 metric 35",
        "CreateIpForwardEntry 203.0.113.5/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
        "CreateIpForwardEntry 198.51.100.7/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
    };
    for (const std::string& c : ipv6_block_calls()) pass.push_back(c);
    pass.push_back("CreateIpForwardEntry 0.0.0.0/0.0.0.0 via 10.8.0.1 if 7 type 4 proto 3 metric 35");
    pass.push_back("DeleteIpForwardEntry 0.0.0.0/0.0.0.0 via 192.168.0.1 if 2 type 4 proto 2 metric 35");
    EXPECT_EQ(api.changes(), pass);
    EXPECT_EQ(s.default_replaced, 1);
    EXPECT_EQ(s.ipv6_blocked, 1);

    api.calls.clear();
    restore_host(s, host);
    EXPECT_EQ(api.changes(), (Calls{
        "DeleteIpForwardEntry 0.0.0.0/0.0.0.0 via 10.8.0.1 if 7 type 4 proto 3 metric 35",
        "DeleteIpForwardEntry 10.8.0.0/255.255.255.0 via 10.8.0.2 if 7 type 3 proto 2 metric 35",
        "DeleteIpForwardEntry 172.16.0.0/255.255.0.0 via 10.8.0.1 if 7 type 3 proto 3 metric 35",
        "DeleteIpForwardEntry 192.168.1.0/255.255.255.0 via 10.8.0.1 if 7 type 3 proto 3 metric 35",
        "DeleteIpForwardEntry 198.51.100.7/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
        "DeleteIpForwardEntry 203.0.113.5/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
        "DeviceIoControl 0x220018 0",
        // The host's own default route again, on its own interface with its own metric.
        "CreateIpForwardEntry 0.0.0.0/0.0.0.0 via 192.168.0.1 if 2 type 4 proto 3 metric 35",
        netsh + "set dns name=\"Tarnwick VPN\" source=dhcp",
        "FwpmEngineClose0",
    }));
    // Nothing of the tunnel's is left, the host's routes are as they were, and the journal has
    // nothing more to undo.
    std::vector<std::string> left;
    for (const MIB_IPFORWARDROW& r : api.table) left.push_back(text(r.dwForwardDest) + " if " + std::to_string(r.dwForwardIfIndex));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0.0.0.0 if 2", "192.168.0.0 if 2"}));
    EXPECT_FALSE(journal_left());
}

// What restore_host does not give back itself (a DNS server set while the default route never
// moved, a pinned route whose default route could not be made) is given back by recover, and
// only once.
TEST_F(WindowsHostTest, RecoverGivesBackWhatTheRunStillHoldsAndNothingElse) {
    open();
    s.default_route = 1;
    ASSERT_EQ(configure(), HOST_CONFIG_DONE);
    api.interface_metrics.erase(TAP_A_INDEX);  // the tunnel's default route cannot be made
    maintain_routes(s, host, last_pass, 1000);
    EXPECT_EQ(s.default_replaced, 0);
    EXPECT_EQ(s.ipv6_blocked, 0);
    EXPECT_EQ(api.changes().back(), "FwpmEngineClose0");  // the block went with the failed move
    api.calls.clear();
    host.recover();
    EXPECT_EQ(api.changes(), (Calls{
        "DeleteIpForwardEntry 203.0.113.5/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
        "DeleteIpForwardEntry 198.51.100.7/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
        "run C:\\windows\\system32\\netsh.exe | netsh interface ip set dns name=\"Tarnwick VPN\" source=dhcp",
    }));
    api.calls.clear();
    host.recover();
    EXPECT_EQ(api.changes(), Calls{});
}

// A run that dies in default-route mode leaves its journal; the next start gives the host its
// default route and DNS back before it does anything else, and obeys nothing that names what
// this program never changes.
TEST_F(WindowsHostTest, TheNextStartUndoesWhatARunThatDiedLeft) {
    api.registry[std::string(NETWORK_KEY) + "\\" + ETH + "\\Connection"] = {{"Name", "Ethernet"}};
    {
        auto dead = std::make_unique<WindowsHost>(api, state_dir);
        auto st = std::make_unique<TunnelServiceState>();
        ASSERT_EQ(open_adapter(*st, *dead), 0);
        apply_login_config(*st);
        st->default_route = 1;
        ASSERT_EQ(configure_waiting(*st, *dead), HOST_CONFIG_DONE);
        int64_t pass = 0;
        maintain_routes(*st, *dead, pass, 1000);
        ASSERT_EQ(st->default_replaced, 1);
    }  // gone without a restore; its filters went with it (the session ends with the process)
    ASSERT_TRUE(journal_left());
    // Somebody plants a journal asking for the LAN adapter's DNS: not this program's adapter.
    const std::string planted = state_dir + "\\host-journal.4";
    {
        HANDLE f = CreateFileA(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        std::string text = journal_header(WINDOWS_JOURNAL_SCOPE) + "dns-link\t2\t" + ETH + "\n";
        DWORD n = 0;
        WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
        CloseHandle(f);
    }

    api.calls.clear();
    ASSERT_EQ(open_adapter(s, host), 0);
    EXPECT_EQ(api.changes(), (Calls{
        "DeleteIpForwardEntry 203.0.113.5/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
        "DeleteIpForwardEntry 198.51.100.7/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
        "CreateIpForwardEntry 0.0.0.0/0.0.0.0 via 192.168.0.1 if 2 type 4 proto 3 metric 35",
        "run C:\\windows\\system32\\netsh.exe | netsh interface ip set dns name=\"Tarnwick VPN\" source=dhcp",
    }));
    EXPECT_FALSE(journal_left());
    EXPECT_EQ(GetFileAttributesA(planted.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesA((planted + ".refused").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The pinned host routes follow the host's own default route (its interface and next hop),
// never the adapter, even when the gateway's LAN overlaps the host's; a default route directly
// on its link (a dial-up connection) gives pins on that link.
TEST_F(WindowsHostTest, PinsFollowTheDefaultRoutesOwnInterfaceAndNextHop) {
    struct Case {
        const char* what;
        bool on_link_default;
        const char* lan;
        Calls pins;
    } cases[] = {
        {"overlapping LANs", false, "192.168.0.1",
         {"CreateIpForwardEntry 203.0.113.5/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25",
          "CreateIpForwardEntry 198.51.100.7/255.255.255.255 via 192.168.0.1 if 2 type 4 proto 3 metric 25"}},
        {"a default route on its link", true, "192.168.1.1",
         {"CreateIpForwardEntry 203.0.113.5/255.255.255.255 via 100.64.0.7 if 3 type 3 proto 3 metric 45",
          "CreateIpForwardEntry 198.51.100.7/255.255.255.255 via 100.64.0.7 if 3 type 3 proto 3 metric 45"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(api);
        rig.api.adapters.insert(rig.api.adapters.begin() + 1, {PPP, PPP_INDEX, "100.64.0.7"});
        if (c.on_link_default) {
            rig.api.table.erase(rig.api.table.begin());  // the Ethernet adapter's default route
            rig.api.add_route("0.0.0.0", "0.0.0.0", "100.64.0.7", PPP_INDEX, 20, MIB_IPROUTE_TYPE_DIRECT);
        }
        rig.open(true);
        copy_text(rig.s->gateway_lan_ip, c.lan);
        rig.connect();
        EXPECT_EQ(rig.s->default_replaced, 1);
        Calls pins;
        for (const std::string& call : rig.api.starting("CreateIpForwardEntry")) {
            if (call.find("/255.255.255.255") != std::string::npos) pins.push_back(call);
        }
        EXPECT_EQ(pins, c.pins);
        EXPECT_EQ(rig.api.starting("GetBestInterface"), Calls{});  // never left to the routing table
    }
}

// A /32 tunnel address gets a route to its gateway on the adapter; routes on the adapter never
// take a metric below the adapter's own, which the host would refuse.
TEST_F(WindowsHostTest, SlashThirtyTwoTunnelGetsADeviceRouteToItsGateway) {
    for (ULONG adapter_metric : {35ul, 70ul}) {
        SCOPED_TRACE(adapter_metric);
        Rig rig(api);
        rig.api.interface_metrics[TAP_A_INDEX] = adapter_metric;
        rig.open(false);
        copy_text(rig.s->local_mask, "255.255.255.255");
        rig.connect();
        const std::string metric = std::to_string(std::max<ULONG>(adapter_metric, TUNNEL_DEVICE_ROUTE_METRIC));
        EXPECT_EQ(rig.api.starting("CreateIpForwardEntry"), (Calls{
            "CreateIpForwardEntry 10.8.0.1/255.255.255.255 via 10.8.0.2 if 7 type 3 proto 3 metric " + metric,
            "CreateIpForwardEntry 192.168.1.0/255.255.255.0 via 10.8.0.1 if 7 type 3 proto 3 metric " + metric,
        }));
    }
}

// What the gateway-settings policy knows of the host: every IPv4 address of every interface.
TEST_F(WindowsHostTest, TheHostsOwnAddressesAreKnownToTheGatewaySettingsPolicy) {
    open();
    std::vector<HostAddress> own;
    ASSERT_EQ(host.address_list(own), 0);
    std::vector<std::string> seen;
    for (const HostAddress& a : own) seen.push_back(std::string(a.ip) + " if " + std::to_string(a.if_index));
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1 if 1", "192.168.0.50 if 2"}));
    EXPECT_EQ(check_gateway_config(s, host), 0);
    copy_text(s.local_ip, "192.168.0.50");
    copy_text(s.local_mask, "255.255.255.255");
    EXPECT_EQ(check_gateway_config(s, host), -1);
}

// Where a change outside the adapter cannot be made safe (its journal refused, the IPv6 block
// refused by the filter engine), the host keeps its own default route and, for the journal, its
// DNS server: the session fails rather than leave the host in a state a crash cannot undo.
TEST_F(WindowsHostTest, WhatCannotBeMadeSafeIsNotDone) {
    {
        SCOPED_TRACE("a state directory everyone may change");
        Rig rig(api);
        const std::string open_dir = rig.dir.file("open");
        ASSERT_TRUE(CreateDirectoryA(open_dir.c_str(), nullptr));
        ASSERT_TRUE(win_set_access(open_dir, L"D:P(A;OICI;FA;;;WD)"));
        rig.open(true, open_dir);
        EXPECT_EQ(configure_waiting(*rig.s, *rig.host), HOST_CONFIG_FAILED);
        EXPECT_EQ(rig.api.starting("run"), (Calls{
            "run C:\\windows\\system32\\netsh.exe | netsh interface ip set subinterface \"Tarnwick VPN\" mtu=1400 store=persistent",
            "run C:\\windows\\system32\\netsh.exe | netsh interface ip set address name=\"Tarnwick VPN\" source=static addr=10.8.0.2 mask=255.255.255.0 gateway=none",
        }));
        // Even were the host configured, the route pass could neither pin nor move anything.
        rig.s->host_configured = HOST_CONFIGURED;
        rig.api.calls.clear();
        maintain_routes(*rig.s, *rig.host, rig.last_pass, 1000);
        for (const std::string& call : rig.api.changes()) EXPECT_NE(call.find(" if 7 "), std::string::npos) << call;
        EXPECT_EQ(rig.s->default_replaced, 0);
    }
    {
        SCOPED_TRACE("the filter engine refuses a filter");
        open();
        s.default_route = 1;
        ASSERT_EQ(configure(), HOST_CONFIG_DONE);
        api.filter_refused = 5;
        api.calls.clear();
        maintain_routes(s, host, last_pass, 1000);
        EXPECT_EQ(s.default_replaced, 0);
        EXPECT_EQ(s.ipv6_blocked, 0);
        Calls wfp = api.starting("Fwpm");
        ASSERT_FALSE(wfp.empty());
        EXPECT_EQ(wfp.back(), "FwpmEngineClose0");  // closing the session takes its filters away
        EXPECT_EQ(api.starting("CreateIpForwardEntry 0.0.0.0"), Calls{});
        EXPECT_EQ(api.starting("DeleteIpForwardEntry"), Calls{});
        // The next pass tries again, and this time the move goes through.
        api.filter_refused = -1;
        maintain_routes(s, host, last_pass, 1005);
        EXPECT_EQ(s.default_replaced, 1);
        EXPECT_EQ(s.ipv6_blocked, 1);
    }
}

TEST_F(WindowsHostTest, ConnectionNamesAreQuotedAndOnesThatCannotBeAreRefused) {
    struct Case {
        const char* name;
        int result;
        Calls runs;
    } cases[] = {
        {"LAN connection 2", 0,
         {"run C:\\windows\\system32\\netsh.exe | netsh interface ip set subinterface \"LAN connection 2\" mtu=1400 store=persistent"}},
        {"evil\" & del", -1, {}},
        {"", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.adapters = {{TAP_A, TAP_A_INDEX, "0.0.0.0"}};
        r.openable = {tap_path(TAP_A)};
        r.registry[std::string(NETWORK_KEY) + "\\" + TAP_A + "\\Connection"] = {{"Name", c.name}};
        WinTempDir d;
        WindowsHost h(r, d.file("state"));
        HostAdapterInfo info{};
        ASSERT_EQ(h.adapter_open(&info), 0);
        EXPECT_EQ(h.set_mtu(TAP_A_INDEX, 1400), c.result);
        EXPECT_EQ(h.set_mtu(ETH_INDEX, 1400), -1);  // only the adapter is ever named
        EXPECT_EQ(r.starting("run"), c.runs);
    }
}

// Transfers on a message-mode named pipe: one message per read and per write, like the driver's
// one frame; a close ends a read that waits, and the read returns only once its transfer ended.
TEST_F(WindowsHostTest, FramesPassOneTransferEachAndCloseEndsAWaitingRead) {
    api.pipe_name = "\\\\.\\pipe\\tarnwick-host-test-" + std::to_string(GetCurrentProcessId());
    api.pipe_for = tap_path(TAP_A);
    HANDLE server = CreateNamedPipeA(api.pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    open();
    ConnectNamedPipe(server, nullptr);  // the client is connected already (ERROR_PIPE_CONNECTED)

    std::vector<uint8_t> frame(60);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(server, frame.data(), 60, &n, nullptr));
    ASSERT_TRUE(WriteFile(server, frame.data(), 42, &n, nullptr));
    uint8_t buffer[1600];
    EXPECT_EQ(adapter_read(s, buffer, sizeof buffer), 60);
    EXPECT_EQ(0, memcmp(buffer, frame.data(), 60));
    EXPECT_EQ(adapter_read(s, buffer, sizeof buffer), 42);

    EXPECT_EQ(adapter_write(s, frame.data(), 60), 60);
    uint8_t got[100];
    ASSERT_TRUE(ReadFile(server, got, sizeof got, &n, nullptr));
    EXPECT_EQ(n, 60u);
    EXPECT_EQ(0, memcmp(got, frame.data(), 60));

    int waits_before = 0;
    {
        std::lock_guard<std::mutex> g(api.wait_lock);
        waits_before = api.waits_started;
    }
    auto reader = std::async(std::launch::async, [&] { return adapter_read(s, buffer, sizeof buffer); });
    {
        std::unique_lock<std::mutex> g(api.wait_lock);
        ASSERT_TRUE(api.wait_started.wait_for(g, std::chrono::seconds(20), [&] { return api.waits_started > waits_before; }));
    }
    close_adapter(s);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(adapter_read(s, buffer, sizeof buffer), -1);  // closed
    CloseHandle(server);
}

}  // namespace

namespace {

std::vector<std::pair<int32_t, uint32_t>> take_events(HostInterface& host, int capacity = HOST_NETWORK_EVENTS_MAX) {
    std::vector<std::pair<int32_t, uint32_t>> out;
    std::vector<HostNetworkEvent> events(static_cast<size_t>(capacity));
    for (int n; (n = host.network_events(events.data(), capacity)) > 0;) {
        for (int i = 0; i < n; ++i) out.emplace_back(events[static_cast<size_t>(i)].kind, events[static_cast<size_t>(i)].if_index);
    }
    return out;
}

// The system's three IPv4 notifications feed network_events, each with its interface; a flood
// beyond what is kept ends in one overflow; stopping cancels all three. GetBestRoute2 answers
// the route lookups.
TEST_F(WindowsHostTest, NetworkChangesComeFromTheSystemsNotifications) {
    ASSERT_EQ(host.network_watch(1), 0);
    EXPECT_EQ(api.starting("Notify"), (Calls{"NotifyRouteChange2", "NotifyIpInterfaceChange",
                                             "NotifyUnicastIpAddressChange"}));
    ASSERT_NE(api.route_callback, nullptr);
    MIB_IPFORWARD_ROW2 route{};
    route.InterfaceIndex = ETH_INDEX;
    MIB_IPINTERFACE_ROW link{};
    link.InterfaceIndex = PPP_INDEX;
    MIB_UNICASTIPADDRESS_ROW address{};
    address.InterfaceIndex = TAP_A_INDEX;
    api.route_callback(api.notify_context, &route, MibDeleteInstance);
    api.interface_callback(api.notify_context, &link, MibParameterNotification);
    api.address_callback(api.notify_context, &address, MibAddInstance);
    api.route_callback(api.notify_context, nullptr, MibInitialNotification);
    using Events = std::vector<std::pair<int32_t, uint32_t>>;
    EXPECT_EQ(take_events(host), (Events{{HOST_NET_ROUTE, ETH_INDEX}, {HOST_NET_LINK, PPP_INDEX},
                                         {HOST_NET_ADDRESS, TAP_A_INDEX}, {HOST_NET_ROUTE, 0}}));
    EXPECT_TRUE(take_events(host).empty());

    for (int i = 0; i < 300; ++i) api.route_callback(api.notify_context, &route, MibAddInstance);
    Events flood = take_events(host, 7);
    ASSERT_FALSE(flood.empty());
    EXPECT_EQ(flood.back(), (std::pair<int32_t, uint32_t>{HOST_NET_OVERFLOW, 0}));
    EXPECT_LE(flood.size(), 257u);

    HostPath path{};
    api.best_routes[ip("203.0.113.5")] = {ETH_INDEX, ip("192.168.0.1"), ip("192.168.0.50")};
    api.best_routes[ip("192.168.0.7")] = {ETH_INDEX, 0, ip("192.168.0.50")};
    ASSERT_EQ(host.route_lookup("203.0.113.5", &path), 0);
    EXPECT_EQ(path.if_index, ETH_INDEX);
    EXPECT_STREQ(path.gateway, "192.168.0.1");
    EXPECT_STREQ(path.source, "192.168.0.50");
    ASSERT_EQ(host.route_lookup("192.168.0.7", &path), 0);
    EXPECT_STREQ(path.gateway, "0.0.0.0");
    api.table.clear();
    EXPECT_EQ(host.route_lookup("198.51.100.9", &path), -1) << "unreachable";
    EXPECT_EQ(host.route_lookup("not an address", &path), -1);

    api.route_callback(api.notify_context, &route, MibAddInstance);
    ASSERT_EQ(host.network_watch(0), 0);
    EXPECT_EQ(api.starting("CancelMibChangeNotify2"),
              (Calls{"CancelMibChangeNotify2 101", "CancelMibChangeNotify2 102", "CancelMibChangeNotify2 103"}));
    EXPECT_TRUE(take_events(host).empty()) << "what came before the stop is dropped";
}

// A notification the system refuses: the watch reports failure and gives back the ones made.
TEST_F(WindowsHostTest, AWatchThatCannotStartCancelsWhatItMade) {
    api.address_notify_error = ERROR_NOT_SUPPORTED;
    EXPECT_EQ(host.network_watch(1), -1);
    EXPECT_EQ(api.starting("CancelMibChangeNotify2"), (Calls{"CancelMibChangeNotify2 101", "CancelMibChangeNotify2 102"}));
}

}  // namespace
