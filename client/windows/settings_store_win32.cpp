/*
 * Implements the settings store on one registry key, opened anew for each call through Key. Key
 * always adds the 32-bit view and closes the handle when it goes out of scope. Read accepts text
 * and byte values and returns both as UTF-8, refusing values over a size cap or over the caller's
 * limit. Write stores the value named by settings_value_is_binary as REG_BINARY in the code page,
 * and every other value as REG_SZ in UTF-16.
 */
#include "client/windows/settings_store_win32.h"

#include <cstring>
#include <vector>

#include "client/text_codec.h"
#include "client/windows/wide_text_win32.h"

namespace {

// The settings key lives in the 32-bit view whichever build opens it.
constexpr REGSAM kView = KEY_WOW64_32KEY;
// Larger values are not ours: nothing the window writes comes near.
constexpr DWORD kValueMax = 1 << 20;

class Key {
public:
    Key(HKEY root, const std::wstring& path, REGSAM access) {
        // A failed open leaves get() null, and every caller checks for that before using the key.
        if (RegOpenKeyExW(root, path.c_str(), 0, access | kView, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

bool settings_value_is_binary(const char* name) { return std::strcmp(name, "UUIDS") == 0; }

void RegistrySettingsStore::Create() {
    HKEY key = nullptr;
    // Makes the key if it is missing and closes it at once. A failure goes unreported; later
    // writes then fail when they open the key.
    if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, kView, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
}

std::optional<std::string> RegistrySettingsStore::Read(const char* name, size_t limit) {
    Key key(root_, path_, KEY_READ);
    if (key.get() == nullptr) return std::nullopt;
    std::wstring value_name = win_wide(name);
    DWORD type = 0, size = 0;
    // The first query asks only for the size, so an oversized value is refused before anything is
    // allocated.
    if (RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        size > kValueMax) {
        return std::nullopt;
    }
    // The vector is zero-filled and holds one wide character more than the value's own bytes.
    std::vector<BYTE> data(size + sizeof(wchar_t));
    DWORD got = size;
    if (RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, data.data(), &got) != ERROR_SUCCESS ||
        got > size) {
        return std::nullopt;  // changed between the two reads
    }
    std::string text;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::wstring wide(reinterpret_cast<const wchar_t*>(data.data()), got / sizeof(wchar_t));
        wide.resize(wcsnlen(wide.c_str(), wide.size()));  // up to a closing zero, when there is one
        text = win_utf8(wide);
        // Text values are bounded by their byte count in the code page; byte values by their raw
        // size.
        if (gbk_length(text) > limit) return std::nullopt;
    } else {
        if (got > limit) return std::nullopt;
        // Bytes go through the line-by-line decoding, so any line that is not text of the code
        // page keeps its bytes.
        text = win_utf8_from_codepage(std::string_view(reinterpret_cast<const char*>(data.data()), got));
    }
    return text;
}

bool RegistrySettingsStore::Writable() {
    Key key(root_, path_, KEY_WRITE);
    return key.get() != nullptr;
}

bool RegistrySettingsStore::Write(const char* name, std::string_view bytes) {
    Key key(root_, path_, KEY_WRITE);
    if (key.get() == nullptr) return false;
    std::wstring value_name = win_wide(name);
    if (settings_value_is_binary(name)) {
        std::string stored = to_gbk(bytes);
        return RegSetValueExW(key.get(), value_name.c_str(), 0, REG_BINARY,
                              reinterpret_cast<const BYTE*>(stored.data()),
                              static_cast<DWORD>(stored.size())) == ERROR_SUCCESS;
    }
    // The text without a closing zero; an empty text is a value of no bytes.
    std::wstring wide = win_wide(bytes);
    // An empty text converts to an empty wide string and is stored as a value of zero bytes.
    return RegSetValueExW(key.get(), value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.data()),
                          static_cast<DWORD>(wide.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}
