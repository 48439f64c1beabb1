// The crash journal: before the Linux host changes something that outlives the program (a
// default route, a route pinned outside the adapter, the DNS configuration), it appends what
// undoes it to a file under the state directory and syncs it. A later run replays journals
// whose writer is gone; restore replays this run's own. Routes on the adapter need no record:
// the adapter, and every route on it, disappears with the process.
//
// One file per process, "host-journal.<pid>", locked (flock) by its writer for as long as it
// lives, so a replay never touches the journal of a running program. Lines are tab-separated
// fields; a torn last line is ignored.
#pragma once

#include <string>
#include <vector>

#include "tunnel/host/linux/netlink.h"

struct JournalRoute {
    KernelRoute route;
    std::string ifname;          // the interface by name: indexes do not survive a reboot
};

class HostJournal {
public:
    explicit HostJournal(std::string dir);
    ~HostJournal();

    // Each returns false when the record could not be made durable (the change then goes
    // ahead without crash safety).
    bool route_added(const JournalRoute& r);     // undo: delete it
    bool route_gone(const JournalRoute& r);      // an added route that is deleted again
    bool route_deleted(const JournalRoute& r);   // undo: create it again
    // The resolver file is about to be replaced; its bytes are kept first.
    bool dns_file(const std::string& path);
    // Puts the kept bytes back (or removes a file that did not exist) and ends the record.
    bool give_back_dns_file(const std::string& path);
    bool dns_link(int index, const std::string& ifname);
    bool dns_link_given_back(int index);

    // Deleted routes recorded in this run and not created again since, newest first.
    std::vector<JournalRoute> deleted_routes() const;
    bool has_added(const JournalRoute& r) const;
    bool has_dns_file(const std::string& path) const;
    bool has_dns_link(int index) const;
    // Replays this run's journal (added routes deleted, deleted routes created again, DNS
    // given back) and removes it.
    void replay_own();
    // Replays and removes every other journal in the directory whose writer is gone and that
    // was written in this network namespace.
    void replay_others();

    // The resolver file's bytes, put back in place (same file, so links and mounts hold).
    static bool write_file_bytes(const std::string& path, const std::string& bytes);
    static bool read_file_bytes(const std::string& path, std::string* bytes, bool* exists);

private:
    bool append(const std::vector<std::string>& fields);
    std::string backup_path(const std::string& journal_path) const;

    std::string dir_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::vector<std::string>> lines_;
};

// Replays parsed journal lines on the host. Exposed for the journal's own use.
void replay_journal_lines(const std::vector<std::vector<std::string>>& lines,
                          const std::string& backup);
