#include "tunnel/host/windows/windows_host.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <shlobj.h>

#include "base/log.h"
#include "base/runtime.h"
#include "p2p/net.h"
#include "platform/environment.h"
#include "tunnel/host/windows/ipv6_block.h"

namespace {

// The TAP-Windows driver's control codes: device type FILE_DEVICE_UNKNOWN (0x22), buffered,
// any access, function number shifted left by 2.
constexpr DWORD tap_control_code(DWORD function) { return (0x22u << 16) | (function << 2); }
constexpr DWORD TAP_GET_MAC = tap_control_code(1);           // 0x220004: 6 bytes out
constexpr DWORD TAP_SET_MEDIA_STATUS = tap_control_code(6);  // 0x220018: int32 in
static_assert(TAP_GET_MAC == 0x220004 && TAP_SET_MEDIA_STATUS == 0x220018);

// Network adapters' class key (driver properties: ComponentId, NetCfgInstanceId) and their
// connections' key (Connection\Name).
constexpr const char* ADAPTER_CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* NETWORK_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* TAP_COMPONENT_ID = "tap0901";

// The adapter list is first read into room for one adapter, then once more at the size the
// host asks for.
constexpr ULONG ADAPTER_LIST_FIRST_TRY = 648;
constexpr ULONG TABLE_SIZE_MAX = 16u << 20;  // a larger answer is taken for a fault
constexpr int COMMAND_LINE_MAX = 1024;
constexpr DWORD NETSH_WAIT_MS = 60000;
// The driver installer may wait for the user to accept the driver.
constexpr DWORD DRIVER_INSTALL_WAIT_MS = 10 * 60 * 1000;

// Routes: network management as their origin; metrics 2 to 5 unused.
constexpr DWORD ROUTE_PROTOCOL = MIB_IPPROTO_NETMGMT;
constexpr DWORD NO_METRIC = 0xFFFFFFFFu;

bool parse_ip(const char* text, DWORD* out) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

std::string ip_text(DWORD address) {
    char text[16];
    ipv4_to_text(address, text, sizeof text);
    return text;
}

bool same_text_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An adapter name as the adapter list gives it: a GUID in braces. Anything else is not used
// to build a device path.
bool is_guid_text(const std::string& name) {
    if (name.size() != 38 || name.front() != '{' || name.back() != '}') return false;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        char c = name[i];
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A connection name that can stand between the double quotes of a netsh command line.
bool quotable(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// Formats a command line into out[COMMAND_LINE_MAX]; false when it does not fit.
bool format_line(char* out, const char* format, ...) LOG_FORMAT(2, 3);
bool format_line(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, COMMAND_LINE_MAX, format, args);
    va_end(args);
    return n > 0 && n < COMMAND_LINE_MAX;
}

// Reads an IP Helper table of rows after a count (dwNumEntries, then `table`) into `buffer`:
// `call` (table, size) first asks for the size; the table may grow between two calls, so a few
// more tries follow at the size asked for. False unless the count fits the bytes written.
template <typename Table, typename Row, typename Call>
bool read_ip_table(std::vector<uint8_t>* buffer, Call call) {
    ULONG size = 0;
    DWORD r = call(nullptr, &size);
    for (int attempt = 0; attempt < 3 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        if (size < sizeof(Table) || size > TABLE_SIZE_MAX) return false;
        buffer->assign(size, 0);
        r = call(reinterpret_cast<Table*>(buffer->data()), &size);
    }
    if (r != NO_ERROR || buffer->size() < sizeof(DWORD)) return false;
    auto* t = reinterpret_cast<const Table*>(buffer->data());
    return t->dwNumEntries <= (buffer->size() - offsetof(Table, table)) / sizeof(Row);
}

// The prefix length of a contiguous mask (network order), or -1.
int prefix_of_mask(DWORD mask) {
    uint32_t m = ntohl(mask);
    int prefix = 0;
    while (prefix < 32 && (m & (0x80000000u >> prefix))) ++prefix;
    return (prefix == 32 ? 0u : m << prefix) == 0 ? prefix : -1;
}

DWORD mask_of_prefix(int prefix) {
    return htonl(prefix <= 0 ? 0u : 0xFFFFFFFFu << (32 - prefix));
}

MIB_IPFORWARDROW route_row(DWORD dest, DWORD mask, DWORD next_hop, DWORD index, DWORD type,
                           DWORD metric) {
    MIB_IPFORWARDROW row{};
    row.dwForwardDest = dest;
    row.dwForwardMask = mask;
    row.dwForwardPolicy = 0;
    row.dwForwardNextHop = next_hop;
    row.dwForwardIfIndex = index;
    row.dwForwardType = type;
    row.dwForwardProto = ROUTE_PROTOCOL;
    row.dwForwardAge = 0;
    row.dwForwardNextHopAS = 0;
    row.dwForwardMetric1 = metric;
    row.dwForwardMetric2 = NO_METRIC;
    row.dwForwardMetric3 = NO_METRIC;
    row.dwForwardMetric4 = NO_METRIC;
    row.dwForwardMetric5 = NO_METRIC;
    return row;
}

// The row that makes a journaled route again on interface `index` (its GUID's now): through
// its gateway, or on the link with the interface's own address as next hop.
MIB_IPFORWARDROW route_again(const JournalRoute& j, DWORD index) {
    return route_row(j.dst, mask_of_prefix(j.prefix), j.gateway ? j.gateway : j.source, index,
                     j.gateway ? MIB_IPROUTE_TYPE_INDIRECT : MIB_IPROUTE_TYPE_DIRECT, j.metric);
}

// A forward-table row as the host logic sees it. A route reached directly on its interface
// shows the interface's address as next hop.
HostRoute host_route(const MIB_IPFORWARDROW& r) {
    HostRoute row{};
    ipv4_to_text(r.dwForwardDest, row.dest, sizeof row.dest);
    ipv4_to_text(r.dwForwardMask, row.mask, sizeof row.mask);
    ipv4_to_text(r.dwForwardNextHop, row.next_hop, sizeof row.next_hop);
    row.if_index = r.dwForwardIfIndex;
    row.metric = static_cast<int32_t>(r.dwForwardMetric1);
    row.on_link = r.dwForwardType == MIB_IPROUTE_TYPE_DIRECT ? 1 : 0;
    return row;
}

// The NetCfgInstanceId of every adapter whose driver is TAP-Windows, from the class key.
std::vector<std::string> tap_adapters(WinApi& api) {
    std::vector<std::string> subkeys, found;
    if (!api.reg_subkeys(ADAPTER_CLASS_KEY, &subkeys)) return found;
    for (const std::string& subkey : subkeys) {
        std::string key = std::string(ADAPTER_CLASS_KEY) + "\\" + subkey;
        char component[256], instance[256];
        if (!api.reg_read_text(key.c_str(), "ComponentId", component, sizeof component)) continue;
        // Installed by devcon as "tap0901", by some installers as "root\tap0901".
        std::string id = component;
        size_t slash = id.rfind('\\');
        if (!same_text_ignoring_case(slash == std::string::npos ? id : id.substr(slash + 1),
                                     TAP_COMPONENT_ID)) {
            continue;
        }
        if (api.reg_read_text(key.c_str(), "NetCfgInstanceId", instance, sizeof instance))
            found.emplace_back(instance);
    }
    return found;
}

}  // namespace

std::string windows_state_dir() {
    const char* dir = os_getenv_trusted("TARNWICK_STATE_DIR");
    if (dir && *dir) return dir;
    wchar_t* folder = nullptr;
    std::string path;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK) {
        path = windows_utf8_path(folder);
    }
    CoTaskMemFree(folder);
    // Without it, a path that refuses itself: nothing is journaled, nothing is written.
    return path.empty() ? std::string() : path + "\\Tarnwick";
}

