// The stored gateway list is read from a file anyone with root can edit: parse any bytes, and
// whatever loads must save and load back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/gateway_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<GatewayEntry> entries = parse_gateway_text(text, GatewayList::kSlots);
    if (entries.size() > static_cast<size_t>(GatewayList::kSlots)) std::abort();
    for (const GatewayEntry& e : entries) {
        if (e.serial.size() > GatewayList::kFieldBytes || e.account.size() > GatewayList::kFieldBytes ||
            e.password.size() > GatewayList::kFieldBytes || e.name.size() > GatewayList::kNameBytes) {
            std::abort();
        }
    }
    std::string stored = format_gateway_text(entries);
    if (stored.size() + 1 > GatewayList::kStoredLimit) std::abort();
    std::vector<GatewayEntry> again = parse_gateway_text(stored, GatewayList::kSlots);
    // Lines that would outgrow the stored limit are left out; below it every entry comes back.
    constexpr size_t kLongestLine = 3 * GatewayList::kFieldBytes + GatewayList::kNameBytes + 4;
    if (entries.size() * kLongestLine + 1 > GatewayList::kStoredLimit) return 0;
    if (again.size() != entries.size()) std::abort();
    for (size_t i = 0; i < again.size(); ++i) {
        if (again[i].serial != entries[i].serial || again[i].account != entries[i].account ||
            again[i].password != entries[i].password || again[i].name != entries[i].name) {
            std::abort();
        }
    }
    return 0;
}
