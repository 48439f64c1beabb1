/*
 * Turns journal entries into tab-separated text lines and back, judges each parsed entry against
 * the rules for what this program may have changed, and folds an ordered list of entries into what
 * is still left to undo. A file is a header line carrying the scope, then one line per entry, each
 * a tag followed by that kind's fields; journal_line and parse_entry must agree on the field
 * order. journal_review runs journal_parse and then journal_check over each entry, and
 * JournalBook's queries run journal_replay over the run's own entries.
 */
#include "tunnel/host/journal_format.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "p2p/net.h"
#include "platform/socket.h"

namespace {

constexpr const char* kRouteTags[] = {"route-added", "route-gone", "route-deleted"};
// A route line is its tag plus ten fields, in the order journal_line writes them and parse_route
// reads them: destination, prefix, gateway, interface name, metric, origin, scope, type, source
// and flags.
constexpr size_t kRouteFields = 11;

// Both directions of the tag mapping rest on this switch, so a new kind needs a case here and a
// place between the first and last kind in kind_of's loop.
const char* tag_of(JournalKind kind) {
    switch (kind) {
    case JOURNAL_ROUTE_ADDED: return kRouteTags[0];
    case JOURNAL_ROUTE_GONE: return kRouteTags[1];
    case JOURNAL_ROUTE_DELETED: return kRouteTags[2];
    case JOURNAL_DNS_FILE: return "dns-file";
    case JOURNAL_DNS_FILE_BACK: return "dns-file-back";
    case JOURNAL_DNS_LINK: return "dns-link";
    case JOURNAL_DNS_LINK_BACK: return "dns-link-back";
    case JOURNAL_IPV6_BLOCKED: return "ipv6-blocked";
    case JOURNAL_IPV6_BLOCK_BACK: return "ipv6-block-back";
    }
    return "";
}

bool kind_of(const std::string& tag, JournalKind* out) {
    for (int k = JOURNAL_ROUTE_ADDED; k <= JOURNAL_IPV6_BLOCK_BACK; ++k) {
        if (tag == tag_of(static_cast<JournalKind>(k))) {
            *out = static_cast<JournalKind>(k);
            return true;
        }
    }
    return false;
}

std::string ip_text(uint32_t be) {
    char text[16];
    return ipv4_to_text(be, text, sizeof text);
}

bool parse_ip(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

// Decimal digits only, at most `max`.
bool parse_number(const std::string& text, uint32_t max, uint32_t* out) {
    // Ten digits cover every uint32_t value and keep v below 10^10, far inside uint64_t, so
    // nothing overflows before the range check: 4294967296 passes the length test and then fails
    // at max. Leading zeros are accepted, while signs and spaces are not.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_name(const std::string& text) {
    // Bytes at or below a space, tab and newline among them, and slashes are refused; an empty
    // name passes here, and journal_check refuses an empty route interface.
    if (text.size() > JOURNAL_NAME_MAX) return false;
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) <= ' '; });
}

bool parse_route(const std::vector<std::string>& f, JournalRoute* r) {
    uint32_t prefix = 0;
    // On a false result some fields of r may already be set while the rest keep their old values;
    // callers then discard r.
    if (f.size() != kRouteFields) return false;
    bool ok = parse_ip(f[1], &r->dst) && parse_number(f[2], 32, &prefix) &&
              parse_ip(f[3], &r->gateway) && parse_name(f[4]) &&
              parse_number(f[5], UINT32_MAX, &r->metric) && parse_number(f[6], 255, &r->origin) &&
              parse_number(f[7], 255, &r->scope) && parse_number(f[8], 255, &r->type) &&
              parse_ip(f[9], &r->source) && parse_number(f[10], UINT32_MAX, &r->flags);
    r->prefix = static_cast<int>(prefix);
    r->ifname = f[4];
    return ok;
}

bool parse_entry(const std::vector<std::string>& f, JournalEntry* e) {
    // Each kind has its own field count, so one field too many or too few fails the line.
    if (f.empty() || !kind_of(f[0], &e->kind)) return false;
    uint32_t index = 0;
    switch (e->kind) {
    case JOURNAL_ROUTE_ADDED:
    case JOURNAL_ROUTE_GONE:
    case JOURNAL_ROUTE_DELETED: return parse_route(f, &e->route);
    case JOURNAL_DNS_FILE:
        e->path = f.size() == 3 ? f[1] : "";
        e->existed = f.size() == 3 && f[2] == "1";
        return f.size() == 3 && !e->path.empty() && e->path[0] == '/' &&
               (f[2] == "0" || f[2] == "1");
    case JOURNAL_DNS_FILE_BACK:
        e->path = f.size() == 2 ? f[1] : "";
        return f.size() == 2 && !e->path.empty() && e->path[0] == '/';
    case JOURNAL_DNS_LINK:
        // Index 0 is refused, and the INT32_MAX limit lets the value fit the int field.
        if (f.size() != 3 || !parse_number(f[1], INT32_MAX, &index) || index == 0 ||
            !parse_name(f[2]))
            return false;
        e->index = static_cast<int>(index);
        e->ifname = f[2];
        return true;
    case JOURNAL_DNS_LINK_BACK:
        if (f.size() != 2 || !parse_number(f[1], INT32_MAX, &index) || index == 0) return false;
        e->index = static_cast<int>(index);
        return true;
    case JOURNAL_IPV6_BLOCKED:
    case JOURNAL_IPV6_BLOCK_BACK: return f.size() == 1;
    }
    return false;
}

