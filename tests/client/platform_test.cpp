// The Linux pieces behind the window logic: the file-backed settings key, the XDG autostart
// entry, the single-instance lock, and the code-page byte counts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/autostart.h"
#include "client/gateway_list.h"
#include "client/instance_lock.h"
#include "client/settings_store.h"
#include "client/tarnwick_dlg.h"
#include "client_fakes.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp swaps the trailing XXXXXX for a unique suffix in place and creates the directory
        // with mode 0700. The pid in the prefix keeps test processes that run at the same time
        // apart.
        std::string pattern = fs::temp_directory_path() / ("tarnwick-client-" + std::to_string(getpid()) + "-XXXXXX");
        // A fatal failure here means the test body does not run, so no test works against an empty
        // path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    static mode_t Mode(const fs::path& p) {
        struct stat st;
        // Keeps only the permission, setuid, setgid and sticky bits, so results compare directly
        // with literals such as 0700u. A failed stat yields 0, which matches no expected mode.
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static std::string Slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // Reads in binary mode up to end of file, so NUL, 0xff and newline bytes come back
        // unchanged. A file that cannot be opened reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

using SettingsFiles = TempDir;

// The store is rooted at dir/state, and the checks below expect its values one level down in
// state/settings.
TEST_F(SettingsFiles, ValuesAreRawBytesInPrivateFiles) {
    FileSettingsStore store((dir / "state").string());
    EXPECT_FALSE(store.Read("UUID", 1023).has_value());
    EXPECT_FALSE(store.Writable());  // not created yet: nothing can be saved
    store.Create();
    ASSERT_TRUE(store.Writable());
    // Create makes both levels, and both must be private to the user.
    EXPECT_EQ(Mode(dir / "state"), 0700u);
    EXPECT_EQ(Mode(dir / "state" / "settings"), 0700u);

    // The length argument keeps the embedded NUL, which a plain C-string constructor would stop
    // at. The value also carries a 0xff byte and a trailing newline.
    std::string bytes("pw\0\xff\n", 5);
    ASSERT_TRUE(store.Write("PASS", bytes));
    EXPECT_EQ(Mode(dir / "state" / "settings" / "PASS"), 0600u);
    EXPECT_EQ(Slurp(dir / "state" / "settings" / "PASS"), bytes);
    EXPECT_EQ(store.Read("PASS", 1023), bytes);
    // An empty value still leaves a zero-length file behind, so reading it gives "" rather than
    // nothing. Empty and missing stay distinct.
    ASSERT_TRUE(store.Write("PASS", ""));
    EXPECT_EQ(store.Read("PASS", 1023), "");
    EXPECT_TRUE(fs::exists(dir / "state" / "settings" / "PASS"));

    // Values larger than the reader's buffer read as missing; a directory is not a value.
    ASSERT_TRUE(store.Write("USER", std::string(1024, 'u')));
    // The second argument is the largest size accepted, and the limit is inclusive. A 1024-byte
    // value fails at 1023 but reads at 1024.
    EXPECT_FALSE(store.Read("USER", 1023).has_value());
    EXPECT_TRUE(store.Read("USER", 1024).has_value());
    // A directory that has a key's name must not be taken for a value.
    fs::create_directory(dir / "state" / "settings" / "AUTO");
    EXPECT_FALSE(store.Read("AUTO", 1023).has_value());
    // No leftovers of the replace-by-rename.
    for (const auto& entry : fs::directory_iterator(dir / "state" / "settings")) {
        // Values go through a temporary file ending in ".new" that is renamed over the old one.
        // None may be left once the writes succeed.
        EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos);
    }
}

// An empty TARNWICK_STATE_DIR counts the same as an unset one: both fall back to
// /var/lib/tarnwick. A set value is used as given, with settings beneath it.
TEST_F(SettingsFiles, StateDirectoryFollowsTheEnvironment) {
    setenv("TARNWICK_STATE_DIR", dir.c_str(), 1);
    EXPECT_EQ(state_directory(), dir.string());
    EXPECT_EQ(FileSettingsStore().directory(), (dir / "settings").string());
    setenv("TARNWICK_STATE_DIR", "", 1);
    EXPECT_EQ(state_directory(), "/var/lib/tarnwick");
    unsetenv("TARNWICK_STATE_DIR");
    EXPECT_EQ(state_directory(), "/var/lib/tarnwick");
}

