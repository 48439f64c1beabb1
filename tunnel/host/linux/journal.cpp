/*
 * Writes and replays the Linux crash journal. Each recording method builds a JournalEntry and
 * hands it to book_, which is constructed on this object as its JournalStore; the append override
 * is what writes lines to this process's file, creating it on first use with a header naming the
 * network namespace and taking an exclusive flock. The state directory is opened once by open_dir,
 * and every file in it is then reached by openat on dir_fd_. replay turns entries into a
 * JournalReplay plan and carries it out through netlink, the resolver file and resolved;
 * replay_own runs it on this run's book, replay_others on journals whose lock nobody holds.
 */
#include "tunnel/host/linux/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "tunnel/host/linux/dns.h"

namespace {

constexpr const char* kPrefix = "host-journal.";
constexpr const char* kBackupSuffix = ".resolv";
constexpr const char* kRefusedSuffix = ".refused";
// Every read of a file here stops at 1 MiB, so an oversized file is refused rather than read
// whole.
constexpr size_t kMaxFileBytes = 1 << 20;

// The inode number of this process's network namespace tells namespaces apart; it becomes the
// journal header's scope. "0" when it cannot be read.
std::string netns_id() {
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) != 0) return "0";
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Loops over partial writes and retries on EINTR; a write of zero bytes counts as failure, so the
// loop cannot spin.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, std::string* bytes) {
    bytes->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A file of exactly 1 << 20 bytes is accepted (the total never exceeds the limit); one
        // more byte is refused.
        if (n < 0 || bytes->size() + static_cast<size_t>(n) > kMaxFileBytes) return false;
        if (n == 0) return true;
        bytes->append(buf, static_cast<size_t>(n));
    }
}

// A file of the state directory that this user alone wrote: a regular file it owns that nobody
// else may write to.
bool own_private_file(int fd) {
    struct stat st {};
    // 022 masks the group and other write bits: mode 0600 or 0644 passes, 0664 fails.
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

// The bytes of a file of the state directory, opened without following a link.
bool read_own_file(int dir_fd, const std::string& name, std::string* bytes) {
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open; own_private_file then
    // rejects it as not regular.
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = own_private_file(fd) && read_all(fd, bytes);
    close(fd);
    return ok;
}

// A new file of the state directory: created exclusively, never through a link. A leftover of
// the same name (this run's own earlier backup) is removed first.
int create_own_file(int dir_fd, const std::string& name, int extra_flags) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags;
    int fd = openat(dir_fd, name.c_str(), flags, 0600);
    // Removed and retried once only; if the unlink fails, -1 comes back with the first open's
    // errno.
    if (fd < 0 && errno == EEXIST && unlinkat(dir_fd, name.c_str(), 0) == 0) {
        fd = openat(dir_fd, name.c_str(), flags, 0600);
    }
    return fd;
}