// There is always at least one field: an empty line gives one empty field, and a, two tabs, b
// gives a, an empty field and b.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
    // The cast to unsigned char keeps bytes above 127 inside the input range tolower defines.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool adapter_name(const std::string& name, const JournalRules& rules) {
    const std::string& prefix = rules.adapter_prefix;
    // With no prefix, the name must equal one of the listed adapters, ignoring case.
    if (prefix.empty()) {
        return std::any_of(rules.adapters.begin(), rules.adapters.end(),
                           [&](const std::string& a) { return same_ignoring_case(a, name); });
    }
    // With a prefix, the name is that prefix, case-sensitive, followed by one or more decimal
    // digits, at most ifname_max in all: for a prefix tap, tap0 and tap12 pass, while tap and tapx
    // do not.
    if (name.size() <= prefix.size() || name.size() > rules.ifname_max ||
        name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// journal_review uses any verdict other than JOURNAL_OK as its refusal reason; the last return
// covers a value outside the listed ones.
const char* journal_verdict_text(JournalVerdict verdict) {
    switch (verdict) {
    case JOURNAL_OK: return "accepted";
    case JOURNAL_BAD_HEADER: return "no journal header of a known version";
    case JOURNAL_BAD_LINE: return "a line that does not parse";
    case JOURNAL_FOREIGN_FILE: return "a file other than the configured resolver file";
    case JOURNAL_FOREIGN_ROUTE: return "a route this program never changes";
    case JOURNAL_FOREIGN_LINK:
        return "DNS of an interface that is not one of this program's adapters";
    }
    return "refused";
}

// journal_parse requires the third header field to be decimal digits within uint32_t, so a scope
// of any other form produces a file whose header reads back as bad.
std::string journal_header(const std::string& scope) { return "journal\t1\t" + scope + "\n"; }

// The newline is appended last, so a line cut short in the store has none and journal_parse
// ignores it.
std::string journal_line(const JournalEntry& e) {
    std::string line = tag_of(e.kind);
    auto add = [&](const std::string& field) {
        line += '\t';
        line += field;
    };
    switch (e.kind) {
    case JOURNAL_ROUTE_ADDED:
    case JOURNAL_ROUTE_GONE:
    case JOURNAL_ROUTE_DELETED: {
        const JournalRoute& r = e.route;
        add(ip_text(r.dst));
        add(std::to_string(r.prefix));
        add(ip_text(r.gateway));
        add(r.ifname);
        add(std::to_string(r.metric));
        add(std::to_string(r.origin));
        add(std::to_string(r.scope));
        add(std::to_string(r.type));
        add(ip_text(r.source));
        add(std::to_string(r.flags));
        break;
    }
    case JOURNAL_DNS_FILE:
        add(e.path);
        add(e.existed ? "1" : "0");
        break;
    case JOURNAL_DNS_FILE_BACK: add(e.path); break;
    case JOURNAL_DNS_LINK:
        add(std::to_string(e.index));
        add(e.ifname);
        break;
    case JOURNAL_DNS_LINK_BACK: add(std::to_string(e.index)); break;
    case JOURNAL_IPV6_BLOCKED:
    case JOURNAL_IPV6_BLOCK_BACK: break;
    }
    return line + "\n";
}

JournalVerdict journal_parse(const std::string& text, std::string* scope,
                             std::vector<JournalEntry>* entries, int* bad_line) {
    entries->clear();
    // Lines are counted from 1, header included, so *bad_line names the line as it stands in the
    // file.
    if (bad_line) *bad_line = 0;
    size_t pos = 0;
    int number = 0;
    bool header = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // torn last line: its change never began
        ++number;
        std::vector<std::string> fields = split_tabs(text.substr(pos, end - pos));
        pos = end + 1;
        if (!header) {
            // The header's number is checked only for its form; beyond that it is just handed back
            // as the scope text.
            uint32_t id = 0;
            if (fields.size() != 3 || fields[0] != "journal" || fields[1] != "1" ||
                !parse_number(fields[2], UINT32_MAX, &id)) {
                if (bad_line) *bad_line = number;
                return JOURNAL_BAD_HEADER;
            }
            if (scope) *scope = fields[2];
            header = true;
            continue;
        }
        JournalEntry e;
        // On a bad line, entries parsed before it stay in *entries; journal_review clears them.
        if (!parse_entry(fields, &e)) {
            if (bad_line) *bad_line = number;
            return JOURNAL_BAD_LINE;
        }
        entries->push_back(std::move(e));
    }
    // A file without even its header line records nothing (its first change never began).
    if (!header && number > 0) return JOURNAL_BAD_HEADER;
    return JOURNAL_OK;
}

