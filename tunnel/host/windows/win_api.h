// Every Win32 call of the Windows host backend, behind one class: the real calls by default,
// so a test can derive from it and record or answer in their place (the TAP driver, netsh and
// the routing table are not there to test against) while passing the rest through.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>  // before iphlpapi.h: the interface rows need its address types
#include <windows.h>
#include <iphlpapi.h>
#include <fwpmu.h>

#include <string>
#include <vector>

class WinApi {
public:
    virtual ~WinApi() = default;

    // --- IP Helper
    virtual DWORD get_adapters_info(IP_ADAPTER_INFO* list, ULONG* size);
    virtual DWORD get_ip_forward_table(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL sorted);
    virtual DWORD create_ip_forward_entry(MIB_IPFORWARDROW* row);
    virtual DWORD delete_ip_forward_entry(MIB_IPFORWARDROW* row);
    // The interface through which the host reaches `address` (network order).
    virtual DWORD get_best_interface(DWORD address, DWORD* index);
    // The interface's IPv4 metric (GetIpInterfaceEntry): routes on it take at least this.
    virtual DWORD get_interface_metric(DWORD index, ULONG* metric);
    // Every IPv4 address of every interface (GetIpAddrTable).
    virtual DWORD get_ip_addr_table(MIB_IPADDRTABLE* table, ULONG* size, BOOL sorted);

    // The route and source address the host would pick for `address` (network order), as
    // GetBestRoute2 tells them: interface, next hop (0 when on the link) and source.
    virtual DWORD get_best_route(DWORD address, DWORD* index, DWORD* next_hop, DWORD* source);
    // IPv4 change notifications (NotifyRouteChange2, NotifyIpInterfaceChange,
    // NotifyUnicastIpAddressChange, no initial notification): `callback` runs with `context`
    // on a thread of the system's until cancel_change_notify (which waits for one running).
    virtual DWORD notify_route_change(PIPFORWARD_CHANGE_CALLBACK callback, void* context,
                                      HANDLE* handle);
    virtual DWORD notify_interface_change(PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                          HANDLE* handle);
    virtual DWORD notify_address_change(PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                        void* context, HANDLE* handle);
    virtual DWORD cancel_change_notify(HANDLE handle);
    // --- Windows Filtering Platform
    // Opens a dynamic session with the local filter engine: whatever is added through it is
    // removed again when it is closed or when the process ends, however it ends.
    virtual DWORD wfp_open_dynamic(HANDLE* engine);
    virtual DWORD wfp_add_sublayer(HANDLE engine, const FWPM_SUBLAYER0* sublayer);
    virtual DWORD wfp_add_filter(HANDLE engine, const FWPM_FILTER0* filter);
    virtual void wfp_close(HANDLE engine);

    // --- registry, below HKEY_LOCAL_MACHINE, read only
    // The names of the key's subkeys; false when the key cannot be opened.
    virtual bool reg_subkeys(const char* key, std::vector<std::string>* names);
    // A string value, at most size - 1 bytes and a NUL; false (out empty) when it cannot be read.
    virtual bool reg_read_text(const char* key, const char* value, char* out, DWORD size);

    // --- the adapter's device file and its overlapped transfers
    // CreateFileA for reading and writing, no sharing, existing file only, system and
    // overlapped attributes; INVALID_HANDLE_VALUE when it does not open.
    virtual HANDLE create_file(const char* path);
    // DeviceIoControl with one buffer for input and output.
    virtual BOOL device_io_control(HANDLE device, DWORD code, void* buffer, DWORD size,
                                   DWORD* returned, OVERLAPPED* overlapped);
    virtual BOOL read_file(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
    virtual BOOL write_file(HANDLE file, const void* buffer, DWORD size, DWORD* done,
                            OVERLAPPED* overlapped);
    virtual BOOL get_overlapped_result(HANDLE file, OVERLAPPED* overlapped, DWORD* done, BOOL wait);
    virtual BOOL cancel_io(HANDLE file, OVERLAPPED* overlapped);
    virtual DWORD last_error();
    virtual BOOL close_handle(HANDLE handle);
    // An unnamed manual-reset event, not signalled; null when none can be made.
    virtual HANDLE create_event();
    virtual BOOL set_event(HANDLE event);
    virtual BOOL reset_event(HANDLE event);
    virtual DWORD wait_any(DWORD count, const HANDLE* handles, DWORD timeout_ms);

    // --- files and programs
    virtual std::string system_directory();  // e.g. C:\Windows\system32
    virtual std::string program_path();      // this program's file
    // The short (8.3) form of an existing path, or the path itself when it has none.
    virtual std::string short_path(const std::string& path);
    // True when the file exists and belongs to the Administrators group or to the system, so
    // that no ordinary user can have put it there.
    virtual bool owned_by_administrators(const std::string& path);
    // Starts `program` (an absolute path: nothing is looked up in PATH) with `command_line`,
    // without a window and inheriting no handles, and waits up to timeout_ms for it to end.
    // Its exit code; -1 when it could not start or is still running (then it is ended when
    // `end_if_late`, else left to finish).
    virtual int run_program(const std::string& program, const std::string& command_line,
                            DWORD timeout_ms, bool end_if_late);
};
