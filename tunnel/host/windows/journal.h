// The crash journal on Windows: before the host changes something that outlives the program (a
// default route deleted, a host route pinned outside the adapter, the adapter's DNS server), it
// appends what undoes it to a file under the state directory and flushes it to the disk. A
// later run replays journals whose writer is gone; restore replays this run's own. The entries,
// their text, what a found journal may ask for and what a replay comes down to are the portable
// tunnel/host/journal_format.h and journal_book.h; applying them is the host backend's.
//
// The state directory (%ProgramData%\Tarnwick unless the caller names another) is created with
// an access list of its own, inheriting nothing from the folder above: SYSTEM and the
// Administrators have full control, nobody else has any access. It is used only when it is a
// real directory (no junction or other reparse point) owned by SYSTEM, the Administrators or
// this process's user, whose access list lets nobody else write, add, delete or change its
// access; otherwise nothing is journaled, so no change that needs the journal is made, and
// nothing found there is obeyed. The directory is held open while it is used, so it cannot be
// renamed or removed under the program; every file in it is opened without following reparse
// points, and new ones are created only where no file of that name exists.
//
// One file per process, "host-journal.<pid>", held open by its writer for as long as it lives
// without letting anyone else write or delete it, so a replay never touches the journal of a
// running program. A journal that does not parse, or asks for something this program never
// does, is renamed "host-journal.<pid>.refused" and not obeyed.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tunnel/host/journal_book.h"

// Windows has one network stack for programs like this one: every journal is written in it.
constexpr const char* WINDOWS_JOURNAL_SCOPE = "1";

class WindowsJournal : private JournalStore {
public:
    // `dir`: the state directory's path (UTF-8).
    explicit WindowsJournal(std::string dir);
    ~WindowsJournal() override;
    WindowsJournal(const WindowsJournal&) = delete;
    WindowsJournal& operator=(const WindowsJournal&) = delete;

    JournalBook& book() { return book_; }
    const std::string& dir() const { return dir_; }

    using Apply = std::function<void(const std::vector<JournalEntry>&)>;
    // Applies this run's entries, then removes its file and forgets them.
    void replay_own(const Apply& apply);
    // Applies and removes every other journal in the directory whose writer is gone, when
    // `rules` allow all it asks for; sets the others aside.
    void replay_others(const JournalRules& rules, const Apply& apply);

private:
    bool open_dir();
    bool append(const std::string& line) override;

    std::string dir_;
    std::wstring wide_dir_;
    HANDLE dir_handle_ = INVALID_HANDLE_VALUE;
    bool dir_refused_ = false;
    std::string name_;  // host-journal.<pid>
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool broken_ = false;  // a write failed: nothing more goes to the file
    JournalBook book_{*this};
};

// Why `dir` (an open handle with READ_CONTROL) may not hold the journal, or "" when it may:
// checks what is described above (reparse point, owner, who may write).
std::string windows_private_directory_problem(HANDLE dir);
// The owner and access list part of that check, for any directory or file.
std::string windows_access_problem(PSID owner, const ACL* access);

// The path as the wide-character calls take it, and back; empty when it does not convert.
std::wstring windows_wide_path(const std::string& utf8);
std::string windows_utf8_path(const std::wstring& wide);
