// The crash journal's content, apart from where it is kept and how its entries are applied
// (the host backends do both): the entries a host records before it changes something that
// outlives the program, their one-line text form, the parse of a journal file, what a journal
// found on the host may ask for, and what replaying a set of entries comes down to.
//
// A journal file is a header line "journal<TAB>1<TAB><scope>" (the scope names the network
// namespace or its like, whose routes the entries name) and one line per entry, fields
// separated by tabs. A last line without its line feed was torn by a crash while the change it
// announced had not begun: it is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum JournalKind : int32_t {
    JOURNAL_ROUTE_ADDED,      // a host route made outside the adapter; undo: delete it
    JOURNAL_ROUTE_GONE,       // such a route deleted again: nothing left to undo
    JOURNAL_ROUTE_DELETED,    // one of the host's default routes deleted; undo: make it again
    JOURNAL_DNS_FILE,         // the resolver file is about to be replaced; undo: its kept bytes
    JOURNAL_DNS_FILE_BACK,    // the resolver file given back
    JOURNAL_DNS_LINK,         // per-link DNS set on the adapter; undo: revert the link
    JOURNAL_DNS_LINK_BACK,    // the link reverted
    JOURNAL_IPV6_BLOCKED,     // IPv6 to the outside refused; undo: lift it
    JOURNAL_IPV6_BLOCK_BACK,  // lifted
};

// A route as the host knows it, everything needed to make or delete it exactly. Addresses are
// in network order; origin, scope, type and flags are the host's own numbers.
struct JournalRoute {
    uint32_t dst = 0;
    int prefix = 0;
    uint32_t gateway = 0;  // 0: directly on the interface
    // By name: interface indexes do not survive a reboot. Linux: the interface's name; Windows:
    // its GUID in braces.
    std::string ifname;
    uint32_t metric = 0;
    uint32_t origin = 0;  // who made it (kernel, boot, static, dhcp, ...)
    uint32_t scope = 0;
    uint32_t type = 0;
    uint32_t source = 0;  // preferred source address, 0 when none
    uint32_t flags = 0;   // next-hop flags
};

struct JournalEntry {
    JournalKind kind = JOURNAL_ROUTE_ADDED;
    JournalRoute route;    // the route kinds
    std::string path;      // JOURNAL_DNS_FILE(_BACK): the resolver file
    bool existed = false;  // JOURNAL_DNS_FILE: the file existed before
    int index = 0;         // JOURNAL_DNS_LINK(_BACK): the interface index
    std::string ifname;    // JOURNAL_DNS_LINK: its name
};

// The longest interface name a journal line may hold: a GUID in braces (Windows).
constexpr size_t JOURNAL_NAME_MAX = 38;

// What a journal found on the host may ask for: only what this program could have written.
struct JournalRules {
    std::string resolv_conf;     // the one resolver file it replaces (none: empty)
    std::string adapter_prefix;  // its adapters are named prefix0, prefix1, ...
    std::vector<std::string> adapters;  // or, without a prefix, these are its adapters (any case)
    size_t ifname_max = JOURNAL_NAME_MAX;  // the longest interface name this host gives
    uint32_t own_origin = 0;     // the origin of the host routes it makes
    uint32_t unicast_type = 0;   // the type of a plain route
    uint32_t onlink_flag = 0;    // the only next-hop flag a host's default route may carry
};

// Why a journal, or one of its lines, was refused.
enum JournalVerdict : int32_t {
    JOURNAL_OK = 0,
    JOURNAL_BAD_HEADER,     // no header line, or another version
    JOURNAL_BAD_LINE,       // a line of unknown kind, wrong field count or malformed field
    JOURNAL_FOREIGN_FILE,   // a resolver file other than the configured one
    JOURNAL_FOREIGN_ROUTE,  // a route this program never adds or deletes
    JOURNAL_FOREIGN_LINK,   // per-link DNS on an interface that is not one of its adapters
};
const char* journal_verdict_text(JournalVerdict verdict);

// The header line for a journal written in `scope`, with its line feed.
std::string journal_header(const std::string& scope);
// One entry as a line, with its line feed.
std::string journal_line(const JournalEntry& entry);

// Parses a whole journal file: its header's scope and every complete entry line. On a refusal,
// `bad_line` (when given) receives the 1-based line number.
JournalVerdict journal_parse(const std::string& text, std::string* scope,
                             std::vector<JournalEntry>* entries, int* bad_line);
// Whether an entry of a journal found on the host may be obeyed.
JournalVerdict journal_check(const JournalEntry& entry, const JournalRules& rules);

// What replaying a run's entries comes down to, in the order it is to be done: host routes it
// made are deleted, the host's default routes it deleted are made again (the newest deletion
// first), resolver files and links given back, IPv6 unblocked.
struct JournalReplay {
    std::vector<JournalRoute> delete_routes;
    std::vector<JournalRoute> create_routes;
    std::vector<std::pair<std::string, bool>> files;  // path, existed before
    std::vector<std::pair<int, std::string>> links;   // index, name
    bool unblock_ipv6 = false;
};
JournalReplay journal_replay(const std::vector<JournalEntry>& entries);

// True when two records name the same route (destination, prefix, next hop, interface, metric).
bool journal_same_route(const JournalRoute& a, const JournalRoute& b);
