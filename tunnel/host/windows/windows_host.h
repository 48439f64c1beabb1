// The host interface on Windows: a TAP-Windows adapter (component id tap0901) as the virtual
// adapter, opened as its device file for overlapped transfers and switched through the
// driver's control codes; the adapter's MTU, address and DNS server set with netsh (started by
// its absolute path, without a window); the IPv4 forward table through IP Helper. When no
// adapter opens, the driver is installed with devcon.exe and OemWin2k.inf from the "driver"
// folder beside the program.
//
// Every Win32 call goes through the WinApi it is given, so tests can record them.
//
// Host changes outside the adapter (default routes deleted, host routes pinned to the old
// gateway, the DNS server) are remembered for the run, and recover() undoes those still
// standing. What a run that died had changed is not known to the next one: no journal yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnel/host/host.h"
#include "tunnel/host/windows/win_api.h"

class WindowsHost : public HostInterface {
public:
    explicit WindowsHost(WinApi& api);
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
    int set_dns(uint32_t index, const char* server) override;
    int restore_dns(uint32_t index) override;
    int route_list(std::vector<HostRoute>& rows) override;
    int route_create(const HostRoute& row) override;
    int route_delete(const HostRoute& row) override;
    int route_add_via(const char* dest, const char* mask, const char* gateway,
                      uint32_t index) override;
    void recover() override;

    // The open adapter's connection name (what netsh names it by); empty when none is open.
    std::string connection_name() const;

private:
    enum class Transfer { read, write };
    int transfer(Transfer direction, void* buffer, int size);
    int control(DWORD code, void* buffer, DWORD size);
    bool read_adapter_list(std::vector<uint8_t>* list);
    bool read_forward_table(std::vector<uint8_t>* table);
    bool find_row(const HostRoute& row, MIB_IPFORWARDROW* out);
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

    // What this run changed outside the adapter and has not undone yet.
    std::mutex change_lock_;
    std::vector<MIB_IPFORWARDROW> deleted_defaults_;  // newest last
    std::vector<MIB_IPFORWARDROW> pinned_routes_;
    bool dns_set_ = false;
};
