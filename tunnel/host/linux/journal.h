// The crash journal on Linux: before the host changes something that outlives the program (a
// default route, a host route pinned outside the adapter, the DNS configuration, the IPv6
// block), it appends what undoes it to a file under the state directory and syncs it. A later
// run replays journals whose writer is gone; restore replays this run's own. Routes on the
// adapter need no record: the adapter, and every route on it, disappears with the process.
// The entries, their text and what a found journal may ask for are tunnel/host/journal_format.h.
//
// The state directory is created 0700 and used only when it is a real directory owned by the
// effective user that nobody else can write to; otherwise nothing is journaled, so no change
// that needs the journal is made, and nothing found there is obeyed. Every file in it is opened
// relative to the directory without following links; new ones are created exclusively.
//
// One file per process, "host-journal.<pid>", locked (flock) by its writer for as long as it
// lives, so a replay never touches the journal of a running program. A journal that does not
// parse, or asks for something this program never does, is set aside as
// "host-journal.<pid>.refused" and not obeyed.
#pragma once

#include <string>
#include <vector>

#include "tunnel/host/journal_book.h"
#include "tunnel/host/journal_format.h"
#include "tunnel/host/linux/netlink.h"

// The record of a kernel route on interface `ifname`, and the kernel route a record names (its
// interface looked up by name: 0 when there is none of that name).
JournalRoute journal_route_of(const KernelRoute& route, const std::string& ifname);
KernelRoute kernel_route_of(const JournalRoute& record);

// The rules a found journal is held to on Linux, for this resolver file and adapter prefix.
JournalRules linux_journal_rules(const std::string& resolv_conf, const std::string& adapter_prefix);

class HostJournal : private JournalStore {
public:
    HostJournal(std::string dir, JournalRules rules);
    ~HostJournal();
    HostJournal(const HostJournal&) = delete;
    HostJournal& operator=(const HostJournal&) = delete;

    // Each returns false when the record could not be made durable: the change it announces
    // must then not be made.
    bool route_added(const JournalRoute& r);     // undo: delete it
    bool route_deleted(const JournalRoute& r);   // undo: create it again
    // The resolver file is about to be replaced; its bytes are kept first.
    bool dns_file(const std::string& path);
    bool dns_link(int index, const std::string& ifname);
    bool ipv6_blocked();
    // Records of changes undone: kept in memory even when the file cannot be written (then a
    // replay repeats an undo that is already done, which changes nothing).
    void route_gone(const JournalRoute& r);  // an added route that is deleted again
    // Puts the kept bytes back (or removes a file that did not exist) and ends the record.
    bool give_back_dns_file(const std::string& path);
    void dns_link_given_back(int index);
    void ipv6_block_back();

    // Deleted routes recorded in this run and not created again since, newest first.
    std::vector<JournalRoute> deleted_routes() const;
    bool has_added(const JournalRoute& r) const;
    bool has_dns_file(const std::string& path) const;
    bool has_dns_link(int index) const;
    bool has_ipv6_block() const;
    // Replays this run's journal and removes it.
    void replay_own();
    // Replays and removes every other journal in the directory whose writer is gone and that
    // was written in this network namespace; sets aside those that may not be obeyed.
    void replay_others();

    // The resolver file's bytes, put back in place (same file, so links and mounts hold).
    static bool write_file_bytes(const std::string& path, const std::string& bytes);
    static bool read_file_bytes(const std::string& path, std::string* bytes, bool* exists);

private:
    bool open_dir();
    bool append(const std::string& line) override;
    void replay(const std::vector<JournalEntry>& entries, const std::string& backup_name);

    std::string dir_;
    JournalRules rules_;
    int dir_fd_ = -1;
    bool dir_refused_ = false;
    std::string name_;  // host-journal.<pid>
    int fd_ = -1;
    bool broken_ = false;  // a write failed: nothing more goes to the file
    JournalBook book_{*this};
};
