/*
 * Implements WinApi by passing each call to the Win32 function it is named after. A few add the
 * work that call needs. get_best_route and get_interface_metric fill and unpack the newer row
 * structures. The registry readers open and close the key around one query. The path getters turn
 * a failed or overfull buffer into a fallback, and run_program starts a child, waits for it and
 * can end it. No method keeps state between calls, so a derived test class can override any of
 * them alone.
 */
#include "tunnel/host/windows/win_api.h"

#include <aclapi.h>

DWORD WinApi::get_adapters_info(IP_ADAPTER_INFO* list, ULONG* size) {
    return GetAdaptersInfo(list, size);
}

DWORD WinApi::get_ip_forward_table(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL sorted) {
    return GetIpForwardTable(table, size, sorted);
}

DWORD WinApi::create_ip_forward_entry(MIB_IPFORWARDROW* row) { return CreateIpForwardEntry(row); }

DWORD WinApi::delete_ip_forward_entry(MIB_IPFORWARDROW* row) { return DeleteIpForwardEntry(row); }

DWORD WinApi::get_best_interface(DWORD address, DWORD* index) {
    return GetBestInterface(address, index);
}

DWORD WinApi::get_best_route(DWORD address, DWORD* index, DWORD* next_hop, DWORD* source) {
    SOCKADDR_INET to{};
    to.Ipv4.sin_family = AF_INET;
    to.Ipv4.sin_addr.s_addr = address;
    MIB_IPFORWARD_ROW2 row{};
    SOCKADDR_INET from{};
    // Only the destination is given, so the system picks the interface and the source address.
    DWORD r = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &row, &from);
    if (r != NO_ERROR) return r;
    *index = row.InterfaceIndex;
    *next_hop = row.NextHop.si_family == AF_INET ? row.NextHop.Ipv4.sin_addr.s_addr : 0;
    *source = from.si_family == AF_INET ? from.Ipv4.sin_addr.s_addr : 0;
    return NO_ERROR;
}

DWORD WinApi::notify_route_change(PIPFORWARD_CHANGE_CALLBACK callback, void* context,
                                  HANDLE* handle) {
    return NotifyRouteChange2(AF_INET, callback, context, FALSE, handle);
}

DWORD WinApi::notify_interface_change(PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                      HANDLE* handle) {
    return NotifyIpInterfaceChange(AF_INET, callback, context, FALSE, handle);
}

DWORD WinApi::notify_address_change(PUNICAST_IPADDRESS_CHANGE_CALLBACK callback, void* context,
                                    HANDLE* handle) {
    return NotifyUnicastIpAddressChange(AF_INET, callback, context, FALSE, handle);
}

DWORD WinApi::cancel_change_notify(HANDLE handle) { return CancelMibChangeNotify2(handle); }

DWORD WinApi::get_interface_metric(DWORD index, ULONG* metric) {
    MIB_IPINTERFACE_ROW row;
    // The row is reset to defaults first; Family and InterfaceIndex then select which row is
    // fetched.
    InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceIndex = index;
    DWORD r = GetIpInterfaceEntry(&row);
    // On failure metric is left as the caller had it.
    if (r == NO_ERROR) *metric = row.Metric;
    return r;
}

DWORD WinApi::get_ip_addr_table(MIB_IPADDRTABLE* table, ULONG* size, BOOL sorted) {
    return GetIpAddrTable(table, size, sorted);
}

namespace {
// fwpmtypes.h: objects added in such a session go when it ends (mingw's header lacks it).
constexpr UINT32 SESSION_FLAG_DYNAMIC = 0x00000001;
}  // namespace

DWORD WinApi::wfp_open_dynamic(HANDLE* engine) {
    FWPM_SESSION0 session{};
    session.flags = SESSION_FLAG_DYNAMIC;
    // Null server name: the local engine. The session's flags are all that is set.
    return FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, engine);
}

DWORD WinApi::wfp_add_sublayer(HANDLE engine, const FWPM_SUBLAYER0* sublayer) {
    return FwpmSubLayerAdd0(engine, sublayer, nullptr);
}

DWORD WinApi::wfp_add_filter(HANDLE engine, const FWPM_FILTER0* filter) {
    return FwpmFilterAdd0(engine, filter, nullptr, nullptr);
}