// Only the prefix followed by one or more digits: backup copies (".resolv") and set-aside files
// (".refused") do not match and are never reviewed.
bool journal_name(const std::string& name) {
    size_t n = strlen(kPrefix);
    if (name.size() <= n || name.compare(0, n, kPrefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<long>(n), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Kernel priority, protocol and prefsrc become metric, origin and source; the interface is kept by
// name.
JournalRoute journal_route_of(const KernelRoute& r, const std::string& ifname) {
    JournalRoute j;
    j.dst = r.dst;
    j.prefix = r.prefix;
    j.gateway = r.gateway;
    j.ifname = ifname;
    j.metric = r.priority;
    j.origin = r.protocol;
    j.scope = r.scope;
    j.type = r.type;
    j.source = r.prefsrc;
    j.flags = r.nh_flags;
    return j;
}

KernelRoute kernel_route_of(const JournalRoute& j) {
    KernelRoute r;
    r.dst = j.dst;
    r.prefix = j.prefix;
    r.gateway = j.gateway;
    // 0 both when the record has no name and when no interface of that name exists now; replay
    // skips such routes.
    r.oif = j.ifname.empty() ? 0 : static_cast<int>(if_nametoindex(j.ifname.c_str()));
    r.priority = j.metric;
    r.protocol = static_cast<uint8_t>(j.origin);
    r.scope = static_cast<uint8_t>(j.scope);
    r.type = static_cast<uint8_t>(j.type);
    r.prefsrc = j.source;
    r.nh_flags = j.flags;
    return r;
}

JournalRules linux_journal_rules(const std::string& resolv_conf,
                                 const std::string& adapter_prefix) {
    JournalRules rules;
    rules.resolv_conf = resolv_conf;
    rules.adapter_prefix = adapter_prefix;
    // IFNAMSIZ counts the terminating NUL, so the longest name is 15 characters.
    rules.ifname_max = IFNAMSIZ - 1;
    rules.own_origin = RTPROT_STATIC;
    rules.unicast_type = RTN_UNICAST;
    rules.onlink_flag = RTNH_F_ONLINK;
    return rules;
}

HostJournal::HostJournal(std::string dir, JournalRules rules)
    : dir_(std::move(dir)), rules_(std::move(rules)), name_(kPrefix + std::to_string(getpid())) {}

HostJournal::~HostJournal() {
    if (fd_ >= 0) close(fd_);  // the file stays: a later run replays it
    if (dir_fd_ >= 0) close(dir_fd_);
}

// The outcome is kept either way: once open, dir_fd_ is reused; once refused, it is neither
// retried nor logged again.
bool HostJournal::open_dir() {
    if (dir_fd_ >= 0) return true;
    if (dir_refused_) return false;
    const char* why = nullptr;
    char detail[96] = {};
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        snprintf(detail, sizeof detail, "it cannot be created (%s)", strerror(errno));
        why = detail;
    }
    // Opened only when mkdir succeeded or found an existing entry; O_NOFOLLOW and O_DIRECTORY make
    // a link or non-directory fail with ELOOP or ENOTDIR.
    int fd = why ? -1 : open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (!why && fd < 0) {
        snprintf(detail, sizeof detail, "it cannot be opened as a directory (%s)",
                 errno == ELOOP || errno == ENOTDIR ? "a symbolic link or not a directory"
                                                    : strerror(errno));
        why = detail;
    } else if (!why && fstat(fd, &st) != 0) {
        why = "it cannot be examined";
    } else if (!why && st.st_uid != geteuid()) {
        snprintf(detail, sizeof detail, "it belongs to uid %u, not to uid %u",
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        why = detail;
    } else if (!why && (st.st_mode & 022) != 0) {
        snprintf(detail, sizeof detail, "others may write to it (mode %03o)",
                 static_cast<unsigned>(st.st_mode & 0777));
        why = detail;
    }
    if (why) {
        if (fd >= 0) close(fd);
        dir_refused_ = true;
        log_write(LogLevel::error,
                  "state directory %s refused: %s; no crash journal, so default-route mode cannot "
                  "be used",
                  dir_.c_str(), why);
        return false;
    }
    dir_fd_ = fd;
    return true;
}

// On first use the file is created exclusively, locked without waiting and given its header before
// any entry; if any of that fails, the half-made file is removed. Each line is then flushed with
// fdatasync before true is returned.
bool HostJournal::append(const std::string& line) {
    if (!open_dir()) return false;
    if (fd_ < 0) {
        int fd = create_own_file(dir_fd_, name_, O_APPEND);
        bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                  write_all(fd, journal_header(netns_id()));
        if (!ok) {
            log_write(LogLevel::error, "crash journal %s/%s cannot be made: %s", dir_.c_str(),
                      name_.c_str(), strerror(errno));
            if (fd >= 0) {
                close(fd);
                unlinkat(dir_fd_, name_.c_str(), 0);
            }
            return false;
        }
        fd_ = fd;
    }
    // Once a write has failed, every later line is refused.
    if (broken_) return false;
    if (!write_all(fd_, line) || fdatasync(fd_) != 0) {
        // A line half written would spoil the lines after it: no more lines go to this file.
        // It stays open and locked, so no other run replays what this one still holds.
        log_write(LogLevel::error, "crash journal %s/%s cannot be written: %s", dir_.c_str(),
                  name_.c_str(), strerror(errno));
        broken_ = true;
        return false;
    }
    return true;
}

namespace {

JournalEntry entry_of(JournalKind kind) {
    JournalEntry e;
    e.kind = kind;
    return e;
}

JournalEntry route_entry(JournalKind kind, const JournalRoute& r) {
    JournalEntry e = entry_of(kind);
    e.route = r;
    return e;
}

}  // namespace

bool HostJournal::route_added(const JournalRoute& r) {
    return book_.change(route_entry(JOURNAL_ROUTE_ADDED, r));
}

bool HostJournal::route_deleted(const JournalRoute& r) {
    return book_.change(route_entry(JOURNAL_ROUTE_DELETED, r));
}

void HostJournal::route_gone(const JournalRoute& r) {
    book_.undone(route_entry(JOURNAL_ROUTE_GONE, r));
}

// The current bytes are read first. A missing resolver file still succeeds, with existed false and
// no copy made, so giving it back removes the file. The copy is synced before the entry goes to
// the book, so any replay that sees the entry can find it.
bool HostJournal::dns_file(const std::string& path) {
    std::string bytes;
    bool exists = false;
    if (!read_file_bytes(path, &bytes, &exists) || !open_dir()) return false;
    if (exists) {
        int fd = create_own_file(dir_fd_, name_ + kBackupSuffix, 0);
        if (fd < 0) return false;
        bool ok = write_all(fd, bytes) && fsync(fd) == 0;
        if (close(fd) != 0 || !ok) return false;
    }
    JournalEntry e = entry_of(JOURNAL_DNS_FILE);
    e.path = path;
    e.existed = exists;
    return book_.change(e);
}

bool HostJournal::give_back_dns_file(const std::string& path) {
    // The last DNS_FILE entry for this path decides; with none, a kept copy is expected.
    bool existed = true;
    for (const JournalEntry& e : book_.entries()) {
        if (e.kind == JOURNAL_DNS_FILE && e.path == path) existed = e.existed;
    }
    if (existed) {
        std::string bytes;
        // On failure the record stays open and the copy is kept.
        if (dir_fd_ < 0 || !read_own_file(dir_fd_, name_ + kBackupSuffix, &bytes)) return false;
        if (!write_file_bytes(path, bytes)) return false;
    } else {
        unlink(path.c_str());
    }
    if (dir_fd_ >= 0) unlinkat(dir_fd_, (name_ + kBackupSuffix).c_str(), 0);
    JournalEntry e = entry_of(JOURNAL_DNS_FILE_BACK);
    e.path = path;
    book_.undone(e);
    return true;
}

bool HostJournal::dns_link(int index, const std::string& ifname) {
    JournalEntry e = entry_of(JOURNAL_DNS_LINK);
    e.index = index;
    e.ifname = ifname;
    return book_.change(e);
}

void HostJournal::dns_link_given_back(int index) {
    JournalEntry e = entry_of(JOURNAL_DNS_LINK_BACK);
    e.index = index;
    book_.undone(e);
}

bool HostJournal::ipv6_blocked() { return book_.change(entry_of(JOURNAL_IPV6_BLOCKED)); }

void HostJournal::ipv6_block_back() { book_.undone(entry_of(JOURNAL_IPV6_BLOCK_BACK)); }

std::vector<JournalRoute> HostJournal::deleted_routes() const { return book_.deleted_routes(); }

bool HostJournal::has_added(const JournalRoute& r) const { return book_.has_added(r); }

bool HostJournal::has_dns_file(const std::string& path) const { return book_.has_dns_file(path); }

bool HostJournal::has_dns_link(int index) const { return book_.has_dns_link(index); }

bool HostJournal::has_ipv6_block() const { return book_.has_ipv6_block(); }

// Follows links, as the resolver file is often one. A missing file gives true with exists false; a
// file that is not regular, unreadable or over 1 MiB gives false with exists true.
bool HostJournal::read_file_bytes(const std::string& path, std::string* bytes, bool* exists) {
    bytes->clear();
    *exists = false;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    *exists = true;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, bytes);
    close(fd);
    return ok;
}

bool HostJournal::write_file_bytes(const std::string& path, const std::string& bytes) {
    // Rewritten in place rather than replaced by a rename: the resolver file is often a
    // symbolic link or a bind mount, which a rename would break or cannot cross. The path is
    // the configured resolver file, which only the administrator chooses.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, bytes) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// backup_name pairs the kept resolver copy with the journal being replayed: its name plus
// ".resolv".
void HostJournal::replay(const std::vector<JournalEntry>& entries, const std::string& backup_name) {
    JournalReplay plan = journal_replay(entries);
    // Routes pinned outside the adapter go first, then the host's own default routes come
    // back, then the DNS and IPv6.
    for (const JournalRoute& j : plan.delete_routes) {
        KernelRoute r = kernel_route_of(j);
        // Records whose interface no longer exists by name are skipped.
        if (r.oif > 0) netlink::delete_route(r, true);
    }
    for (const JournalRoute& j : plan.create_routes) {
        KernelRoute r = kernel_route_of(j);
        if (r.oif > 0) netlink::add_route(r);  // one that is already back: -NLE_EXIST
    }
    for (const auto& [path, existed] : plan.files) {
        // Only the configured resolver file is ever rewritten or removed, whatever path an entry
        // names.
        if (path != rules_.resolv_conf) continue;
        if (existed) {
            std::string bytes;
            if (dir_fd_ >= 0 && read_own_file(dir_fd_, backup_name, &bytes)) {
                write_file_bytes(path, bytes);
            } else {
                log_write(LogLevel::error, "the kept copy of %s is missing: it is left as it is",
                          path.c_str());
            }
        } else {
            unlink(path.c_str());
        }
    }
    for (const auto& [index, ifname] : plan.links) {
        // Reverted only while the name still has the recorded index, so another interface that has
        // since taken the index is left alone.
        if (if_nametoindex(ifname.c_str()) == static_cast<unsigned>(index)) {
            dns::resolved_revert(index);
        }
    }
    if (plan.unblock_ipv6) netlink::block_ipv6_outside(false);
}

// With nothing recorded and no file open there is nothing to do. Afterwards the lock is dropped
// with the file and the state is reset, so the next change starts a new file with a fresh header.
void HostJournal::replay_own() {
    if (book_.empty() && fd_ < 0) return;
    replay(book_.entries(), name_ + kBackupSuffix);
    if (dir_fd_ >= 0) {
        unlinkat(dir_fd_, (name_ + kBackupSuffix).c_str(), 0);
        unlinkat(dir_fd_, name_.c_str(), 0);
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    broken_ = false;
    book_.forget();
}

void HostJournal::replay_others() {
    if (!open_dir()) return;
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, hence a
    // duplicate; rewinddir because the duplicate shares dir_fd_'s position.
    int list_fd = dup(dir_fd_);
    DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (!d) {
        if (list_fd >= 0) close(list_fd);
        return;
    }
    rewinddir(d);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (!journal_name(name)) continue;
        // Skipped only while this run's file is open: one left by an earlier process with the same
        // pid is replayed like any other.
        if (name == name_ && fd_ >= 0) continue;  // ours, in use
        names.push_back(name);
    }
    closedir(d);
    // Lexicographic, not numeric: "host-journal.100" comes before "host-journal.99".
    std::sort(names.begin(), names.end());
    const std::string here = netns_id();
    for (const std::string& name : names) {
        int fd = openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its writer is still running
            close(fd);
            continue;
        }
        std::string text;
        const char* unusable = nullptr;
        if (!own_private_file(fd)) {
            unusable = "not a regular file of this user that only it may write";
        } else if (!read_all(fd, &text)) {
            unusable = "unreadable or too large";
        }
        std::vector<JournalEntry> entries;
        switch (journal_review(dir_ + "/" + name, text, unusable, rules_, here, &entries)) {
        case JOURNAL_FOUND_REFUSED:
            // Set aside for whoever wants to look at it; never obeyed.
            renameat(dir_fd_, name.c_str(), dir_fd_, (name + kRefusedSuffix).c_str());
            break;
        case JOURNAL_FOUND_ELSEWHERE: break;  // left for a run in its own network namespace
        case JOURNAL_FOUND_REPLAY:
            replay(entries, name + kBackupSuffix);
            unlinkat(dir_fd_, (name + kBackupSuffix).c_str(), 0);
            unlinkat(dir_fd_, name.c_str(), 0);
            break;
        }
        // The lock is held until after the file is unlinked, so no other run can take the same
        // journal meanwhile.
        close(fd);
    }
}