WindowsHost::WindowsHost(WinApi& api, std::string state_dir)
    : api_(api), journal_(std::move(state_dir)) {}

WindowsHost::~WindowsHost() {
    network_watch(0);
    adapter_close();
    ipv6_block_close(api_, ipv6_block_);
}

// ---------------------------------------------------------------- adapter

bool WindowsHost::read_adapter_list(std::vector<uint8_t>* list) {
    ULONG size = ADAPTER_LIST_FIRST_TRY;
    list->assign(size, 0);
    if (api_.get_adapters_info(reinterpret_cast<IP_ADAPTER_INFO*>(list->data()), &size) == NO_ERROR)
        return true;
    if (size < sizeof(IP_ADAPTER_INFO) || size > TABLE_SIZE_MAX) return false;
    list->assign(size, 0);
    return api_.get_adapters_info(reinterpret_cast<IP_ADAPTER_INFO*>(list->data()), &size) == NO_ERROR;
}

int WindowsHost::adapter_open(HostAdapterInfo* out) {
    {
        std::shared_lock<std::shared_mutex> g(handle_lock_);
        if (adapter_ != INVALID_HANDLE_VALUE) return -1;  // one adapter per host object
    }
    std::vector<std::string> taps = tap_adapters(api_);
    std::vector<uint8_t> list;
    if (!read_adapter_list(&list)) return -1;
    for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(list.data()); a; a = a->Next) {
        std::string name(a->AdapterName, strnlen(a->AdapterName, sizeof a->AdapterName));
        if (!is_guid_text(name)) continue;
        // The class key names the TAP adapters; when it cannot be read, every adapter's
        // device path is tried (only a TAP adapter has one).
        if (!taps.empty() && std::none_of(taps.begin(), taps.end(), [&](const std::string& t) {
                return same_text_ignoring_case(t, name);
            })) {
            continue;
        }
        std::string path = "\\\\.\\Global\\" + name + ".tap";
        HANDLE device = api_.create_file(path.c_str());
        if (device == INVALID_HANDLE_VALUE) continue;  // another program has it, or no TAP

        char connection[256] = {};
        std::string key = std::string(NETWORK_KEY) + "\\" + name + "\\Connection";
        api_.reg_read_text(key.c_str(), "Name", connection, sizeof connection);

        std::unique_lock<std::shared_mutex> g(handle_lock_);
        read_event_ = api_.create_event();
        write_event_ = api_.create_event();
        control_event_ = api_.create_event();
        stop_event_ = api_.create_event();
        if (!read_event_ || !write_event_ || !control_event_ || !stop_event_) {
            close_events();
            api_.close_handle(device);
            return -1;
        }
        adapter_ = device;
        closing_ = false;
        connection_ = connection;
        adapter_guid_ = name;
        adapter_index_ = a->Index;
        copy_text(out->name, sizeof out->name, name.c_str());
        out->index = a->Index;
        if (!quotable(connection_)) {
            log_write(LogLevel::warning,
                      "adapter %s: its connection name cannot be used with netsh; the adapter "
                      "cannot be configured",
                      name.c_str());
        }
        return 0;
    }
    return -1;
}

