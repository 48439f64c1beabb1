// The stored gateway list is read from a file anyone with root can edit: parse any bytes, and
// whatever loads must save and load back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/gateway_list.h"

namespace {

bool bad_field(const std::string& f, bool may_hold_bar, bool may_be_empty) {
    if (f.empty() && !may_be_empty) return true;
    if (f.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return true;
    return !may_hold_bar && f.find('|') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<GatewayEntry> entries = parse_gateway_text(text, GatewayList::kSlots);
    if (entries.size() > static_cast<size_t>(GatewayList::kSlots)) std::abort();
    for (const GatewayEntry& e : entries) {
        if (bad_field(e.serial, false, false) || bad_field(e.account, false, false) ||
            bad_field(e.password, false, false) || bad_field(e.name, true, true)) {
            std::abort();
        }
    }
    std::string stored = format_gateway_text(entries);
    if (stored.size() + 1 > GatewayList::kStoredLimit) std::abort();
    // Lines that would outgrow the stored limit are left out; below it every entry comes back.
    size_t whole = 0;
    for (const GatewayEntry& e : entries) {
        whole += e.serial.size() + e.account.size() + e.password.size() + e.name.size() + 4;
    }
    if (whole + 1 > GatewayList::kStoredLimit) return 0;
    std::vector<GatewayEntry> again = parse_gateway_text(stored, GatewayList::kSlots);
    if (again.size() != entries.size()) std::abort();
    for (size_t i = 0; i < again.size(); ++i) {
        if (again[i].serial != entries[i].serial || again[i].account != entries[i].account ||
            again[i].password != entries[i].password || again[i].name != entries[i].name) {
            std::abort();
        }
    }
    return 0;
}
