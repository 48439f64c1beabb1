// The crash journal as both host backends keep it, apart from the file handling (the OS folders
// do that): a run's entries, written durably before each change and kept in memory for what
// the run still has to undo, and the decision about a journal file an earlier run left behind.
#pragma once

#include <string>
#include <vector>

#include "tunnel/host/journal_format.h"

// Where a run's journal lines go: the host backend's own file.
class JournalStore {
public:
    virtual ~JournalStore() = default;
    // Appends one line (journal_line) and makes it durable, starting the file with its header
    // when there is none yet; false when the line could not be made durable.
    virtual bool append(const std::string& line) = 0;
};

// The entries of this run.
class JournalBook {
public:
    explicit JournalBook(JournalStore& store) : store_(store) {}

    // A change announced: in the store first, then in memory; false (and nothing remembered)
    // when the store cannot take it, and then the change must not be made.
    bool change(const JournalEntry& entry);
    // A change undone: remembered whatever the store says (a replay then repeats an undo that
    // is already done, which changes nothing).
    void undone(const JournalEntry& entry);
    // Everything recorded in this run, in order.
    const std::vector<JournalEntry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    void forget() { entries_.clear(); }

    // Deleted routes recorded in this run and not created again since, newest first.
    std::vector<JournalRoute> deleted_routes() const;
    bool has_added(const JournalRoute& route) const;
    bool has_dns_file(const std::string& path) const;
    bool has_dns_link(int index) const;
    bool has_ipv6_block() const;

private:
    JournalStore& store_;
    std::vector<JournalEntry> entries_;
};

// What to do with a journal file an earlier run left behind.
enum JournalFinding : int32_t {
    JOURNAL_FOUND_REPLAY,     // obey it, then remove it
    JOURNAL_FOUND_ELSEWHERE,  // written in another scope (network namespace): left for a run there
    JOURNAL_FOUND_REFUSED,    // set it aside, never obeyed
};

// Decides about the journal file at `path` (only for the log) whose bytes are `text`, written in
// `scope` or elsewhere: a journal that does not parse or asks for anything `rules`
// do not allow is refused; `unusable`, when not null, refuses it without a look (the file is
// not one this program could have written). Logs a refusal, and a replay that will change
// something. On JOURNAL_FOUND_REPLAY, `entries` holds what it records.
JournalFinding journal_review(const std::string& path, const std::string& text,
                              const char* unusable,
                              const JournalRules& rules, const std::string& scope,
                              std::vector<JournalEntry>* entries);
