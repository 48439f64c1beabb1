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

// An XDG autostart entry "tarnwick.desktop" of the desktop user: under $XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart. When the program runs as root through sudo, the desktop user is
// the one who called sudo, and the entry is made that user's file.
class XdgAutoStart final : public AutoStartEntry {
public:
    XdgAutoStart();
    std::optional<std::string> Read() override;
    bool Write(const std::string& program_path) override;
    bool Delete() override;
    std::string ProgramPath() override;
    const std::string& path() const { return file_; }

private:
    std::string dir_;
    std::string file_;
    int owner_uid_ = -1;  // chown target for files made for the sudo user, -1 = leave as is
    int owner_gid_ = -1;
};

// Exec= value for a program path (quoted when the desktop entry rules need it) and back.
std::string desktop_exec_quote(const std::string& path);
std::optional<std::string> desktop_exec_program(const std::string& exec_value);