int WindowsHost::load_driver() {
    std::string program = api_.program_path();
    size_t slash = program.rfind('\\');
    if (slash == std::string::npos) return 0;
    // The short form keeps blanks out of the command line.
    std::string folder = api_.short_path(program.substr(0, slash));
    std::string devcon = folder + "\\driver\\devcon.exe";
    std::string inf = folder + "\\driver\\OemWin2k.inf";
    // The installer runs with this program's rights: only files that an ordinary user cannot
    // have put there are run.
    for (const std::string& path : {folder + "\\driver", devcon, inf}) {
        if (!api_.owned_by_administrators(path)) {
            log_write(LogLevel::error, "driver installer: %s is missing or not owned by the administrators; not run",
                      path.c_str());
            return 0;
        }
    }
    bool blank = folder.find(' ') != std::string::npos;  // no short names on this volume
    const char* q = blank ? "\"" : "";
    char line[COMMAND_LINE_MAX];
    if (!format_line(line, "%s%s\\driver\\devcon.exe%s install %s%s\\driver\\OemWin2k.inf%s %s", q,
                     folder.c_str(), q, q, folder.c_str(), q, TAP_COMPONENT_ID)) {
        log_write(LogLevel::error, "driver installer: the program's folder is too long");
        return 0;
    }
    log_write(LogLevel::notice, "no TAP adapter opens: installing the driver (%s)", line);
    int status = api_.run_program(devcon, line, DRIVER_INSTALL_WAIT_MS, false);
    if (status != 0) log_write(LogLevel::warning, "driver installer ended with %d", status);
    return 0;
}

void WindowsHost::close_events() {
    for (HANDLE* e : {&read_event_, &write_event_, &control_event_, &stop_event_}) {
        if (*e) api_.close_handle(*e);
        *e = nullptr;
    }
}

void WindowsHost::adapter_close() {
    closing_ = true;
    {
        std::shared_lock<std::shared_mutex> g(handle_lock_);
        if (stop_event_) api_.set_event(stop_event_);  // ends the waits of running transfers
    }
    std::unique_lock<std::shared_mutex> g(handle_lock_);
    if (adapter_ != INVALID_HANDLE_VALUE) api_.close_handle(adapter_);
    adapter_ = INVALID_HANDLE_VALUE;
    close_events();
    connection_.clear();
    adapter_guid_.clear();
    adapter_index_ = 0;
}

std::string WindowsHost::connection_name() const {
    auto& self = const_cast<WindowsHost&>(*this);
    std::shared_lock<std::shared_mutex> g(self.handle_lock_);
    return connection_;
}

