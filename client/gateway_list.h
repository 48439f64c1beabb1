// The saved gateways: display name, gateway serial, client account and password. Stored in
// the settings value UUIDS as one line "serial|account|password|name\n" per live entry and a
// closing zero byte. Entries removed during a run keep their slot until the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/field_limits.h"
#include "client/settings_store.h"

// Widths are bytes of the gateway's code page (client/field_limits.h): what Add accepts. An
// entry loaded from a list written by other means keeps its fields as they were stored.
struct GatewayEntry {
    std::string name;      // kNameBytes at most; may hold '|'
    std::string serial;    // kSerialBytes at most
    std::string account;   // kAccountBytes at most
    std::string password;  // kPasswordBytes at most, plain text
    int32_t deleted = 0;   // 1 once removed
};

enum class GatewayAddResult {
    Added,
    NameExists,
    ListFull,  // every slot is in use, or the stored text would outgrow what Load reads
    Invalid,   // a field that check_list_field refuses
};

class GatewayList {
public:
    static constexpr int kSlots = 200;
    static constexpr size_t kStoredLimit = 20480;  // the stored text with its zero byte

    explicit GatewayList(SettingsStore& store) : store_(store) {}

    // Reads UUIDS afresh; returns the number of entries loaded.
    int Load();
    // Writes every live entry; false when the key cannot be written.
    bool Save();
    // Appends a live entry and saves, unless a live entry already has that name (names compare
    // byte for byte), a field does not fit (check_list_field), or the list is full. Nothing is
    // ever cut: what is added loads back as it was given.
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

// The stored text's lines as entries, at most max_entries. The text ends at its first zero
// byte; lines end at "\n" ("\r" before it belongs to the line end). Serial, account and
// password are the bytes up to the next '|', each non-empty; the password may also end the
// line. The name is the whole rest of the line after the third '|' (empty without one). Lines
// without three non-empty fields are skipped. Lists whose fields hold only letters, digits and
// ',' and whose names hold no blank (all the older scan could read) load exactly as they did.
std::vector<GatewayEntry> parse_gateway_text(std::string_view text, int max_entries);

// The stored text (without its zero byte) for the live entries. A line that would push the
// text past the stored limit is left out, so that what is stored always loads; Add refuses an
// entry before it could come to that.
std::string format_gateway_text(const std::vector<GatewayEntry>& entries);
