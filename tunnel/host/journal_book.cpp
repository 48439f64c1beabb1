/*
 * Keeps a run's entries both in the durable store and in memory, the store first, and answers each
 * question about outstanding changes by replaying the whole in-memory list through journal_replay,
 * so every query costs time in proportion to the entries recorded. journal_review judges a
 * left-behind file in three stages: parse, a rule check of each entry, then the scope.
 */
#include "tunnel/host/journal_book.h"

#include <algorithm>

#include "base/log.h"

// The entry joins memory only after the store has taken it, so memory never holds an announced
// change that the file lacks.
bool JournalBook::change(const JournalEntry& entry) {
    if (!store_.append(journal_line(entry))) return false;
    entries_.push_back(entry);
    return true;
}

void JournalBook::undone(const JournalEntry& entry) {
    store_.append(journal_line(entry));
    entries_.push_back(entry);
}

// Every DELETED entry of the run, reversed by the replay so that the last one deleted comes first.
std::vector<JournalRoute> JournalBook::deleted_routes() const {
    return journal_replay(entries_).create_routes;
}

// Routes added and not yet marked gone, matched on destination, prefix, gateway, metric and
// interface name only.
bool JournalBook::has_added(const JournalRoute& route) const {
    const std::vector<JournalRoute> added = journal_replay(entries_).delete_routes;
    return std::any_of(added.begin(), added.end(),
                       [&](const JournalRoute& a) { return journal_same_route(a, route); });
}

bool JournalBook::has_dns_file(const std::string& path) const {
    const JournalReplay r = journal_replay(entries_);
    return std::any_of(r.files.begin(), r.files.end(),
                       [&](const auto& f) { return f.first == path; });
}

bool JournalBook::has_dns_link(int index) const {
    const JournalReplay r = journal_replay(entries_);
    return std::any_of(r.links.begin(), r.links.end(),
                       [&](const auto& l) { return l.first == index; });
}

bool JournalBook::has_ipv6_block() const { return journal_replay(entries_).unblock_ipv6; }

JournalFinding journal_review(const std::string& path, const std::string& text,
                              const char* unusable,
                              const JournalRules& rules, const std::string& scope,
                              std::vector<JournalEntry>* entries) {
    entries->clear();
    const char* refusal = unusable;
    int line = 0;
    std::string written_in;
    if (!refusal) {
        if (JournalVerdict v = journal_parse(text, &written_in, entries, &line)) {
            refusal = journal_verdict_text(v);
        }
    }
    // Entries map one to one onto the lines after the header, because parsing drops only a torn
    // final line, so the index gives the file line.
    for (size_t i = 0; i < entries->size() && !refusal; ++i) {
        if (JournalVerdict check = journal_check((*entries)[i], rules)) {
            refusal = journal_verdict_text(check);
            line = static_cast<int>(i) + 2;  // the header is line 1
        }
    }
    // A refusal through `unusable` leaves line at 0, and entries kept from a parse that failed
    // part way are dropped here too.
    if (refusal) {
        entries->clear();
        log_write(LogLevel::warning, "crash journal %s set aside, not obeyed: %s (line %d)",
                  path.c_str(), refusal, line);
        return JOURNAL_FOUND_REFUSED;
    }
    // Written in another scope: the routes it names are not here. (An empty file was made by a
    // run that died before its first line: nothing to undo, and removed.)
    if (!text.empty() && written_in != scope) {
        entries->clear();
        return JOURNAL_FOUND_ELSEWHERE;
    }
    if (!entries->empty()) {
        log_write(LogLevel::notice, "undoing what an earlier run left on the host (%s)",
                  path.c_str());
    }
    return JOURNAL_FOUND_REPLAY;
}