int WindowsHost::transfer(Transfer direction, void* buffer, int size) {
    if (size <= 0) return -1;
    bool reading = direction == Transfer::read;
    std::lock_guard<std::mutex> own(reading ? read_lock_ : write_lock_);
    std::shared_lock<std::shared_mutex> g(handle_lock_);
    if (closing_ || adapter_ == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED& overlapped = reading ? read_overlapped_ : write_overlapped_;
    HANDLE event = reading ? read_event_ : write_event_;
    api_.reset_event(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    DWORD done = 0;
    BOOL ok = reading ? api_.read_file(adapter_, buffer, static_cast<DWORD>(size), &done, &overlapped)
                      : api_.write_file(adapter_, buffer, static_cast<DWORD>(size), &done, &overlapped);
    if (ok) return static_cast<int>(done);
    if (api_.last_error() != ERROR_IO_PENDING) return -1;
    HANDLE waits[2] = {event, stop_event_};
    DWORD woke = api_.wait_any(2, waits, INFINITE);
    if (woke != WAIT_OBJECT_0) api_.cancel_io(adapter_, &overlapped);  // closing: take it back
    // Until the transfer has ended for good (a cancelled one too) the driver may still use the
    // caller's buffer: wait for that before returning.
    ok = api_.get_overlapped_result(adapter_, &overlapped, &done, TRUE);
    if (woke != WAIT_OBJECT_0 || !ok) return -1;
    return static_cast<int>(done);
}

int WindowsHost::adapter_read(uint8_t* buffer, int size) { return transfer(Transfer::read, buffer, size); }

int WindowsHost::adapter_write(const uint8_t* buffer, int size) {
    return transfer(Transfer::write, const_cast<uint8_t*>(buffer), size);
}

int WindowsHost::control(DWORD code, void* buffer, DWORD size) {
    std::lock_guard<std::mutex> own(control_lock_);
    std::shared_lock<std::shared_mutex> g(handle_lock_);
    if (closing_ || adapter_ == INVALID_HANDLE_VALUE) return -1;
    api_.reset_event(control_event_);
    control_overlapped_ = OVERLAPPED{};
    control_overlapped_.hEvent = control_event_;
    DWORD returned = 0;
    if (api_.device_io_control(adapter_, code, buffer, size, &returned, &control_overlapped_))
        return static_cast<int>(returned);
    if (api_.last_error() != ERROR_IO_PENDING) return -1;
    if (!api_.get_overlapped_result(adapter_, &control_overlapped_, &returned, TRUE)) return -1;
    return static_cast<int>(returned);
}

int WindowsHost::adapter_get_mac(uint8_t mac[6]) {
    uint8_t answer[6] = {};
    if (control(TAP_GET_MAC, answer, sizeof answer) < static_cast<int>(sizeof answer)) return -1;
    memcpy(mac, answer, sizeof answer);
    return 0;
}

int WindowsHost::adapter_set_media(int32_t connected) {
    int32_t status = connected ? 1 : 0;
    return control(TAP_SET_MEDIA_STATUS, &status, sizeof status) < 0 ? -1 : 0;
}

// ---------------------------------------------------------------- settings (netsh)

bool WindowsHost::netsh_connection(uint32_t index, std::string* name) {
    std::shared_lock<std::shared_mutex> g(handle_lock_);
    if (adapter_ == INVALID_HANDLE_VALUE || index != adapter_index_ || !quotable(connection_))
        return false;
    *name = connection_;
    return true;
}

int WindowsHost::run_netsh(const char* command_line) {
    std::string system = api_.system_directory();
    if (system.empty()) return -1;
    int status = api_.run_program(system + "\\netsh.exe", command_line, NETSH_WAIT_MS, true);
    if (status != 0) log_write(LogLevel::warning, "\"%s\" ended with %d", command_line, status);
    return status == 0 ? 0 : -1;
}

int WindowsHost::set_mtu(uint32_t index, int32_t mtu) {
    std::string name;
    char line[COMMAND_LINE_MAX];
    if (mtu <= 0 || !netsh_connection(index, &name) ||
        !format_line(line, "netsh interface ip set subinterface \"%s\" mtu=%d store=persistent",
                     name.c_str(), mtu)) {
        return -1;
    }
    return run_netsh(line);
}

int WindowsHost::set_address(uint32_t index, const char* ip, const char* mask) {
    std::string name;
    DWORD a = 0, m = 0;
    char line[COMMAND_LINE_MAX];
    if (!parse_ip(ip, &a) || !parse_ip(mask, &m) || !netsh_connection(index, &name) ||
        !format_line(line,
                     "netsh interface ip set address name=\"%s\" source=static addr=%s mask=%s "
                     "gateway=none",
                     name.c_str(), ip_text(a).c_str(), ip_text(m).c_str())) {
        return -1;
    }
    return run_netsh(line);
}

int WindowsHost::first_address(uint32_t index, char out[16]) {
    std::vector<uint8_t> list;
    if (!read_adapter_list(&list)) return 0;
    for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(list.data()); a; a = a->Next) {
        if (a->Index != index) continue;
        const char* text = a->IpAddressList.IpAddress.String;
        size_t n = strnlen(text, sizeof a->IpAddressList.IpAddress.String);
        if (n == 0 || n > 15 || strncmp(text, "0.0.0.0", n) == 0) return 0;
        memcpy(out, text, n);
        out[n] = '\0';
        return 1;
    }
    return 0;
}

bool WindowsHost::read_address_table(std::vector<uint8_t>* table) {
    return read_ip_table<MIB_IPADDRTABLE, MIB_IPADDRROW>(
        table, [&](MIB_IPADDRTABLE* t, ULONG* size) { return api_.get_ip_addr_table(t, size, FALSE); });
}

int WindowsHost::address_list(std::vector<HostAddress>& out) {
    out.clear();
    std::vector<uint8_t> buffer;
    if (!read_address_table(&buffer)) return -1;
    auto* t = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        if (t->table[i].dwAddr == 0) continue;  // an interface without an address
        HostAddress a{};
        ipv4_to_text(t->table[i].dwAddr, a.ip, sizeof a.ip);
        a.if_index = t->table[i].dwIndex;
        out.push_back(a);
    }
    return 0;
}

