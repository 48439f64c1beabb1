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

// The names of the window's values, the gateway list included, in the order they are copied.
inline constexpr const char* kSettingsNames[] = {"UUID", "USER", "PASS", "SAVE", "AUTO", "DEFRT", "UUIDS"};