void WinApi::wfp_close(HANDLE engine) { FwpmEngineClose0(engine); }

bool WinApi::reg_subkeys(const char* key, std::vector<std::string>* names) {
    names->clear();
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    // Counts up from 0 until ERROR_NO_MORE_ITEMS. A name too long for the buffer gives
    // ERROR_MORE_DATA and is skipped. Any other error ends the listing with what was found, still
    // returning true.
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD length = sizeof name;
        LONG r = RegEnumKeyExA(h, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r == ERROR_SUCCESS) names->emplace_back(name, length);
        else if (r != ERROR_MORE_DATA) break;
    }
    RegCloseKey(h);
    return true;
}

bool WinApi::reg_read_text(const char* key, const char* value, char* out, DWORD size) {
    if (size == 0) return false;
    out[0] = '\0';
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    // If the value fills size - 1 bytes without a NUL, the terminator goes into the last byte.
    DWORD length = size - 1;  // room for a NUL the value may lack
    LONG r = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE*>(out), &length);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        out[0] = '\0';
        return false;
    }
    // length counts any stored NUL: with size 16 and "abc" stored with its NUL, length is 4 and
    // out[4] is set to NUL.
    out[length < size ? length : size - 1] = '\0';
    return true;
}

HANDLE WinApi::create_file(const char* path) {
    // Share mode 0: no other handle may open the device while this one is open.
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL WinApi::device_io_control(HANDLE device, DWORD code, void* buffer, DWORD size, DWORD* returned,
                               OVERLAPPED* overlapped) {
    // The reply overwrites the request in the same buffer, so size must cover both.
    return DeviceIoControl(device, code, buffer, size, buffer, size, returned, overlapped);
}

BOOL WinApi::read_file(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    return ReadFile(file, buffer, size, done, overlapped);
}

BOOL WinApi::write_file(HANDLE file, const void* buffer, DWORD size, DWORD* done,
                        OVERLAPPED* overlapped) {
    return WriteFile(file, buffer, size, done, overlapped);
}

BOOL WinApi::get_overlapped_result(HANDLE file, OVERLAPPED* overlapped, DWORD* done, BOOL wait) {
    return GetOverlappedResult(file, overlapped, done, wait);
}

BOOL WinApi::cancel_io(HANDLE file, OVERLAPPED* overlapped) { return CancelIoEx(file, overlapped); }

DWORD WinApi::last_error() { return GetLastError(); }

BOOL WinApi::close_handle(HANDLE handle) { return CloseHandle(handle); }

HANDLE WinApi::create_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

BOOL WinApi::set_event(HANDLE event) { return SetEvent(event); }

BOOL WinApi::reset_event(HANDLE event) { return ResetEvent(event); }

DWORD WinApi::wait_any(DWORD count, const HANDLE* handles, DWORD timeout_ms) {
    return WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
}

std::string WinApi::system_directory() {
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, sizeof path);
    // A result of the buffer size or more means the path did not fit; empty is returned rather
    // than a cut path.
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

std::string WinApi::program_path() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

std::string WinApi::short_path(const std::string& path) {
    char out[MAX_PATH];
    DWORD n = GetShortPathNameA(path.c_str(), out, sizeof out);
    // When the short form does not fit or cannot be made, the path comes back as given.
    return n > 0 && n < sizeof out ? std::string(out, n) : path;
}

bool WinApi::owned_by_administrators(const std::string& path) {
    // A missing file gives false before any security call.
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // Only the owner is read; the access list is not looked at.
    bool ok = owner != nullptr && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                   IsWellKnownSid(owner, WinLocalSystemSid));
    LocalFree(descriptor);
    return ok;
}

int WinApi::run_program(const std::string& program, const std::string& command_line,
                        DWORD timeout_ms, bool end_if_late) {
    // CreateProcessA may write into the command line, so it gets a writable, NUL-ended copy.
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // program is passed as the application name, so no search path is used; FALSE keeps handles
    // from being inherited.
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    int result = -1;
    // The exit code is read only when the process ended in time; a timeout or failed wait keeps
    // -1.
    if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) result = static_cast<int>(code);
    } else if (end_if_late) {
        // Ended with exit code 1 and given up to 5000 ms to go; the result stays -1 either way.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    // Both handles from a successful start are closed on every path.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}