JournalVerdict journal_check(const JournalEntry& e, const JournalRules& rules) {
    const JournalRoute& r = e.route;
    switch (e.kind) {
    case JOURNAL_ROUTE_ADDED:
    case JOURNAL_ROUTE_GONE:
        // Only the host routes that pin the engine's peers are ever made outside the adapter.
        if (r.prefix != 32 || r.origin != rules.own_origin || r.type != rules.unicast_type ||
            r.flags != 0 || r.source != 0 || r.ifname.empty() ||
            r.ifname.size() > rules.ifname_max) {
            return JOURNAL_FOREIGN_ROUTE;
        }
        return JOURNAL_OK;
    // The gateway, metric, origin and source of a deleted route are not checked, and the only flag
    // allowed is rules.onlink_flag.
    case JOURNAL_ROUTE_DELETED:
        // Only default routes are ever deleted, and made again as they were.
        if (r.prefix != 0 || r.dst != 0 || r.type != rules.unicast_type ||
            (r.flags & ~rules.onlink_flag) != 0 || r.ifname.empty() ||
            r.ifname.size() > rules.ifname_max) {
            return JOURNAL_FOREIGN_ROUTE;
        }
        return JOURNAL_OK;
    case JOURNAL_DNS_FILE:
    case JOURNAL_DNS_FILE_BACK:
        // An exact string match with the one configured file; with no file configured, every DNS
        // file entry is refused.
        return !rules.resolv_conf.empty() && e.path == rules.resolv_conf ? JOURNAL_OK
                                                                         : JOURNAL_FOREIGN_FILE;
    case JOURNAL_DNS_LINK:
        return adapter_name(e.ifname, rules) ? JOURNAL_OK : JOURNAL_FOREIGN_LINK;
    // These kinds carry no field that a rule judges, so they always pass.
    case JOURNAL_DNS_LINK_BACK:
    case JOURNAL_IPV6_BLOCKED:
    case JOURNAL_IPV6_BLOCK_BACK: return JOURNAL_OK;
    }
    return JOURNAL_BAD_LINE;
}

// Route identity for pairing ADDED with GONE and for has_added; origin, scope, type, source and
// flags play no part.
bool journal_same_route(const JournalRoute& a, const JournalRoute& b) {
    return a.dst == b.dst && a.prefix == b.prefix && a.gateway == b.gateway &&
           a.metric == b.metric && a.ifname == b.ifname;
}

JournalReplay journal_replay(const std::vector<JournalEntry>& entries) {
    JournalReplay out;
    std::vector<JournalRoute> deleted;
    for (const JournalEntry& e : entries) {
        switch (e.kind) {
        case JOURNAL_ROUTE_ADDED: out.delete_routes.push_back(e.route); break;
        // One GONE cancels only the first matching ADDED, so two ADDED of the same route and one
        // GONE leave one route to delete.
        case JOURNAL_ROUTE_GONE: {
            auto it =
                std::find_if(out.delete_routes.begin(), out.delete_routes.end(),
                             [&](const JournalRoute& a) { return journal_same_route(a, e.route); });
            if (it != out.delete_routes.end()) out.delete_routes.erase(it);
            break;
        }
        // No later entry removes a route from this list.
        case JOURNAL_ROUTE_DELETED: deleted.push_back(e.route); break;
        case JOURNAL_DNS_FILE: out.files.emplace_back(e.path, e.existed); break;
        // A back entry removes every remaining entry for that path, however many were recorded.
        case JOURNAL_DNS_FILE_BACK:
            out.files.erase(std::remove_if(out.files.begin(), out.files.end(),
                                           [&](const auto& f) { return f.first == e.path; }),
                            out.files.end());
            break;
        case JOURNAL_DNS_LINK: out.links.emplace_back(e.index, e.ifname); break;
        // Links are matched on index alone; the interface name is not compared.
        case JOURNAL_DNS_LINK_BACK:
            out.links.erase(std::remove_if(out.links.begin(), out.links.end(),
                                           [&](const auto& l) { return l.first == e.index; }),
                            out.links.end());
            break;
        // Only the last IPv6 entry counts: blocked, back, blocked leaves unblock_ipv6 true.
        case JOURNAL_IPV6_BLOCKED: out.unblock_ipv6 = true; break;
        case JOURNAL_IPV6_BLOCK_BACK: out.unblock_ipv6 = false; break;
        }
    }
    // Reversed so routes are made again in the reverse order of their deletion: deleting A and
    // then B gives B, then A.
    out.create_routes.assign(deleted.rbegin(), deleted.rend());
    return out;
}
