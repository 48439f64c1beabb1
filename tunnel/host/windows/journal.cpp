/*
 * Keeps the crash journal in the state directory. open_dir creates and checks the directory once
 * and then holds it open. append is the JournalStore override that book_ is built on: it creates
 * this process's file on first use, writes the header and then each line with a flush. replay_own
 * and replay_others hand entries to an Apply callback and delete a journal only after it returns.
 * The directory handle, the file handle and the refused and broken flags are the state these
 * methods share. A found journal is opened without following links and checked by its handle
 * before its text is reviewed, so the file judged is the file read.
 */
#include "tunnel/host/windows/journal.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace {

// Every journal name starts with this, and journal_name accepts it only when digits alone follow.
constexpr const char* kPrefix = "host-journal.";
constexpr const char* kRefusedSuffix = ".refused";
// Largest journal read_all accepts: 1 << 20 = 1,048,576 bytes. A longer file is passed to
// journal_review as unusable, not as text.
constexpr DWORD kMaxFileBytes = 1u << 20;

// SYSTEM and the Administrators have full control, passed on to every file and folder inside;
// "P": nothing is inherited from the folder above (%ProgramData% lets every user add folders).
constexpr const wchar_t* kPrivateAccess = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Rights that change a directory's or file's content, name, attributes or access.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Win32 errors appear in log messages as bare numbers, e.g. 5 becomes "error 5".
std::string error_text(DWORD error) { return "error " + std::to_string(error); }

// Frees what the security calls allocate with LocalAlloc.
struct LocalMemory {
    // Stays null after a failed call, so the destructor then skips LocalFree.
    HLOCAL memory = nullptr;
    ~LocalMemory() {
        if (memory) LocalFree(memory);
    }
};

// This process's user, whom an object may belong to besides SYSTEM and the Administrators.
std::vector<uint8_t> process_user() {
    // Stays empty when the token or its user cannot be read; trusted then matches only SYSTEM and
    // the Administrators.
    std::vector<uint8_t> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    DWORD size = 0;
    // This first call only learns the size TOKEN_USER needs; it fails for lack of a buffer, so its
    // result is ignored.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        DWORD length = GetLengthSid(user);
        // The SID points into buffer, which is freed on return, so its bytes are copied out.
        sid.assign(static_cast<uint8_t*>(user), static_cast<uint8_t*>(user) + length);
    }
    CloseHandle(token);
    return sid;
}

bool trusted(PSID sid, const std::vector<uint8_t>& user) {
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           (!user.empty() && EqualSid(sid, const_cast<uint8_t*>(user.data())));
}

std::string sid_text(PSID sid) {
    LocalMemory text;
    char* s = nullptr;
    if (!ConvertSidToStringSidA(sid, &s)) return "an unknown account";
    text.memory = s;
    // The returned std::string is built from s before text's destructor frees s.
    return s;
}

// Why the object behind `h` is not one that only SYSTEM, the Administrators and this process's
// user may change, or "".
std::string owner_or_writer_problem(HANDLE h) {
    PSID owner = nullptr;
    PACL access = nullptr;
    LocalMemory descriptor;
    // owner and access point into the descriptor, which is freed on return, so they are checked
    // before then.
    DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &access, nullptr, &descriptor.memory);
    if (r != ERROR_SUCCESS) {
        return "its owner and access list cannot be read (" + error_text(r) + ")";
    }
    return windows_access_problem(owner, access);
}

bool journal_name(const std::string& name) {
    size_t n = strlen(kPrefix);
    // size <= n rejects the bare prefix, and all_of then demands digits only: "host-journal.42"
    // passes, "host-journal.42.refused" and "host-journal." fail.
    if (name.size() <= n || name.compare(0, n, kPrefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<long>(n), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool write_durably(HANDLE file, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        // Each chunk is at most 1 MiB so it fits a DWORD. Short writes loop on, and a write of
        // zero bytes counts as failure so the loop cannot spin.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(file, bytes.data() + done, chunk, &n, nullptr) || n == 0) return false;
        done += n;
    }
    // Success means the bytes reached the disk, not just the cache.
    return FlushFileBuffers(file) != 0;
}

bool read_all(HANDLE file, std::string* bytes) {
    bytes->clear();
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) return false;
        if (n == 0) return true;
        // Checked before appending, so bytes never exceeds kMaxFileBytes: a file of 1,048,577
        // bytes fails on its last piece.
        if (bytes->size() + n > kMaxFileBytes) return false;
        bytes->append(buffer, n);
    }
}

// Why an open file of the state directory is not one this program could have written, or "".
std::string file_problem(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return "it cannot be examined";
    // The handle was opened without following reparse points, so a link shows here as itself and
    // is refused before its owner is looked at.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        return "not a plain file";
    }
    return owner_or_writer_problem(file);
}

