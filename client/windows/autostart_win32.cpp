/*
 * Reads, writes and deletes the Run-key value that starts the program at log-on, and finds the
 * running program's path to put in it. Write stores the path through run_entry_command and Read
 * returns it through run_entry_program, so callers never see the quotes. Each call opens and
 * closes the key itself.
 */
#include "client/windows/autostart_win32.h"

#include <vector>

#include "client/windows/wide_text_win32.h"

std::wstring run_entry_command(const std::wstring& program_path) {
    // Quotes are added only when the path holds a blank or tab: "C:\Program Files\T\tarnwick.exe"
    // gets them, "C:\T\tarnwick.exe" stays as it is.
    if (program_path.find_first_of(L" \t") == std::wstring::npos) return program_path;
    return L"\"" + program_path + L"\"";
}

std::wstring run_entry_program(const std::wstring& command) {
    // Quotes come off only when they enclose the whole command; "\"C:\a b\t.exe\" -x" is returned
    // unchanged.
    if (command.size() >= 2 && command.front() == L'"' && command.back() == L'"') {
        return command.substr(1, command.size() - 2);
    }
    return command;
}

std::optional<std::string> RunKeyAutoStart::Read() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    // The value as earlier versions read it: at most 1023 bytes (here: characters).
    std::vector<wchar_t> buf(1024, L'\0');
    // One character less than the buffer is offered, so the last one stays zero even for a value
    // stored without a closing zero.
    DWORD size = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    LONG rc = RegQueryValueExW(key, kRunValueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // The text ends at its first zero or at the bytes read, whichever comes first.
    std::wstring command(buf.data(), wcsnlen(buf.data(), size / sizeof(wchar_t)));
    return win_utf8(run_entry_program(command));
}

bool RunKeyAutoStart::Write(const std::string& program_path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return false;
    std::wstring command = run_entry_command(win_wide(program_path));
    LONG rc = RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                             static_cast<DWORD>(command.size() * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

bool RunKeyAutoStart::Delete() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return false;
    // Also fails when the value does not exist, since RegDeleteValueW then returns an error.
    LONG rc = RegDeleteValueW(key, kRunValueName);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

std::string RunKeyAutoStart::ProgramPath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A count equal to the buffer size means the path was cut. The buffer doubles from
        // MAX_PATH (260, 520, … 33280), and a path still cut at 33280 characters gives an empty
        // result.
        if (n < buf.size()) return win_utf8(std::wstring_view(buf.data(), n));
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}
