// The start-with-Windows entry: the value "Tarnwick" of the current user's Run key, naming the
// program file.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "client/autostart.h"

inline constexpr const wchar_t* kRunKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValueName = L"Tarnwick";

// The program path is written quoted when it holds a blank: unquoted, Windows would try
// "C:\Program.exe" for "C:\Program Files\...\tarnwick.exe" first, a file that anyone allowed to
// create it could run with this user's rights at every log-on. Read gives the path without
// the quotes, so an entry of either form names the same program.
class RunKeyAutoStart final : public AutoStartEntry {
public:
    explicit RunKeyAutoStart(HKEY root = HKEY_CURRENT_USER, std::wstring path = kRunKeyPath)
        : root_(root), path_(std::move(path)) {}
    std::optional<std::string> Read() override;
    bool Write(const std::string& program_path) override;
    bool Delete() override;
    std::string ProgramPath() override;

private:
    HKEY root_;
    std::wstring path_;
};

// The command line of a Run entry for a program path, and the program path of a command line
// (quotes taken away; an entry with arguments after the program names no path of ours).
std::wstring run_entry_command(const std::wstring& program_path);
std::wstring run_entry_program(const std::wstring& command);