// Removes the file behind an open handle (opened with DELETE access).
bool delete_by_handle(HANDLE file) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    // The file goes when its last handle closes, which is why callers close the handle next. The
    // call acts on the opened file, not on whatever bears its name by then.
    return SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) != 0;
}

// Renames the file behind an open handle (opened with DELETE access) to `path`.
bool rename_by_handle(HANDLE file, const std::wstring& path) {
    // FILE_RENAME_INFO ends in a one-character FileName array, so the buffer adds room for the
    // whole path and a NUL. FileNameLength counts bytes without the NUL.
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + (path.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // An earlier ".refused" file of the same name is overwritten.
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    memcpy(info->FileName, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

std::wstring windows_wide_path(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    // The first call only measures. MB_ERR_INVALID_CHARS makes invalid UTF-8 give 0, so a bad path
    // turns empty, which open_dir reports as unusable.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
    return wide;
}

std::string windows_utf8_path(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    // Same two steps in reverse; an empty result marks a name that did not convert.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
    return utf8;
}

std::string windows_access_problem(PSID owner, const ACL* access) {
    const std::vector<uint8_t> user = process_user();
    // A missing owner is refused like an outside one.
    if (!owner || !trusted(owner, user)) {
        return "it belongs to " + (owner ? sid_text(owner) : std::string("nobody")) +
               ", not to SYSTEM, the Administrators or this user";
    }
    // A null access list grants everyone full access, unlike an empty one, which grants nobody
    // any.
    if (!access) return "it has no access list, so everyone may change it";
    for (DWORD i = 0; i < access->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(access), i, &entry)) return "its access list cannot be read";
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is made inside, not for it
        // A deny entry only takes rights away, so it cannot let anyone else write.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Other entry kinds have other layouts, so they are refused rather than read as allow
        // entries.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return "its access list holds an entry of a kind this program does not check (" +
                   std::to_string(header->AceType) + ")";
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The SID begins at SidStart, inside the entry itself.
        PSID who = &allowed->SidStart;
        // Only write rights granted to an account outside the three accepted ones refuse the
        // object; read access for others passes.
        if ((allowed->Mask & kWriteRights) != 0 && !trusted(who, user)) {
            return sid_text(who) + " may change it";
        }
    }
    return "";
}

std::string windows_private_directory_problem(HANDLE dir) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(dir, &info)) return "it cannot be examined";
    // Checked in this order: a directory, then not a reparse point, then owner and access list.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is not a directory";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return "it is a junction or another reparse point";
    }
    return owner_or_writer_problem(dir);
}

// name_ is fixed by the process id, e.g. "host-journal.4321". An empty wide_dir_ marks a path that
// did not convert.
WindowsJournal::WindowsJournal(std::string dir)
    : dir_(std::move(dir)),
      wide_dir_(windows_wide_path(dir_)),
      name_(kPrefix + std::to_string(GetCurrentProcessId())) {}

WindowsJournal::~WindowsJournal() {
    // The file stays: a later run replays it.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (dir_handle_ != INVALID_HANDLE_VALUE) CloseHandle(dir_handle_);
}

bool WindowsJournal::open_dir() {
    // Once the directory is held it is reused. After a refusal it is never retried, so the refusal
    // is logged once.
    if (dir_handle_ != INVALID_HANDLE_VALUE) return true;
    if (dir_refused_) return false;
    std::string why;
    if (wide_dir_.empty()) {
        why = "it is not a usable path";
    } else {
        LocalMemory descriptor;
        // CreateDirectoryW applies this descriptor only to a directory it creates; an existing one
        // keeps its own access list, which is why the handle is checked after opening.
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateAccess, SDDL_REVISION_1,
                                                                 &descriptor.memory, nullptr)) {
            attributes.lpSecurityDescriptor = descriptor.memory;
            // An existing directory is accepted here and judged by the checks below.
            if (!CreateDirectoryW(wide_dir_.c_str(), &attributes) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                why = "it cannot be created (" + error_text(GetLastError()) + ")";
            }
        } else {
            why = "its access list cannot be made (" + error_text(GetLastError()) + ")";
        }
    }
    // BACKUP_SEMANTICS is needed to open a directory at all. OPEN_REPARSE_POINT opens a junction
    // itself so the check can see it. READ_CONTROL lets GetSecurityInfo read owner and access.
    HANDLE h = INVALID_HANDLE_VALUE;
    if (why.empty()) {
        // Not shared for deleting: while it is open nobody can rename or remove it.
        h = CreateFileW(wide_dir_.c_str(), READ_CONTROL | FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            why = "it cannot be opened (" + error_text(GetLastError()) + ")";
        } else {
            why = windows_private_directory_problem(h);
        }
    }
    if (!why.empty()) {
        // A handle opened and then refused is closed, so a refused directory is never held.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        dir_refused_ = true;
        log_write(LogLevel::error,
                  "state directory %s refused: %s; no crash journal, so default-route mode cannot "
                  "be used",
                  dir_.c_str(), why.c_str());
        return false;
    }
    // Held until the destructor.
    dir_handle_ = h;
    return true;
}

