/*
 * Manages the start-at-login entry as an XDG autostart desktop file whose Exec line names the
 * program. The constructor chooses the directory once: an absolute XDG_CONFIG_HOME, otherwise the
 * home of the user who ran sudo, then HOME, then the passwd entry of the real uid. Write builds
 * the file, writes it to a temporary name and renames it into place, handing new files and
 * directories to the sudo user. Read finds the Exec line of the [Desktop Entry] section and
 * decodes it with desktop_exec_program, which reverses desktop_exec_quote.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/autostart.h"

namespace {

// Creates every missing directory of `path`; the new ones are handed to uid/gid when given.
void make_dirs(const std::string& path, int uid, int gid) {
    // Stops at each '/' after the first character and at the end, so "/h/u/.config/autostart"
    // tries "/h", "/h/u" and so on. Existing directories make mkdir fail and are left alone; only
    // new ones are chowned.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) == 0 && uid >= 0) {
            if (::chown(part.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
                // The entry still works for the user; ownership is a courtesy.
            }
        }
    }
}

}  // namespace

XdgAutoStart::XdgAutoStart() {
    std::string home;
    const char* sudo_user = std::getenv("SUDO_USER");
    // Only root acting for a non-root sudo user puts the entry under that user's home and sets the
    // owner ids. Otherwise owner_uid_ keeps its initial value.
    if (::geteuid() == 0 && sudo_user != nullptr && sudo_user[0] != '\0' && std::strcmp(sudo_user, "root") != 0) {
        if (struct passwd* pw = ::getpwnam(sudo_user)) {
            home = pw->pw_dir;
            owner_uid_ = static_cast<int>(pw->pw_uid);
            owner_gid_ = static_cast<int>(pw->pw_gid);
        }
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and the path falls back to home/.config.
    if (xdg != nullptr && xdg[0] == '/') {
        dir_ = std::string(xdg) + "/autostart";
    } else {
        // A home found through SUDO_USER comes before HOME, which under sudo may be root's.
        if (home.empty()) {
            const char* env_home = std::getenv("HOME");
            if (env_home != nullptr && env_home[0] != '\0') home = env_home;
            else if (struct passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
        }
        dir_ = home + "/.config/autostart";
    }
    file_ = dir_ + "/tarnwick.desktop";
}

std::optional<std::string> XdgAutoStart::Read() {
    std::ifstream in(file_);
    if (!in) return std::nullopt;
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        // Any section header switches in_entry, so only Exec lines inside [Desktop Entry] count,
        // and the first one wins.
        if (!line.empty() && line[0] == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (in_entry && line.rfind("Exec=", 0) == 0) return desktop_exec_program(line.substr(5));
    }
    return std::nullopt;
}

bool XdgAutoStart::Write(const std::string& program_path) {
    make_dirs(dir_, owner_uid_, owner_gid_);
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=QuenthalVPN客户端\n"
         << "Comment=QuenthalVPN客户端软件\n"
         << "Exec=" << desktop_exec_quote(program_path) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    std::string bytes = text.str();
    std::string tmp = file_ + ".new";
    // O_NOFOLLOW refuses a symlink at the temporary name, and O_TRUNC clears a leftover from an
    // earlier failed write.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (ok && owner_uid_ >= 0) {
        ok = ::fchown(fd, static_cast<uid_t>(owner_uid_), static_cast<gid_t>(owner_gid_)) == 0;
    }
    // The descriptor is closed even when an earlier step failed, and a close error also fails the
    // write.
    ok = ::close(fd) == 0 && ok;
    // The rename replaces the entry in one step, so Read sees either the old file or the new one.
    // On any failure the temporary file is removed.
    ok = ok && ::rename(tmp.c_str(), file_.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// A missing file counts as deleted.
bool XdgAutoStart::Delete() { return ::unlink(file_.c_str()) == 0 || errno == ENOENT; }

std::string XdgAutoStart::ProgramPath() {
    char buf[4096];
    // readlink adds no terminator, so n bounds the string; an error gives "".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string desktop_exec_quote(const std::string& path) {
    // Any reserved character quotes the whole path, e.g. "/opt/my app" becomes "\"/opt/my app\"".
    static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = path.find_first_of(kReserved) != std::string::npos;
    std::string out;
    if (quote) out.push_back('"');
    for (char c : path) {
        if (c == '%') {
            out += "%%";  // field codes start with %
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    if (quote) out.push_back('"');
    return out;
}

// Quoted values end at the closing quote. Unquoted ones end at the first blank, so "/usr/bin/x %U"
// gives "/usr/bin/x". Arguments after the program are dropped.
std::optional<std::string> desktop_exec_program(const std::string& exec_value) {
    std::string out;
    size_t i = 0;
    if (!exec_value.empty() && exec_value[0] == '"') {
        for (i = 1; i < exec_value.size(); ++i) {
            char c = exec_value[i];
            if (c == '"') break;
            // A backslash makes the next character literal, undoing the escapes desktop_exec_quote
            // adds.
            if (c == '\\' && i + 1 < exec_value.size()) c = exec_value[++i];
            else if (c == '%' && i + 1 < exec_value.size() && exec_value[i + 1] == '%') ++i;
            out.push_back(c);
        }
        if (i >= exec_value.size()) return std::nullopt;  // no closing quote
        return out;
    }
    for (; i < exec_value.size() && exec_value[i] != ' ' && exec_value[i] != '\t'; ++i) {
        char c = exec_value[i];
        if (c == '%' && i + 1 < exec_value.size() && exec_value[i + 1] == '%') ++i;
        out.push_back(c);
    }
    return out;
}
