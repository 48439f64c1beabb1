#include "tunnel/host/linux/journal.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tunnel/host/linux/dns.h"

namespace {

constexpr const char* kPrefix = "host-journal.";
constexpr size_t kMaxFileBytes = 1 << 20;

std::string netns_id() {
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) != 0) return "?";
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string ip_text(uint32_t be) {
    in_addr a{};
    a.s_addr = be;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint32_t ip_value(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

long number(const std::string& text) { return strtol(text.c_str(), nullptr, 10); }

std::vector<std::string> route_fields(const char* tag, const JournalRoute& j) {
    const KernelRoute& r = j.route;
    return {tag,
            ip_text(r.dst),
            std::to_string(r.prefix),
            ip_text(r.gateway),
            j.ifname,
            std::to_string(r.priority),
            std::to_string(r.protocol),
            std::to_string(r.scope),
            std::to_string(r.type),
            ip_text(r.prefsrc),
            std::to_string(r.nh_flags)};
}

bool parse_route(const std::vector<std::string>& f, JournalRoute* out) {
    if (f.size() != 11) return false;
    KernelRoute& r = out->route;
    r.dst = ip_value(f[1]);
    r.prefix = static_cast<int>(number(f[2]));
    r.gateway = ip_value(f[3]);
    out->ifname = f[4];
    r.priority = static_cast<uint32_t>(number(f[5]));
    r.protocol = static_cast<uint8_t>(number(f[6]));
    r.scope = static_cast<uint8_t>(number(f[7]));
    r.type = static_cast<uint8_t>(number(f[8]));
    r.prefsrc = ip_value(f[9]);
    r.nh_flags = static_cast<uint32_t>(number(f[10]));
    return r.prefix >= 0 && r.prefix <= 32;
}

bool same_route(const JournalRoute& a, const JournalRoute& b) {
    return a.route.dst == b.route.dst && a.route.prefix == b.route.prefix &&
           a.route.gateway == b.route.gateway && a.route.priority == b.route.priority &&
           a.ifname == b.ifname;
}

std::vector<std::vector<std::string>> parse_lines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // torn last line: the change it announced never began
        std::vector<std::string> fields;
        size_t start = pos;
        for (;;) {
            size_t tab = text.find('\t', start);
            if (tab == std::string::npos || tab > end) {
                fields.push_back(text.substr(start, end - start));
                break;
            }
            fields.push_back(text.substr(start, tab - start));
            start = tab + 1;
        }
        lines.push_back(std::move(fields));
        pos = end + 1;
    }
    return lines;
}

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

}  // namespace

HostJournal::HostJournal(std::string dir) : dir_(std::move(dir)) {
    path_ = dir_ + "/" + kPrefix + std::to_string(getpid());
}

HostJournal::~HostJournal() {
    if (fd_ >= 0) close(fd_);  // the file stays: a later run replays it
}

std::string HostJournal::backup_path(const std::string& journal_path) const {
    return journal_path + ".resolv";
}

bool HostJournal::read_file_bytes(const std::string& path, std::string* bytes, bool* exists) {
    bytes->clear();
    *exists = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    *exists = true;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || bytes->size() + static_cast<size_t>(n) > kMaxFileBytes) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool HostJournal::write_file_bytes(const std::string& path, const std::string& bytes) {
    // Rewritten in place rather than replaced by a rename: the resolver file is often a
    // symbolic link or a bind mount, which a rename would break or cannot cross.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool HostJournal::append(const std::vector<std::string>& fields) {
    // Kept in memory even when the file cannot be written: this run's own restore uses it.
    lines_.push_back(fields);
    if (fd_ < 0) {
        mkdir(dir_.c_str(), 0700);
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) return false;
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0 ||
            !write_all(fd_, "journal\t1\t" + netns_id() + "\n")) {
            close(fd_);
            fd_ = -1;
            return false;
        }
    }
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += fields[i];
    }
    line += '\n';
    return write_all(fd_, line) && fdatasync(fd_) == 0;
}

bool HostJournal::route_added(const JournalRoute& r) { return append(route_fields("route-added", r)); }
bool HostJournal::route_gone(const JournalRoute& r) { return append(route_fields("route-gone", r)); }
bool HostJournal::route_deleted(const JournalRoute& r) {
    return append(route_fields("route-deleted", r));
}

bool HostJournal::dns_file(const std::string& path) {
    std::string bytes;
    bool exists = false;
    if (!read_file_bytes(path, &bytes, &exists)) return false;
    std::string backup = backup_path(path_);
    if (exists) {
        mkdir(dir_.c_str(), 0700);
        int fd = open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = write_all(fd, bytes) && fsync(fd) == 0;
        if (close(fd) != 0 || !ok) return false;
    }
    return append({"dns-file", path, exists ? "1" : "0"});
}

bool HostJournal::give_back_dns_file(const std::string& path) {
    bool existed = true;
    for (const auto& f : lines_) {
        if (f[0] == "dns-file" && f.size() == 3 && f[1] == path) existed = f[2] == "1";
    }
    std::string backup = backup_path(path_);
    if (existed) {
        std::string bytes;
        bool exists = false;
        if (!read_file_bytes(backup, &bytes, &exists) || !exists) return false;
        if (!write_file_bytes(path, bytes)) return false;
    } else {
        unlink(path.c_str());
    }
    unlink(backup.c_str());
    return append({"dns-file-back", path});
}

