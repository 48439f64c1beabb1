// The settings key in the registry: HKEY_LOCAL_MACHINE\Software\Brimlet\Tarnwick in the 32-bit
// view, where earlier versions (32-bit programs) keep it. The texts (UUID, USER, PASS, SAVE,
// AUTO, DEFRT) are REG_SZ values, written as UTF-16 without a closing zero, so that they read
// the same on every system locale; the gateway list UUIDS is REG_BINARY: its text in the
// Chinese code page (GBK, GB18030 for characters GBK lacks) and one zero byte.
#pragma once

#include <windows.h>

#include <string>

#include "client/settings_store.h"

inline constexpr const wchar_t* kSettingsKeyPath = L"Software\\Brimlet\\Tarnwick";

class RegistrySettingsStore final : public SettingsStore {
public:
    explicit RegistrySettingsStore(HKEY root = HKEY_LOCAL_MACHINE, std::wstring path = kSettingsKeyPath)
        : root_(root), path_(std::move(path)) {}
    void Create() override;
    // A value of any type: REG_SZ and REG_EXPAND_SZ as their text, anything else as bytes of
    // the code page. `limit` bounds the bytes the text takes in the code page (what earlier
    // versions read into their buffers).
    std::optional<std::string> Read(const char* name, size_t limit) override;
    bool Writable() override;
    bool Write(const char* name, std::string_view bytes) override;

private:
    HKEY root_;
    std::wstring path_;
};

// Whether a value of the settings key is stored as REG_BINARY (the gateway list) rather than
// REG_SZ.
bool settings_value_is_binary(const char* name);
