// The settings key: named values of raw bytes. The window's settings (UUID, USER, PASS, SAVE,
// AUTO, DEFRT) and the gateway list (UUIDS) live here. Failures are silent by design: a
// missing value reads as absent, a failed write leaves the stored value as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    // Makes sure the key exists so that later writes find it. The result is not needed.
    virtual void Create() = 0;
    // The value's bytes when it exists and holds at most `limit` bytes; nullopt otherwise.
    virtual std::optional<std::string> Read(const char* name, size_t limit) = 0;
    // Whether the key can be opened for writing; callers save nothing when it cannot.
    virtual bool Writable() = 0;
    virtual bool Write(const char* name, std::string_view bytes) = 0;
};

// The machine-wide state directory: TARNWICK_STATE_DIR when set and not empty, else
// /var/lib/tarnwick.
std::string state_directory();

// The settings key as a directory "settings" under the state directory, one file per value.
// The password is kept in plain text, so the directory and every file are for the owner
// (root, the program needs network administration rights) only: modes 0700 and 0600.
// Values are replaced atomically (a new file renamed over the old one).
class FileSettingsStore final : public SettingsStore {
public:
    explicit FileSettingsStore(std::string state_dir = state_directory());
    void Create() override;
    std::optional<std::string> Read(const char* name, size_t limit) override;
    bool Writable() override;
    bool Write(const char* name, std::string_view bytes) override;
    const std::string& directory() const { return dir_; }

private:
    std::string state_dir_;
    std::string dir_;
};
