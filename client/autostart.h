// The start-at-login entry (the check box "开机启动"): it names the program to start when the
// desktop user logs in. The window compares the named path with its own program file.
#pragma once

#include <optional>
#include <string>

class AutoStartEntry {
public:
    virtual ~AutoStartEntry() = default;
    // The program path the entry names; nullopt when there is no entry.
    virtual std::optional<std::string> Read() = 0;
    virtual bool Write(const std::string& program_path) = 0;
    virtual bool Delete() = 0;
    // Full path of the running program file.
    virtual std::string ProgramPath() = 0;
};
