// The settings key on Linux: a directory of the user's own, one file per value.
#pragma once

#include <string>

#include "client/settings_store.h"

// Where this user's window keeps its settings: $XDG_CONFIG_HOME/tarnwick when XDG_CONFIG_HOME
// is an absolute path, else ~/.config/tarnwick (the home from HOME, else the user database).
std::string user_settings_directory();

// The state directory of the tunnel service (the crash journal): TARNWICK_STATE_DIR when set
// and not empty, else /var/lib/tarnwick. Versions that ran the window as root kept its settings
// there, under "settings".
std::string state_directory();
std::string legacy_settings_directory();

// The settings key as a directory, one file per value, for its user alone: the password is
// kept in plain text, so the directory is 0700 and every file 0600. Create makes it (and any
// missing directory above it, 0700) and takes away what others may do in it. A directory that
// is not a real directory of this user (a link, someone else's) is not used: nothing is read
// from it nor written to it. Values are read and replaced without following links, and
// replaced atomically (a new file renamed over the old one).
class FileSettingsStore final : public SettingsStore {
public:
    explicit FileSettingsStore(std::string dir = user_settings_directory());
    void Create() override;
    std::optional<std::string> Read(const char* name, size_t limit) override;
    bool Writable() override;
    bool Write(const char* name, std::string_view bytes) override;
    const std::string& directory() const { return dir_; }

private:
    // The directory opened (O_DIRECTORY, O_NOFOLLOW) when it is this user's own; -1 otherwise.
    int OpenDirectory() const;

    std::string dir_;
};
