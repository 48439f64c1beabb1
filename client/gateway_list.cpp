#include "client/gateway_list.h"

#include "client/text_codec.h"

namespace {

bool scan_set_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ',';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One non-empty run of the scan set at text[pos], cut to its slot; false when the run is empty.
bool scan_field(std::string_view text, size_t& pos, size_t slot_bytes, std::string& out) {
    size_t start = pos;
    while (pos < text.size() && scan_set_char(text[pos])) ++pos;
    if (pos == start) return false;
    out = utf8_cut(text.substr(start, pos - start), slot_bytes);
    return true;
}

// Number of fields of the line that were read (0..4).
int scan_line(std::string_view line, GatewayEntry& entry) {
    size_t pos = 0;
    std::string* fields[3] = {&entry.serial, &entry.account, &entry.password};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= line.size() || line[pos] != '|') return i;
            ++pos;
        }
        if (!scan_field(line, pos, GatewayList::kFieldBytes, *fields[i])) return i;
    }
    if (pos >= line.size() || line[pos] != '|') return 3;
    ++pos;
    while (pos < line.size() && blank(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !blank(line[pos])) ++pos;
    if (pos == start) return 3;
    entry.name = utf8_cut(line.substr(start, pos - start), GatewayList::kNameBytes);
    return 4;
}

std::string entry_line(const GatewayEntry& e) {
    return e.serial + "|" + e.account + "|" + e.password + "|" + e.name + "\n";
}

}  // namespace

std::vector<GatewayEntry> parse_gateway_text(std::string_view text, int max_entries) {
    std::vector<GatewayEntry> out;
    text = text.substr(0, text.find('\0'));
    size_t pos = 0;
    while (pos <= text.size() && static_cast<int>(out.size()) < max_entries) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        GatewayEntry entry;
        if (scan_line(text.substr(pos, end - pos), entry) >= 3) out.push_back(std::move(entry));
        pos = end + 1;
    }
    return out;
}

std::string format_gateway_text(const std::vector<GatewayEntry>& entries) {
    std::string text;
    for (const GatewayEntry& e : entries) {
        if (e.deleted > 0) continue;
        std::string line = entry_line(e);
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
    // Compare the name as it will be kept, so that two long names cut alike count as the same.
    std::string kept_name = utf8_cut(name, kNameBytes);
    for (const GatewayEntry& e : entries_) {
        if (e.deleted == 0 && e.name == kept_name) return GatewayAddResult::NameExists;
    }
    if (count() >= kSlots) return GatewayAddResult::ListFull;
    GatewayEntry entry;
    entry.serial = utf8_cut(serial, kFieldBytes);
    entry.account = utf8_cut(account, kFieldBytes);
    entry.password = utf8_cut(password, kFieldBytes);
    entry.name = std::move(kept_name);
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
