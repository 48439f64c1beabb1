// The start-at-login entry on XDG desktops: a "tarnwick.desktop" file in the user's autostart
// directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "client/autostart.h"

// Whose entry it is and where it lives.
struct AutoStartUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    std::string config_home;    // $XDG_CONFIG_HOME, else ~/.config of that user
    std::string dir;            // the autostart directory; the entry is dir + "/tarnwick.desktop"
    // Every file operation runs under the user's own identity, in a child process that has
    // dropped to it for good (root acting for the user who called sudo): the user's tree is
    // the user's to arrange, so the program can write nowhere the user could not.
    bool drop = false;
};

// Gives up every identity of this process for the user's (supplementary groups, group, user),
// for good; true when the process is now that user and nothing else. For a forked child that
// acts for the user.
bool become_user(const AutoStartUser& user);

// The desktop user of this process: the one who called sudo (or pkexec) when the program runs
// as root for someone, else the process's own user. The directory is $XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart of that user.
AutoStartUser autostart_user_from_environment();

// An XDG autostart entry "tarnwick.desktop" of the desktop user.
class XdgAutoStart final : public AutoStartEntry {
public:
    XdgAutoStart();
    explicit XdgAutoStart(AutoStartUser user);
    std::optional<std::string> Read() override;
    bool Write(const std::string& program_path) override;
    bool Delete() override;
    std::string ProgramPath() override;
    const std::string& path() const { return file_; }

private:
    AutoStartUser user_;
    std::string file_;
};

// Exec= value for a program path (quoted when the desktop entry rules need it) and back.
std::string desktop_exec_quote(const std::string& path);
std::optional<std::string> desktop_exec_program(const std::string& exec_value);