int WindowsHost::set_dns(uint32_t index, const char* server) {
    std::string name, guid;
    DWORD a = 0;
    char line[COMMAND_LINE_MAX];
    if (!parse_ip(server, &a) || !netsh_connection(index, &name) ||
        !format_line(line, "netsh interface ip set dns name=\"%s\" source=static addr=%s primary",
                     name.c_str(), ip_text(a).c_str())) {
        return -1;
    }
    {
        std::shared_lock<std::shared_mutex> g(handle_lock_);
        guid = adapter_guid_;
    }
    std::lock_guard<std::mutex> g(change_lock_);
    JournalBook& book = journal_.book();
    // Journaled before the change: a half-done change is given back too. Without a durable
    // record the DNS server is not touched.
    if (!book.has_dns_link(static_cast<int>(index))) {
        JournalEntry e;
        e.kind = JOURNAL_DNS_LINK;
        e.index = static_cast<int>(index);
        e.ifname = guid;
        if (!book.change(e)) return -1;
    }
    return run_netsh(line);
}

int WindowsHost::restore_dns(uint32_t index) {
    std::lock_guard<std::mutex> g(change_lock_);
    JournalBook& book = journal_.book();
    if (!book.has_dns_link(static_cast<int>(index))) return 0;  // nothing of ours to give back
    std::string name;
    char line[COMMAND_LINE_MAX];
    if (!netsh_connection(index, &name) ||
        !format_line(line, "netsh interface ip set dns name=\"%s\" source=dhcp", name.c_str())) {
        return -1;
    }
    if (run_netsh(line) != 0) return -1;
    JournalEntry e;
    e.kind = JOURNAL_DNS_LINK_BACK;
    e.index = static_cast<int>(index);
    book.undone(e);
    return 0;
}

// ---------------------------------------------------------------- forward table (IP Helper)

bool WindowsHost::read_forward_table(std::vector<uint8_t>* table) {
    return read_ip_table<MIB_IPFORWARDTABLE, MIB_IPFORWARDROW>(
        table, [&](MIB_IPFORWARDTABLE* t, ULONG* size) {
            return api_.get_ip_forward_table(t, size, TRUE);
        });
}

int WindowsHost::route_list(std::vector<HostRoute>& rows) {
    std::vector<uint8_t> buffer;
    if (!read_forward_table(&buffer)) return -1;
    auto* t = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    rows.clear();
    for (DWORD i = 0; i < t->dwNumEntries; ++i) rows.push_back(host_route(t->table[i]));
    return 0;
}

bool WindowsHost::find_row(const HostRoute& row, MIB_IPFORWARDROW* out) {
    DWORD dest = 0, mask = 0, next_hop = 0;
    if (!parse_ip(row.dest, &dest) || !parse_ip(row.mask, &mask) || !parse_ip(row.next_hop, &next_hop))
        return false;
    std::vector<uint8_t> buffer;
    if (!read_forward_table(&buffer)) return false;
    auto* t = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& r = t->table[i];
        if (r.dwForwardDest == dest && r.dwForwardMask == mask && r.dwForwardNextHop == next_hop &&
            r.dwForwardIfIndex == row.if_index &&
            static_cast<int32_t>(r.dwForwardMetric1) == row.metric) {
            *out = r;
            return true;
        }
    }
    return false;
}

