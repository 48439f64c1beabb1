/*
 * Keeps settings as one file per value in a directory owned by the effective user. Read, Write and
 * Writable each first get a descriptor from OpenDirectory, which refuses a link or a directory
 * owned by someone else. They then work relative to that descriptor, so the path is resolved only
 * once. Names must be plain: no slash and no leading dot. This also keeps values apart from the
 * hidden ".name.new" files that Write renames into place.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "client/linux/settings_store_posix.h"
#include "platform/environment.h"

namespace {

// Loops because write may take fewer bytes than asked; a zero-byte write counts as failure so the
// loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A value's name is one plain file name.
bool plain_name(const char* name) {
    // A leading dot rules out "." and "..", and also the hidden temporary names Write uses.
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '/') return false;
    }
    return true;
}

}  // namespace

std::string user_settings_directory() {
    const char* xdg = os_getenv_trusted("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used; a relative one falls through to the home
    // directory.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tarnwick";
    std::string home;
    const char* env_home = os_getenv_trusted("HOME");
    if (env_home != nullptr && env_home[0] == '/') {
        home = env_home;
    } else if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    return home + "/.config/tarnwick";
}

std::string state_directory() {
    // A program started with raised privileges ignores the caller's environment here.
    const char* env = os_getenv_trusted("TARNWICK_STATE_DIR");
    if (env != nullptr && env[0] != '\0') return env;
    return "/var/lib/tarnwick";
}

std::string legacy_settings_directory() { return state_directory() + "/settings"; }

FileSettingsStore::FileSettingsStore(std::string dir) : dir_(std::move(dir)) {}

void FileSettingsStore::Create() {
    // An empty or relative directory is left alone. mkdir errors are ignored, since existing
    // directories fail with EEXIST, and OpenDirectory below decides whether the result is usable.
    if (dir_.empty() || dir_[0] != '/') return;
    // Every missing directory on the way is made for the user alone; existing ones are left as
    // they are (a home, ~/.config).
    for (size_t slash = dir_.find('/', 1); slash != std::string::npos; slash = dir_.find('/', slash + 1)) {
        ::mkdir(dir_.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(dir_.c_str(), 0700);
    int fd = OpenDirectory();
    if (fd < 0) return;
    struct stat st;
    // Group and other bits are cleared only on a directory that OpenDirectory accepted as this
    // user's own.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0700);
    ::close(fd);
}

int FileSettingsStore::OpenDirectory() const {
    if (dir_.empty()) return -1;
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // Ownership is checked on the opened descriptor, so the check applies to the same directory
    // that later openat calls use.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> FileSettingsStore::Read(const char* name, size_t limit) {
    if (!plain_name(name)) return std::nullopt;
    int dir = OpenDirectory();
    if (dir < 0) return std::nullopt;
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // The limit is checked before allocating. Non-regular files are refused, and O_NONBLOCK keeps
    // the open of a FIFO from waiting.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);  // the file may have shrunk meanwhile
    return bytes;
}

bool FileSettingsStore::Writable() {
    int dir = OpenDirectory();
    if (dir < 0) return false;
    // AT_EACCESS checks with the effective IDs, matching the effective-user ownership check.
    bool ok = ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0;
    ::close(dir);
    return ok;
}

bool FileSettingsStore::Write(const char* name, std::string_view bytes) {
    if (!plain_name(name)) return false;
    int dir = OpenDirectory();
    if (dir < 0) return false;
    // Example: "password" is written as ".password.new" and then renamed over "password", so
    // readers see either the old or the new content, whole.
    std::string tmp = std::string(".") + name + ".new";
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ::close(dir);
        return false;
    }
    ::fchmod(fd, 0600);  // an older leftover may carry other modes
    // The data is synced before the rename, so a crash cannot leave the new name holding missing
    // data; an error on close also counts as failure.
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed instead of being renamed.
    ok = ok && ::renameat(dir, tmp.c_str(), dir, name) == 0;
    if (ok) ::fsync(dir);  // the new name is durable too
    else ::unlinkat(dir, tmp.c_str(), 0);
    ::close(dir);
    return ok;
}