bool WindowsJournal::append(const std::string& line) {
    if (!open_dir()) return false;
    if (file_ == INVALID_HANDLE_VALUE) {
        // E.g. the directory plus "\host-journal.4321".
        const std::wstring path = wide_dir_ + L"\\" + windows_wide_path(name_);
        auto create = [&] {
            // Only where no file of that name exists, and never through a link.
            return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
        };
        HANDLE h = create();
        // A file of that name can be deleted only when no running process holds it undeletable;
        // creation is then tried once more. When the delete fails, the append fails and is logged.
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS &&
            DeleteFileW(path.c_str())) {
            h = create();  // a leftover of an earlier process of the same id, already replayed
        }
        // The error is taken at once, before later calls overwrite the last error.
        DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        // The header goes in before any line. A file whose header cannot be written is deleted, so
        // no headerless journal is left.
        if (h != INVALID_HANDLE_VALUE &&
            !write_durably(h, journal_header(WINDOWS_JOURNAL_SCOPE))) {
            error = GetLastError();
            delete_by_handle(h);
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
        if (h == INVALID_HANDLE_VALUE) {
            log_write(LogLevel::error, "crash journal %s\\%s cannot be made: %s", dir_.c_str(),
                      name_.c_str(), error_text(error).c_str());
            return false;
        }
        file_ = h;
    }
    // Once a write has failed, every later append fails without writing, until replay_own clears
    // the flag.
    if (broken_) return false;
    if (!write_durably(file_, line)) {
        // A line half written would spoil the lines after it: no more lines go to this file.
        // It stays open, so no other run replays what this one still holds.
        log_write(LogLevel::error, "crash journal %s\\%s cannot be written: %s", dir_.c_str(),
                  name_.c_str(), error_text(GetLastError()).c_str());
        broken_ = true;
        return false;
    }
    return true;
}

void WindowsJournal::replay_own(const Apply& apply) {
    // No entries and no file: there is nothing to undo.
    if (book_.empty() && file_ == INVALID_HANDLE_VALUE) return;
    // apply runs before the file is deleted, so a crash during apply leaves the journal for a
    // later run.
    apply(book_.entries());
    if (file_ != INVALID_HANDLE_VALUE) {
        delete_by_handle(file_);
        CloseHandle(file_);
    }
    file_ = INVALID_HANDLE_VALUE;
    // Cleared so the next append starts a fresh file with a new header.
    broken_ = false;
    book_.forget();
}

void WindowsJournal::replay_others(const JournalRules& rules, const Apply& apply) {
    if (!open_dir()) return;
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = wide_dir_ + L"\\" + windows_wide_path(kPrefix) + L"*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = windows_utf8_path(found.cFileName);
            if (!journal_name(name)) continue;
            // Our own name is skipped only while our file is open. A leftover of an earlier
            // process with the same id is reviewed like any other.
            if (name == name_ && file_ != INVALID_HANDLE_VALUE) continue;  // ours, in use
            names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // Replay follows byte order of the names, e.g. "host-journal.12" before "host-journal.9".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::wstring path = wide_dir_ + L"\\" + windows_wide_path(name);
        // Its writer holds it without sharing it for deleting: while that one runs, this open
        // fails and the journal is left alone.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // A file that cannot be opened, whether held by its writer or gone since the listing, is
        // skipped.
        if (h == INVALID_HANDLE_VALUE) continue;
        std::string text;
        std::string unusable = file_problem(h);
        // A problem with the file itself goes to journal_review as the reason, and the text is
        // then left empty.
        if (unusable.empty() && !read_all(h, &text)) unusable = "unreadable or too large";
        std::vector<JournalEntry> entries;
        switch (journal_review(dir_ + "\\" + name, text,
                               unusable.empty() ? nullptr : unusable.c_str(), rules,
                               WINDOWS_JOURNAL_SCOPE, &entries)) {
        case JOURNAL_FOUND_REFUSED:
            // Set aside for whoever wants to look at it; never obeyed.
            rename_by_handle(h, path + windows_wide_path(kRefusedSuffix));
            break;
        // Left in place, untouched.
        case JOURNAL_FOUND_ELSEWHERE: break;
        case JOURNAL_FOUND_REPLAY:
            apply(entries);
            // Deleted only after apply has returned.
            delete_by_handle(h);
            break;
        }
        // Closing completes a pending delete or rename's release of the file.
        CloseHandle(h);
    }
}