TEST_F(SettingsFiles, WindowSettingsAndGatewayListSurviveARestart) {
    // Rooted at dir itself, so the values land in dir/settings.
    FileSettingsStore store(dir.string());
    FakeAutoStart autostart;
    FakeTunnel tunnel;
    {
        GatewayList list{store};
        list.Load();  // creates the key
        list.Add("GW01", "alice", "pw", "办公室");
        FakeMainView view;
        CTarnwickDlg dlg{view, tunnel, store, autostart, list};
        view.texts = {{IDC_SERIAL, "GW01"}, {IDC_ACCOUNT, "张三"}, {IDC_PASSWORD, "secret"}};
        view.checks = {{IDC_REMEMBER, true}, {IDC_AUTOCONNECT, true}};
        // SaveSettings takes what it stores from the fake view's texts and checks. The enclosing
        // scope then destroys the list, view and dialog logic, so anything checked afterwards must
        // already be in the files.
        dlg.SaveSettings();
    }
    EXPECT_EQ(Slurp(dir / "settings" / "USER"), "张三");
    EXPECT_EQ(Slurp(dir / "settings" / "SAVE"), "1");
    // A new list and dialog on the same directory stand for the program after a restart.
    GatewayList list{store};
    ASSERT_EQ(list.Load(), 1);
    EXPECT_EQ(list.entries()[0].name, "办公室");
    FakeMainView view;
    CTarnwickDlg dlg{view, tunnel, store, autostart, list};
    // OnInitDialog loads the stored values into the new view. The chooser is expected on index 0,
    // the single stored gateway.
    dlg.OnInitDialog();
    EXPECT_EQ(view.texts[IDC_ACCOUNT], "张三");
    EXPECT_EQ(view.selected, 0);
    EXPECT_TRUE(dlg.connect_mode());  // remember and auto-connect were stored
}

using AutoStartFiles = TempDir;

TEST_F(AutoStartFiles, EntryNamesTheProgramAndReadsBack) {
    // Pointing XDG_CONFIG_HOME at dir puts the entry at dir/autostart/tarnwick.desktop. SUDO_USER
    // is cleared so the result does not depend on how the tests were started.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("SUDO_USER");
    XdgAutoStart entry;
    EXPECT_EQ(entry.path(), (dir / "autostart" / "tarnwick.desktop").string());
    EXPECT_FALSE(entry.Read().has_value());
    EXPECT_TRUE(entry.Delete());  // deleting a missing entry is fine

    std::string self = entry.ProgramPath();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self.front(), '/');
    ASSERT_TRUE(entry.Write(self));
    EXPECT_EQ(entry.Read(), self);
    std::string text = Slurp(entry.path());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);

    // Each path carries a character with special meaning in a desktop entry's Exec value: a space,
    // %, ", $, a backtick or a backslash. Every one must read back byte for byte.
    for (std::string path : {"/opt/my apps/tarnwick", "/opt/100%/tarn\"wick", "/a/$HOME/`x`\\y", "/plain/tarnwick"}) {
        ASSERT_TRUE(entry.Write(path));
        EXPECT_EQ(entry.Read(), path);
    }
    ASSERT_TRUE(entry.Delete());
    EXPECT_FALSE(fs::exists(entry.path()));
    unsetenv("XDG_CONFIG_HOME");
}

// desktop_exec_program keeps only the first argument. It drops anything after an unquoted space,
// such as --minimized or %u, removes the surrounding quotes and turns %% into %. An unclosed quote
// gives no value. desktop_exec_quote adds quotes only when the path needs them.
TEST(AutoStartExec, ValuesWrittenByHandAreUnderstood) {
    EXPECT_EQ(desktop_exec_program("/usr/bin/tarnwick --minimized"), "/usr/bin/tarnwick");
    EXPECT_EQ(desktop_exec_program("\"/opt/a b/tarnwick\" %u"), "/opt/a b/tarnwick");
    EXPECT_EQ(desktop_exec_program("/opt/50%%/tarnwick"), "/opt/50%/tarnwick");
    EXPECT_FALSE(desktop_exec_program("\"/opt/unterminated").has_value());
    EXPECT_EQ(desktop_exec_quote("/usr/bin/tarnwick"), "/usr/bin/tarnwick");
    EXPECT_EQ(desktop_exec_quote("/a b"), "\"/a b\"");
}

using InstanceLockFiles = TempDir;

TEST_F(InstanceLockFiles, SecondHolderIsRefusedUntilTheFirstEnds) {
    std::string path = (dir / "tarnwick-test.lock").string();
    {
        InstanceLock first;
        ASSERT_EQ(first.Acquire(path), InstanceLockResult::Acquired);
        InstanceLock second;
        // Both lock objects live in one process, yet the second is refused. The lock is held per
        // object, not per process.
        EXPECT_EQ(second.Acquire(path), InstanceLockResult::HeldElsewhere);
        EXPECT_EQ(Mode(path), 0600u);
    }
    InstanceLock third;  // the first holder is gone: free again
    EXPECT_EQ(third.Acquire(path), InstanceLockResult::Acquired);
    InstanceLock broken;
    // A lock file that cannot be created is reported as Unavailable, not HeldElsewhere, so callers
    // can tell the two apart.
    EXPECT_EQ(broken.Acquire((dir / "missing" / "x.lock").string()), InstanceLockResult::Unavailable);

    // The lock is named for the session and lives in the runtime directory when there is one.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string named = instance_lock_path();
    EXPECT_EQ(named.rfind(dir.string() + "/tarnwick-", 0), 0u) << named;
    // The name must not change between calls, so every start in the session contends for the same
    // file.
    EXPECT_EQ(named, instance_lock_path());
    unsetenv("XDG_RUNTIME_DIR");
    // Without a runtime directory, the lock goes to /tmp under a name carrying the user's uid, for
    // example /tmp/tarnwick-1000-….
    EXPECT_EQ(instance_lock_path().rfind("/tmp/tarnwick-" + std::to_string(getuid()) + "-", 0), 0u);
}

}  // namespace
