/*
 * Keeps each setting as a file of its own in a "settings" directory under the state directory,
 * open to the owner only. Reads take a file whole within a size limit; writes go to a hidden
 * temporary file that is synced and then renamed over the old one, so a reader sees the old or the
 * new value and never a partial one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "client/settings_store.h"

std::string state_directory() {
    // A program started with raised privileges ignores the caller's environment here.
    const char* env = secure_getenv("TARNWICK_STATE_DIR");
    // An empty value counts as unset.
    if (env != nullptr && env[0] != '\0') return env;
    return "/var/lib/tarnwick";
}

FileSettingsStore::FileSettingsStore(std::string state_dir)
    : state_dir_(std::move(state_dir)), dir_(state_dir_ + "/settings") {}

// Parent first, as mkdir makes one level only; failures such as an existing directory are ignored.
void FileSettingsStore::Create() {
    ::mkdir(state_dir_.c_str(), 0700);
    ::mkdir(dir_.c_str(), 0700);
}

std::optional<std::string> FileSettingsStore::Read(const char* name, size_t limit) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // Links, files other than regular ones and files above the limit all read as absent.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        // Retries after EINTR; stops at end of file or on an error, keeping the bytes read so far.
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
    struct stat st;
    // Creating and renaming the temporary file need both write and search permission on the
    // directory.
    return ::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir_.c_str(), W_OK | X_OK) == 0;
}

bool FileSettingsStore::Write(const char* name, std::string_view bytes) {
    std::string path = dir_ + "/" + name;
    // For example USER is written as .USER.new and then renamed to USER.
    std::string tmp = dir_ + "/." + name + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // an older leftover may carry other modes
    bool ok = true;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // Each step runs only after the previous one succeeded, except close, which always runs so the
    // descriptor is released.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the stored value stays as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}