bool HostJournal::dns_link(int index, const std::string& ifname) {
    return append({"dns-link", std::to_string(index), ifname});
}

bool HostJournal::dns_link_given_back(int index) {
    return append({"dns-link-back", std::to_string(index)});
}

std::vector<JournalRoute> HostJournal::deleted_routes() const {
    std::vector<JournalRoute> out;
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        JournalRoute r;
        if ((*it)[0] == "route-deleted" && parse_route(*it, &r)) out.push_back(r);
    }
    return out;
}

bool HostJournal::has_added(const JournalRoute& r) const {
    int count = 0;
    for (const auto& f : lines_) {
        JournalRoute j;
        if (f[0] == "route-added" && parse_route(f, &j) && same_route(j, r)) ++count;
        if (f[0] == "route-gone" && parse_route(f, &j) && same_route(j, r)) --count;
    }
    return count > 0;
}

bool HostJournal::has_dns_file(const std::string& path) const {
    bool set = false;
    for (const auto& f : lines_) {
        if (f.size() >= 2 && f[1] == path) {
            if (f[0] == "dns-file") set = true;
            if (f[0] == "dns-file-back") set = false;
        }
    }
    return set;
}

bool HostJournal::has_dns_link(int index) const {
    bool set = false;
    std::string id = std::to_string(index);
    for (const auto& f : lines_) {
        if (f.size() >= 2 && f[1] == id) {
            if (f[0] == "dns-link") set = true;
            if (f[0] == "dns-link-back") set = false;
        }
    }
    return set;
}

void replay_journal_lines(const std::vector<std::vector<std::string>>& lines,
                          const std::string& backup) {
    std::vector<JournalRoute> added, deleted;
    std::vector<std::pair<std::string, bool>> files;   // path, existed
    std::vector<std::pair<int, std::string>> links;
    for (const auto& f : lines) {
        JournalRoute r;
        if (f[0] == "route-added" && parse_route(f, &r)) {
            added.push_back(r);
        } else if (f[0] == "route-gone" && parse_route(f, &r)) {
            auto it = std::find_if(added.begin(), added.end(),
                                   [&](const JournalRoute& a) { return same_route(a, r); });
            if (it != added.end()) added.erase(it);
        } else if (f[0] == "route-deleted" && parse_route(f, &r)) {
            deleted.push_back(r);
        } else if (f[0] == "dns-file" && f.size() == 3) {
            files.emplace_back(f[1], f[2] == "1");
        } else if (f[0] == "dns-file-back" && f.size() == 2) {
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [&](const auto& p) { return p.first == f[1]; }),
                        files.end());
        } else if (f[0] == "dns-link" && f.size() == 3) {
            links.emplace_back(static_cast<int>(number(f[1])), f[2]);
        } else if (f[0] == "dns-link-back" && f.size() == 2) {
            int index = static_cast<int>(number(f[1]));
            links.erase(std::remove_if(links.begin(), links.end(),
                                       [&](const auto& p) { return p.first == index; }),
                        links.end());
        }
    }
    // Routes pinned outside the adapter go first, then the host's own default routes come
    // back (newest deletion undone first), then the DNS.
    for (JournalRoute& r : added) {
        r.route.oif = static_cast<int>(if_nametoindex(r.ifname.c_str()));
        if (r.route.oif > 0) netlink::delete_route(r.route);
    }
    for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
        KernelRoute route = it->route;
        route.oif = static_cast<int>(if_nametoindex(it->ifname.c_str()));
        if (route.oif > 0) netlink::add_route(route);  // one that is already back: -NLE_EXIST
    }
    for (const auto& [path, existed] : files) {
        if (existed) {
            std::string bytes;
            bool exists = false;
            if (HostJournal::read_file_bytes(backup, &bytes, &exists) && exists) {
                HostJournal::write_file_bytes(path, bytes);
            }
        } else {
            unlink(path.c_str());
        }
    }
    for (const auto& [index, ifname] : links) {
        if (if_nametoindex(ifname.c_str()) == static_cast<unsigned>(index)) {
            dns::resolved_revert(index);
        }
    }
}

void HostJournal::replay_own() {
    if (lines_.empty() && fd_ < 0) return;
    replay_journal_lines(lines_, backup_path(path_));
    unlink(backup_path(path_).c_str());
    unlink(path_.c_str());
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    lines_.clear();
}

void HostJournal::replay_others() {
    DIR* d = opendir(dir_.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, strlen(kPrefix), kPrefix) != 0) continue;
        std::string pid = name.substr(strlen(kPrefix));
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (dir_ + "/" + name == path_ && fd_ >= 0) continue;  // ours, in use
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    const std::string here = netns_id();
    for (const std::string& name : names) {
        std::string path = dir_ + "/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its writer is still running
            close(fd);
            continue;
        }
        std::string text;
        bool exists = false;
        bool read_ok = read_file_bytes(path, &text, &exists);
        auto lines = parse_lines(text);
        // A journal from another network namespace names routes that are not here; it is
        // left for a run in its own namespace.
        if (read_ok && !lines.empty() && lines[0].size() == 3 && lines[0][0] == "journal" &&
            lines[0][2] == here) {
            lines.erase(lines.begin());
            replay_journal_lines(lines, backup_path(path));
            unlink(backup_path(path).c_str());
            unlink(path.c_str());
        } else if (read_ok && lines.empty()) {
            unlink(path.c_str());  // nothing was ever recorded in it
        }
        close(fd);
    }
}