int WindowsHost::route_create(const HostRoute& row) {
    DWORD dest = 0, mask = 0, next_hop = 0;
    if (!parse_ip(row.dest, &dest) || !parse_ip(row.mask, &mask) || !parse_ip(row.next_hop, &next_hop))
        return -1;
    if ((dest & ~mask) != 0 || row.if_index == 0 || row.metric < 0) return -1;
    // A route's metric here includes its interface's, and the host refuses one below it.
    DWORD metric = static_cast<DWORD>(row.metric);
    ULONG floor = 0;
    if (api_.get_interface_metric(row.if_index, &floor) == NO_ERROR && metric < floor) {
        metric = floor;
    }
    MIB_IPFORWARDROW r = route_row(dest, mask, next_hop, row.if_index, MIB_IPROUTE_TYPE_DIRECT,
                                   metric);
    DWORD result = api_.create_ip_forward_entry(&r);
    if (result != NO_ERROR) {
        log_write(LogLevel::warning, "route %s/%s via %s: not created (%lu)", row.dest, row.mask,
                  row.next_hop, static_cast<unsigned long>(result));
        return -1;
    }
    return 0;
}

int WindowsHost::route_delete(const HostRoute& row) {
    std::lock_guard<std::mutex> g(change_lock_);
    MIB_IPFORWARDROW r{};
    if (!find_row(row, &r)) return -1;
    JournalBook& book = journal_.book();
    bool outside = r.dwForwardIfIndex != adapter_index_.load();
    JournalRoute j;
    bool known = outside && interface_guid(r.dwForwardIfIndex, &j.ifname) &&
                 journal_route(r, j.ifname, &j);
    if (outside && r.dwForwardDest == 0 && r.dwForwardMask == 0) {
        // The host's own default route: journaled whole before it goes, so that it can be made
        // again as it was, and kept when the journal cannot say so.
        JournalEntry e;
        e.kind = JOURNAL_ROUTE_DELETED;
        e.route = j;
        if (!known || !book.change(e)) return -1;
    }
    if (api_.delete_ip_forward_entry(&r) != NO_ERROR) return -1;
    // A pinned route of ours that is gone needs no undoing any more.
    JournalRoute pinned = j;
    pinned.source = 0;
    if (known && book.has_added(pinned)) {
        JournalEntry e;
        e.kind = JOURNAL_ROUTE_GONE;
        e.route = pinned;
        book.undone(e);
    }
    return 0;
}

int WindowsHost::route_add_via(const char* dest, const char* mask, const char* gateway,
                               uint32_t index) {
    DWORD d = 0, m = 0, via = 0;
    if (!parse_ip(dest, &d) || !parse_ip(mask, &m) || !parse_ip(gateway, &via)) return -1;
    if ((d & ~m) != 0 || prefix_of_mask(m) < 0) return -1;
    bool is_default = d == 0 && m == 0;
    std::lock_guard<std::mutex> g(change_lock_);
    JournalBook& book = journal_.book();
    if (index == 0 && is_default) {
        // The host's default route given back: the one deleted through this gateway, on its
        // own interface and with its own metric, rather than a bare copy. It is the host's own
        // again, so nothing about it is journaled.
        for (const JournalRoute& j : book.deleted_routes()) {
            if ((j.gateway ? j.gateway : j.source) != via) continue;
            uint32_t at = interface_index(j.ifname);
            if (at == 0) continue;
            MIB_IPFORWARDROW again = route_again(j, at);
            DWORD r = api_.create_ip_forward_entry(&again);
            return r == NO_ERROR || r == ERROR_OBJECT_ALREADY_EXISTS ? 0 : -1;
        }
    }
    // A gateway that is one of the interface's own addresses (how route_list shows a route
    // without gateway) means "directly on that interface".
    DWORD out_index = 0;
    bool on_link = false;
    std::vector<uint8_t> addresses;
    if (!read_address_table(&addresses)) return -1;
    auto* t = reinterpret_cast<const MIB_IPADDRTABLE*>(addresses.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        if (via != 0 && t->table[i].dwAddr == via && (index == 0 || t->table[i].dwIndex == index)) {
            out_index = t->table[i].dwIndex;
            on_link = true;
            break;
        }
    }
    if (out_index == 0 && index != 0) {
        out_index = index;
        on_link = via == 0;
    } else if (out_index == 0 && api_.get_best_interface(via, &out_index) != NO_ERROR) {
        return -1;
    }
    // A route's metric on this host is at least its interface's; the interface's own is what
    // the route command gives a route without a metric of its own.
    ULONG metric = 0;
    if (api_.get_interface_metric(out_index, &metric) != NO_ERROR) return -1;
    MIB_IPFORWARDROW row = route_row(d, m, via, out_index,
                                     on_link ? MIB_IPROUTE_TYPE_DIRECT : MIB_IPROUTE_TYPE_INDIRECT,
                                     metric);
    // Routes outside the adapter outlive it: journaled first, and not made at all when the
    // journal cannot take them. (A default route given back that this run never deleted is the
    // host's own from now on.)
    bool outside = out_index != adapter_index_.load() && !(index == 0 && is_default);
    JournalEntry e;
    e.kind = JOURNAL_ROUTE_ADDED;
    bool journaled = false;
    if (outside) {
        if (!interface_guid(out_index, &e.route.ifname) ||
            !journal_route(row, e.route.ifname, &e.route)) {
            return -1;
        }
        e.route.source = 0;  // a route of ours on the link is told by its type alone
        journaled = book.has_added(e.route);  // made earlier in this run
        if (!journaled && !book.change(e)) return -1;
    }
    DWORD r = api_.create_ip_forward_entry(&row);
    if (r == NO_ERROR) return 0;
    if (outside && !journaled) {
        // Not made (or there already, made by someone else): nothing of ours to take away.
        e.kind = JOURNAL_ROUTE_GONE;
        book.undone(e);
    }
    if (r == ERROR_OBJECT_ALREADY_EXISTS) return 0;
    log_write(LogLevel::warning, "route %s/%s via %s: not created (%lu)", dest, mask, gateway,
              static_cast<unsigned long>(r));
    return -1;
}

