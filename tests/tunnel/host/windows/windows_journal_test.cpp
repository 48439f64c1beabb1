// The crash journal's files on Windows (on wine's real file system): the state directory made
// and checked, the journal written before each change and held by its writer, journals a run
// left behind replayed once its writer is gone, and journals somebody else prepared set aside.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "test_files.h"
#include "tunnel/host/windows/journal.h"

namespace {

constexpr const char* ETH = "{0EEE0000-0000-4000-8000-00000000000E}";
constexpr const char* TAP = "{0AAA0000-0000-4000-8000-00000000000A}";

// Read while its writer may still hold it (which lets others read, not write).
std::string read_file(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (f != INVALID_HANDLE_VALUE && ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

JournalEntry default_deleted() {
    JournalEntry e;
    e.kind = JOURNAL_ROUTE_DELETED;
    e.route.gateway = inet_addr("192.168.0.1");
    e.route.ifname = ETH;
    e.route.metric = 35;
    e.route.origin = 3;
    return e;
}

JournalRules rules() {
    JournalRules r;
    r.adapters = {TAP};
    r.own_origin = 3;
    return r;
}

// Lines the program's log wrote while a test ran.
struct LogLines {
    LogLines() {
        log_set_sink([](void* self, LogLevel, const char* line) { static_cast<LogLines*>(self)->text += std::string(line) + "\n"; },
                     this);
    }
    ~LogLines() { log_set_sink(nullptr, nullptr); }
    std::string text;
};

using Replays = std::vector<std::vector<JournalEntry>>;

TEST(WindowsJournal, WrittenBeforeEachChangeHeldByItsWriterAndReplayedOnceItIsGone) {
    WinTempDir dir;
    const std::string state = dir.file("state");
    const std::string name = "host-journal." + std::to_string(GetCurrentProcessId());
    Replays replayed;
    auto apply = [&](const std::vector<JournalEntry>& e) { replayed.push_back(e); };
    {
        WindowsJournal writer(state);
        ASSERT_TRUE(writer.book().change(default_deleted()));
        // Made, checked and private; the line is on the disk before the change is made.
        EXPECT_EQ(read_file(state + "\\" + name), journal_header(WINDOWS_JOURNAL_SCOPE) + journal_line(default_deleted()));

        // Another run (the same process id here) finds the journal held: left alone.
        WindowsJournal other(state);
        other.replay_others(rules(), apply);
        EXPECT_TRUE(replayed.empty());
        EXPECT_TRUE(exists(state + "\\" + name));
    }  // the writer dies without undoing anything: its journal stays
    EXPECT_TRUE(exists(state + "\\" + name));

    WindowsJournal next(state);
    next.replay_others(rules(), apply);
    ASSERT_EQ(replayed.size(), 1u);
    ASSERT_EQ(replayed[0].size(), 1u);
    EXPECT_EQ(journal_line(replayed[0][0]), journal_line(default_deleted()));
    EXPECT_FALSE(exists(state + "\\" + name));

    // A run's own journal: replayed and removed by its restore.
    ASSERT_TRUE(next.book().change(default_deleted()));
    next.replay_own(apply);
    EXPECT_EQ(replayed.size(), 2u);
    EXPECT_FALSE(exists(state + "\\" + name));
    EXPECT_TRUE(next.book().empty());
    next.replay_own(apply);  // nothing left
    EXPECT_EQ(replayed.size(), 2u);
}

TEST(WindowsJournal, AStateDirectoryOthersMayChangeIsRefusedAndNothingIsJournaled) {
    struct Case {
        const char* what;
        const wchar_t* access;  // given to an existing directory; null: the path is a file
        const char* reason;
    } cases[] = {
        {"everyone may write", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", "S-1-1-0 may change it"},
        {"a file in its place", nullptr, "not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WinTempDir dir;
        const std::string state = dir.file("state");
        if (c.access) {
            ASSERT_TRUE(CreateDirectoryA(state.c_str(), nullptr));
            ASSERT_TRUE(win_set_access(state, c.access));
        } else {
            write_file(state, "x");
        }
        LogLines log;
        WindowsJournal journal(state);
        EXPECT_FALSE(journal.book().change(default_deleted()));
        EXPECT_TRUE(journal.book().empty());
        EXPECT_NE(log.text.find("state directory " + state + " refused"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find(c.reason), std::string::npos) << log.text;
        bool applied = false;
        journal.replay_others(rules(), [&](const std::vector<JournalEntry>&) { applied = true; });
        EXPECT_FALSE(applied);
    }
}

// The owner and access-list check itself, on descriptors made from SDDL texts (wine keeps no
// access lists of its own on files, so only this way do all the cases arise).
TEST(WindowsJournal, OnlySystemTheAdministratorsAndThisUserMayChangeTheStateDirectory) {
    struct Case {
        const wchar_t* sddl;
        bool accepted;
    } cases[] = {
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)", true},  // users may read
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", true},  // for what is made inside
        {L"O:BAD:P(A;OICI;FA;;;SY)(D;OICI;FA;;;WD)", true},                   // a denial
        {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},  // owned by the users, who may change its access
        {L"O:BA", false},                                     // no access list: everyone may do anything
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x2;;;BU)", false},  // users may add files
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;WD;;;WD)", false},   // everyone may change its access
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;SD;;;AU)", false},   // anyone signed in may delete it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.sddl)));
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
        PSID owner = nullptr;
        BOOL defaulted = FALSE, present = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorOwner(sd, &owner, &defaulted);
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        std::string problem = windows_access_problem(owner, present ? dacl : nullptr);
        EXPECT_EQ(problem.empty(), c.accepted) << problem;
        LocalFree(sd);
    }
}

TEST(WindowsJournal, JournalsSomebodyElsePreparedAreSetAsideNotObeyed) {
    WinTempDir dir;
    const std::string state = dir.file("state");
    WindowsJournal journal(state);
    // The directory is made (and checked) by the first use.
    Replays replayed;
    auto apply = [&](const std::vector<JournalEntry>& e) { replayed.push_back(e); };
    journal.replay_others(rules(), apply);
    const std::string header = journal_header(WINDOWS_JOURNAL_SCOPE);
    const std::string good = header + journal_line(default_deleted());
    struct Planted {
        const char* name;
        std::string text;
        bool others_may_write;
        bool obeyed;
    } planted[] = {
        {"host-journal.101", header + "route-added\t10.0.0.0\t8\t192.168.0.1\t" + ETH + "\t0\t3\t0\t0\t0.0.0.0\t0\n", false, false},
        {"host-journal.102", header + "dns-link\t2\t" + ETH + "\n", false, false},  // DNS of the LAN adapter
        {"host-journal.103", "journal\t1\t2\n" + journal_line(default_deleted()), false, false},  // elsewhere
        {"host-journal.104", "dns-file\tC:\\windows\\win.ini\t1\n", false, false},
        {"host-journal.105", good, true, false},
        {"host-journal.106", good, false, true},
    };
    for (const Planted& p : planted) {
        write_file(state + "\\" + p.name, p.text);
        if (p.others_may_write) {
            ASSERT_TRUE(win_set_access(state + "\\" + p.name, L"D:P(A;;FA;;;SY)(A;;FA;;;WD)"));
        }
    }
    LogLines log;
    journal.replay_others(rules(), apply);
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(journal_line(replayed[0].at(0)), journal_line(default_deleted()));
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name);
        const std::string path = state + "\\" + p.name;
        bool elsewhere = std::string(p.name) == "host-journal.103";  // left for its own scope
        EXPECT_EQ(exists(path), elsewhere);
        EXPECT_EQ(exists(path + ".refused"), !p.obeyed && !elsewhere);
        if (!p.obeyed && !elsewhere) {
            EXPECT_NE(log.text.find(std::string(p.name) + " set aside"), std::string::npos);
        }
    }
}

}  // namespace
