/*
 * Parses and writes the saved-gateway text and keeps the list behind GatewayList. Load reads UUIDS
 * through the settings store and parses it. Add validates, checks the name and space, appends and
 * saves. Remove only marks entries, and Save writes the live ones with a closing zero byte, so
 * removed slots stay in memory until the next Load.
 */
#include "client/gateway_list.h"

namespace {

// The next field of `line` from `pos`: bytes up to the next '|' or the end of the line. Sets
// `bar` to whether a '|' ended it and moves `pos` past that '|'.
std::string_view next_field(std::string_view line, size_t& pos, bool& bar) {
    size_t end = line.find('|', pos);
    bar = end != std::string_view::npos;
    if (!bar) end = line.size();
    std::string_view field = line.substr(pos, end - pos);
    // Without a bar, pos jumps to the line end, so a further call returns an empty field with bar
    // false.
    pos = bar ? end + 1 : line.size();
    return field;
}

// True when the line holds an entry: three non-empty fields, the first two ended by '|'.
bool parse_line(std::string_view line, GatewayEntry& entry) {
    size_t pos = 0;
    bool bar = false;
    std::string* fields[3] = {&entry.serial, &entry.account, &entry.password};
    for (int i = 0; i < 3; ++i) {
        std::string_view field = next_field(line, pos, bar);
        // Example: "s|a" fails because the account is not ended by '|'; "s||p|n" fails on its
        // empty account; "s|a|p" passes with no name.
        if (field.empty() || (i < 2 && !bar)) return false;
        *fields[i] = std::string(field);
    }
    // Only a third bar leaves a name: everything after it, bars included, so "s|a|p|x|y" is named
    // "x|y".
    if (bar) entry.name = std::string(line.substr(pos));
    return true;
}

std::string entry_line(const GatewayEntry& e) {
    return e.serial + "|" + e.account + "|" + e.password + "|" + e.name + "\n";
}

}  // namespace

std::vector<GatewayEntry> parse_gateway_text(std::string_view text, int max_entries) {
    std::vector<GatewayEntry> out;
    // Cutting at the first zero drops the stored closing byte and anything after it.
    text = text.substr(0, text.find('\0'));
    size_t pos = 0;
    // The <= lets a last line without a newline be read; after a final newline one empty line is
    // tried, which parse_line rejects.
    while (pos <= text.size() && static_cast<int>(out.size()) < max_entries) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // "\r\n" line ends
        GatewayEntry entry;
        if (parse_line(line, entry)) out.push_back(std::move(entry));
        pos = end + 1;
    }
    return out;
}

std::string format_gateway_text(const std::vector<GatewayEntry>& entries) {
    std::string text;
    for (const GatewayEntry& e : entries) {
        if (e.deleted > 0) continue;
        std::string line = entry_line(e);
        // The +1 reserves the zero byte that Save appends, so the written value stays within
        // kStoredLimit.
        if (text.size() + line.size() + 1 > GatewayList::kStoredLimit) continue;
        text += line;
    }
    return text;
}

int GatewayList::Load() {
    entries_.clear();
    store_.Create();
    std::optional<std::string> stored = store_.Read("UUIDS", kStoredLimit);
    if (stored) entries_ = parse_gateway_text(*stored, kSlots);
    return count();
}

bool GatewayList::Save() {
    std::string text = format_gateway_text(entries_);
    if (!store_.Writable()) return false;
    text.push_back('\0');
    store_.Write("UUIDS", text);
    return true;
}

GatewayAddResult GatewayList::Add(std::string_view serial, std::string_view account, std::string_view password,
                                  std::string_view name) {
    if (check_list_field(TextField::Serial, serial) != FieldProblem::None ||
        check_list_field(TextField::Account, account) != FieldProblem::None ||
        check_list_field(TextField::Password, password) != FieldProblem::None ||
        check_list_field(TextField::Name, name) != FieldProblem::None) {
        return GatewayAddResult::Invalid;
    }
    for (const GatewayEntry& e : entries_) {
        // Only live entries block a name, so a removed entry's name can be used again in the same
        // run.
        if (e.deleted == 0 && e.name == name) return GatewayAddResult::NameExists;
    }
    // Removed entries still count toward kSlots until the next Load drops them.
    if (count() >= kSlots) return GatewayAddResult::ListFull;
    GatewayEntry entry;
    entry.serial = std::string(serial);
    entry.account = std::string(account);
    entry.password = std::string(password);
    entry.name = std::string(name);
    // The stored text must keep every live line, or the entry would vanish at the next start.
    size_t stored = format_gateway_text(entries_).size() + entry_line(entry).size() + 1;
    if (stored > kStoredLimit) return GatewayAddResult::ListFull;
    entries_.push_back(std::move(entry));
    Save();
    return GatewayAddResult::Added;
}

void GatewayList::Remove(std::string_view serial, std::string_view account) {
    bool marked = false;
    for (GatewayEntry& e : entries_) {
        if (e.serial == serial && e.account == account) {
            e.deleted = 1;
            marked = true;
        }
    }
    if (marked) Save();
}