int WindowsHost::set_ipv6_blocked(int blocked) {
    std::lock_guard<std::mutex> g(change_lock_);
    if (!blocked) {
        ipv6_block_close(api_, ipv6_block_);
        ipv6_block_ = nullptr;
        return 0;
    }
    if (!ipv6_block_) ipv6_block_ = ipv6_block_open(api_);
    return ipv6_block_ ? 0 : -1;
}

// ---------------------------------------------------------------- crash safety

bool WindowsHost::interface_guid(uint32_t index, std::string* guid) {
    std::vector<uint8_t> list;
    if (!read_adapter_list(&list)) return false;
    for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(list.data()); a; a = a->Next) {
        std::string name(a->AdapterName, strnlen(a->AdapterName, sizeof a->AdapterName));
        if (a->Index == index && is_guid_text(name)) {
            *guid = name;
            return true;
        }
    }
    return false;
}

uint32_t WindowsHost::interface_index(const std::string& guid) {
    std::vector<uint8_t> list;
    if (!read_adapter_list(&list)) return 0;
    for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(list.data()); a; a = a->Next) {
        std::string name(a->AdapterName, strnlen(a->AdapterName, sizeof a->AdapterName));
        if (same_text_ignoring_case(name, guid)) return a->Index;
    }
    return 0;
}

bool WindowsHost::journal_route(const MIB_IPFORWARDROW& row, const std::string& guid,
                                JournalRoute* out) {
    int prefix = prefix_of_mask(row.dwForwardMask);
    if (prefix < 0 || guid.empty()) return false;
    bool direct = row.dwForwardType == MIB_IPROUTE_TYPE_DIRECT;
    out->dst = row.dwForwardDest;
    out->prefix = prefix;
    // A route on the link shows the interface's own address as its next hop: kept as its
    // source, as a route without gateway records it.
    out->gateway = direct ? 0 : row.dwForwardNextHop;
    out->source = direct ? row.dwForwardNextHop : 0;
    out->ifname = guid;
    out->metric = row.dwForwardMetric1;
    out->origin = ROUTE_PROTOCOL;  // how it is made again, whoever made it first
    out->scope = 0;
    out->type = 0;
    out->flags = 0;
    return true;
}

JournalRules WindowsHost::journal_rules() {
    JournalRules rules;
    rules.adapters = tap_adapters(api_);
    {
        std::shared_lock<std::shared_mutex> g(handle_lock_);
        if (!adapter_guid_.empty()) rules.adapters.push_back(adapter_guid_);
    }
    rules.ifname_max = JOURNAL_NAME_MAX;
    rules.own_origin = ROUTE_PROTOCOL;
    return rules;
}

void WindowsHost::replay(const std::vector<JournalEntry>& entries) {
    JournalReplay plan = journal_replay(entries);
    std::vector<uint8_t> buffer;
    bool have_table = read_forward_table(&buffer);
    auto* t = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    auto matches = [&](const MIB_IPFORWARDROW& r, const JournalRoute& j, uint32_t at) {
        return r.dwForwardDest == j.dst && r.dwForwardMask == mask_of_prefix(j.prefix) &&
               r.dwForwardIfIndex == at && r.dwForwardMetric1 == j.metric &&
               (j.gateway ? r.dwForwardNextHop == j.gateway
                          : r.dwForwardType == MIB_IPROUTE_TYPE_DIRECT);
    };
    // Routes pinned outside the adapter go first, then the host's own default routes come
    // back, then the DNS.
    for (const JournalRoute& j : plan.delete_routes) {
        uint32_t at = interface_index(j.ifname);
        for (DWORD i = 0; have_table && at != 0 && i < t->dwNumEntries; ++i) {
            MIB_IPFORWARDROW r = t->table[i];
            if (matches(r, j, at)) api_.delete_ip_forward_entry(&r);
        }
    }
    for (const JournalRoute& j : plan.create_routes) {
        uint32_t at = interface_index(j.ifname);
        if (at == 0) continue;
        bool there = false;
        for (DWORD i = 0; have_table && i < t->dwNumEntries && !there; ++i) {
            there = matches(t->table[i], j, at);
        }
        if (there) continue;  // given back already
        MIB_IPFORWARDROW again = route_again(j, at);
        api_.create_ip_forward_entry(&again);
    }
    for (const auto& [index, guid] : plan.links) {
        (void)index;  // indexes do not survive a reboot: the adapter is found by its GUID
        char connection[256] = {};
        std::string key = std::string(NETWORK_KEY) + "\\" + guid + "\\Connection";
        char line[COMMAND_LINE_MAX];
        if (interface_index(guid) != 0 &&
            api_.reg_read_text(key.c_str(), "Name", connection, sizeof connection) &&
            quotable(connection) &&
            format_line(line, "netsh interface ip set dns name=\"%s\" source=dhcp", connection)) {
            run_netsh(line);
        }
    }
    // The IPv6 block ends with the process that made it: nothing of it is left to lift.
}

