// The host interface on Windows: a TAP-Windows adapter (component id tap0901) as the virtual
// adapter, opened as its device file for overlapped transfers and switched through the
// driver's control codes; the adapter's MTU, address and DNS server set with netsh (started by
// its absolute path, without a window); the IPv4 forward table through IP Helper. When no
// adapter opens, the driver is installed with devcon.exe and OemWin2k.inf from the "driver"
// folder beside the program.
//
// Every Win32 call about the network, the driver and other programs goes through the WinApi it
// is given, so tests can record them; the crash journal's files are handled in journal.h.
//
// Host changes outside the adapter (default routes deleted, host routes pinned to the old
// gateway, the adapter's DNS server) are journaled before they are made (journal.h); recover()
// undoes what this run still holds and what a run that died left behind. A change that cannot
// be journaled is not made. IPv6 to the outside is blocked with filters that end with the
// process (ipv6_block.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnel/host/host.h"
#include "tunnel/host/windows/journal.h"
#include "tunnel/host/windows/win_api.h"

class WindowsHost : public HostInterface {
public:
    // `state_dir`: where the crash journal lives (journal.h); windows_state_dir() names the
    // usual one.
    WindowsHost(WinApi& api, std::string state_dir);
    ~WindowsHost() override;
    WindowsHost(const WindowsHost&) = delete;
    WindowsHost& operator=(const WindowsHost&) = delete;

    int adapter_open(HostAdapterInfo* out) override;
    int load_driver() override;
    void adapter_close() override;
    int adapter_read(uint8_t* buffer, int size) override;
    int adapter_write(const uint8_t* buffer, int size) override;
    int adapter_get_mac(uint8_t mac[6]) override;
    int adapter_set_media(int32_t connected) override;
    int set_mtu(uint32_t index, int32_t mtu) override;
    int set_address(uint32_t index, const char* ip, const char* mask) override;
    int first_address(uint32_t index, char out[16]) override;
    int address_list(std::vector<HostAddress>& out) override;
    int set_dns(uint32_t index, const char* server) override;
    int restore_dns(uint32_t index) override;
    int route_list(std::vector<HostRoute>& rows) override;
    int route_create(const HostRoute& row) override;
    int route_delete(const HostRoute& row) override;
    int route_add_via(const char* dest, const char* mask, const char* gateway,
                      uint32_t index) override;
    int set_ipv6_blocked(int blocked) override;
    int network_watch(int on) override;
    int network_events(HostNetworkEvent* out, int capacity) override;
    int route_lookup(const char* dest, HostPath* out) override;
    void recover() override;
    // A change the system reported (on its notification threads): kept for network_events.
    void network_changed(int32_t kind, uint32_t index);

    // The open adapter's connection name (what netsh names it by); empty when none is open.
    std::string connection_name() const;

private:
    enum class Transfer { read, write };
    int transfer(Transfer direction, void* buffer, int size);
    int control(DWORD code, void* buffer, DWORD size);
    bool read_adapter_list(std::vector<uint8_t>* list);
    bool read_forward_table(std::vector<uint8_t>* table);
    bool read_address_table(std::vector<uint8_t>* table);
    bool find_row(const HostRoute& row, MIB_IPFORWARDROW* out);
    // The interface's GUID (how the journal names it) and back; false or 0 when unknown.
    bool interface_guid(uint32_t index, std::string* guid);
    uint32_t interface_index(const std::string& guid);
    // Routes as the journal records them (on the interface with that GUID), and back.
    static bool journal_route(const MIB_IPFORWARDROW& row, const std::string& guid,
                              JournalRoute* out);
    // What a journal found here may ask for: the TAP adapters are this program's.
    JournalRules journal_rules();
    // Undoes what journal entries record (with change_lock_ held).
    void replay(const std::vector<JournalEntry>& entries);
    // The connection name for a netsh command about interface `index`; false when `index` is
    // not the open adapter or the name cannot stand inside the command line's quotes.
    bool netsh_connection(uint32_t index, std::string* name);
    int run_netsh(const char* command_line);
    void close_events();

    WinApi& api_;

    // The adapter. Transfers and control calls hold handle_lock_ shared while they use the
    // handle; adapter_close sets stop_event_ (which ends a transfer's wait) and then takes it
    // exclusively, so the handle is never closed under a transfer still using it. Each kind of
    // call has its own OVERLAPPED record and event, and its own lock for them.
    std::shared_mutex handle_lock_;
    std::mutex read_lock_, write_lock_, control_lock_;
    HANDLE adapter_ = INVALID_HANDLE_VALUE;
    HANDLE read_event_ = nullptr, write_event_ = nullptr, control_event_ = nullptr;
    HANDLE stop_event_ = nullptr;
    OVERLAPPED read_overlapped_{}, write_overlapped_{}, control_overlapped_{};
    std::atomic<bool> closing_{false};
    std::atomic<uint32_t> adapter_index_{0};
    std::string connection_;  // under handle_lock_

    std::string adapter_guid_;  // under handle_lock_

    // Changes outside the adapter are serialised and journaled.
    std::mutex change_lock_;
    WindowsJournal journal_;
    HANDLE ipv6_block_ = nullptr;  // the filter session while IPv6 is blocked
    // Network changes: the notification handles while watching, and the changes not yet taken
    // (at most kPendingChanges; more are reported as one overflow). The system's callbacks take
    // pending_lock_ alone; the handles are cancelled without holding it, because a cancel waits
    // for a callback that is running.
    static constexpr size_t kPendingChanges = 256;
    std::mutex watch_lock_;
    HANDLE watch_handles_[3] = {};
    std::mutex pending_lock_;
    std::vector<HostNetworkEvent> pending_;
    bool pending_lost_ = false;
};

// The state directory: TARNWICK_STATE_DIR, or Tarnwick under the machine's program data folder
// (%ProgramData%, as the system names it, not as the environment says).
std::string windows_state_dir();
