// The saved gateways: display name, gateway serial, client account and password. Stored in
// the settings value UUIDS as one line "serial|account|password|name\n" per live entry and a
// closing zero byte. Entries removed during a run keep their slot until the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/settings_store.h"

struct GatewayEntry {
    std::string name;      // at most 99 bytes
    std::string serial;    // at most 31 bytes
    std::string account;   // at most 31 bytes
    std::string password;  // at most 31 bytes, plain text
    int32_t deleted = 0;   // 1 once removed
};

enum class GatewayAddResult { Added, NameExists, ListFull };

class GatewayList {
public:
    static constexpr int kSlots = 200;
    static constexpr size_t kStoredLimit = 20480;  // the stored text with its zero byte
    static constexpr size_t kNameBytes = 99;
    static constexpr size_t kFieldBytes = 31;

    explicit GatewayList(SettingsStore& store) : store_(store) {}

    // Reads UUIDS afresh; returns the number of entries loaded.
    int Load();
    // Writes every live entry; false when the key cannot be written.
    bool Save();
    // Appends a live entry and saves, unless a live entry already has that name (names compare
    // byte for byte) or every slot is in use.
    GatewayAddResult Add(std::string_view serial, std::string_view account, std::string_view password,
                         std::string_view name);
    // Marks removed every entry with this serial and account, under whatever name; saves when
    // it marked one.
    void Remove(std::string_view serial, std::string_view account);

    // Slots in use, live and removed, in the order loaded or added.
    const std::vector<GatewayEntry>& entries() const { return entries_; }
    int count() const { return static_cast<int>(entries_.size()); }

private:
    SettingsStore& store_;
    std::vector<GatewayEntry> entries_;
};

// The stored text's lines as entries, by the stored form's scan rules: serial, account and
// password are runs of 0-9, a-z, A-Z and ',' each followed by '|'; the name is the first run
// of non-blank characters after optional blanks. A line counts once its first three fields were
// read; at most max_entries are taken.
std::vector<GatewayEntry> parse_gateway_text(std::string_view text, int max_entries);

// The stored text (without its zero byte) for the live entries. Lines that would not fit the
// stored limit are left out, so that the list always loads back.
std::string format_gateway_text(const std::vector<GatewayEntry>& entries);