// ---------------------------------------------------------------- network changes

namespace {

void WINAPI route_changed(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsHost*>(context)->network_changed(HOST_NET_ROUTE,
                                                        row != nullptr ? row->InterfaceIndex : 0);
}

void WINAPI interface_changed(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsHost*>(context)->network_changed(HOST_NET_LINK,
                                                        row != nullptr ? row->InterfaceIndex : 0);
}

void WINAPI address_changed(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsHost*>(context)->network_changed(HOST_NET_ADDRESS,
                                                        row != nullptr ? row->InterfaceIndex : 0);
}

}  // namespace

void WindowsHost::network_changed(int32_t kind, uint32_t index) {
    std::lock_guard<std::mutex> guard(pending_lock_);
    if (pending_.size() < kPendingChanges) {
        pending_.push_back(HostNetworkEvent{kind, index});
    } else {
        pending_lost_ = true;
    }
}

int WindowsHost::network_watch(int on) {
    HANDLE handles[3] = {};
    {
        std::lock_guard<std::mutex> guard(watch_lock_);
        if (on != 0) {
            if (watch_handles_[0] != nullptr) return 0;
            DWORD r = api_.notify_route_change(route_changed, this, &watch_handles_[0]);
            if (r == NO_ERROR) r = api_.notify_interface_change(interface_changed, this, &watch_handles_[1]);
            if (r == NO_ERROR) r = api_.notify_address_change(address_changed, this, &watch_handles_[2]);
            if (r == NO_ERROR) return 0;
            log_write(LogLevel::warning, "network changes cannot be watched (error %lu)",
                      static_cast<unsigned long>(r));
        }
        // Stopping, or a start that failed half way: every handle made goes.
        for (int i = 0; i < 3; ++i) {
            handles[i] = watch_handles_[i];
            watch_handles_[i] = nullptr;
        }
    }
    // Outside the locks: a cancel waits for a callback that is running, which takes
    // pending_lock_.
    for (HANDLE h : handles) {
        if (h != nullptr) api_.cancel_change_notify(h);
    }
    std::lock_guard<std::mutex> guard(pending_lock_);
    pending_.clear();
    pending_lost_ = false;
    return on != 0 ? -1 : 0;
}

int WindowsHost::network_events(HostNetworkEvent* out, int capacity) {
    if (out == nullptr || capacity <= 0) return 0;
    std::lock_guard<std::mutex> guard(pending_lock_);
    int n = 0;
    size_t taken = 0;
    while (n < capacity && taken < pending_.size()) out[n++] = pending_[taken++];
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (pending_lost_ && pending_.empty()) {
        if (n == capacity) --n;
        out[n++] = HostNetworkEvent{HOST_NET_OVERFLOW, 0};
        pending_lost_ = false;
    }
    return n;
}

int WindowsHost::route_lookup(const char* dest, HostPath* out) {
    if (dest == nullptr || out == nullptr) return -1;
    in_addr a{};
    if (inet_pton(AF_INET, dest, &a) != 1) return -1;
    DWORD index = 0, next_hop = 0, source = 0;
    if (api_.get_best_route(a.s_addr, &index, &next_hop, &source) != NO_ERROR) return -1;
    *out = HostPath{};
    out->if_index = index;
    copy_text(out->gateway, ip_text(next_hop).c_str());
    copy_text(out->source, ip_text(source).c_str());
    return 0;
}

void WindowsHost::recover() {
    std::lock_guard<std::mutex> g(change_lock_);
    auto apply = [this](const std::vector<JournalEntry>& entries) { replay(entries); };
    journal_.replay_own(apply);
    journal_.replay_others(journal_rules(), apply);
}
