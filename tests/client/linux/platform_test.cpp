// The Linux pieces behind the window logic: the file-backed settings key, the XDG autostart
// entry, the single-instance lock, and the code-page byte counts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/linux/autostart_xdg.h"
#include "client/gateway_list.h"
#include "client/linux/instance_lock.h"
#include "client/linux/settings_store_posix.h"
#include "client/tarnwick_dlg.h"
#include "client/client_fakes.h"
#include "testbed/e2e_lab.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path() / ("tarnwick-client-" + std::to_string(getpid()) + "-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    static mode_t Mode(const fs::path& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static std::string Slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

using SettingsFiles = TempDir;

TEST_F(SettingsFiles, ValuesAreRawBytesInPrivateFiles) {
    const fs::path settings = dir / "config" / "tarnwick";
    FileSettingsStore store(settings.string());
    EXPECT_FALSE(store.Read("UUID", 1023).has_value());
    EXPECT_FALSE(store.Writable());  // not created yet: nothing can be saved
    store.Create();
    ASSERT_TRUE(store.Writable());
    EXPECT_EQ(Mode(dir / "config"), 0700u) << "a directory made on the way is the user's alone";
    EXPECT_EQ(Mode(settings), 0700u);

    std::string bytes("pw\0\xff\n", 5);
    ASSERT_TRUE(store.Write("PASS", bytes));
    EXPECT_EQ(Mode(settings / "PASS"), 0600u);
    EXPECT_EQ(Slurp(settings / "PASS"), bytes);
    EXPECT_EQ(store.Read("PASS", 1023), bytes);
    ASSERT_TRUE(store.Write("PASS", ""));
    EXPECT_EQ(store.Read("PASS", 1023), "");
    EXPECT_TRUE(fs::exists(settings / "PASS"));

    // Values larger than the reader's buffer read as missing; a directory is not a value.
    ASSERT_TRUE(store.Write("USER", std::string(1024, 'u')));
    EXPECT_FALSE(store.Read("USER", 1023).has_value());
    EXPECT_TRUE(store.Read("USER", 1024).has_value());
    fs::create_directory(settings / "AUTO");
    EXPECT_FALSE(store.Read("AUTO", 1023).has_value());
    // No leftovers of the replace-by-rename.
    for (const auto& entry : fs::directory_iterator(settings)) {
        EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos);
    }
}

TEST_F(SettingsFiles, NothingIsReadOrWrittenThroughALinkOrInAnOpenDirectory) {
    const fs::path real = dir / "real";
    FileSettingsStore(real.string()).Create();
    ASSERT_TRUE(FileSettingsStore(real.string()).Write("PASS", "secret"));
    // The settings directory as a link to another directory: not used at all.
    fs::create_directory_symlink(real, dir / "link");
    FileSettingsStore through_link((dir / "link").string());
    through_link.Create();
    EXPECT_FALSE(through_link.Read("PASS", 1023).has_value());
    EXPECT_FALSE(through_link.Writable());
    EXPECT_FALSE(through_link.Write("PASS", "other"));
    EXPECT_EQ(Slurp(real / "PASS"), "secret");

    // A value that is a link is neither read nor written through; a write replaces the link.
    FileSettingsStore store(real.string());
    const fs::path outside = dir / "outside";
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, real / "USER");
    EXPECT_FALSE(store.Read("USER", 1023).has_value());
    ASSERT_TRUE(store.Write("USER", "alice"));
    EXPECT_EQ(Slurp(outside), "precious");
    EXPECT_FALSE(fs::is_symlink(real / "USER"));
    EXPECT_EQ(store.Read("USER", 1023), "alice");
    EXPECT_FALSE(store.Write("../escape", "x"));

    // A directory others may read is closed again when the window makes sure it exists.
    ASSERT_EQ(chmod(real.c_str(), 0755), 0);
    store.Create();
    EXPECT_EQ(Mode(real), 0700u);
}

TEST_F(SettingsFiles, SettingsFollowTheXdgConfigDirectory) {
    const char* saved_home = getenv("HOME");
    std::string home = saved_home ? saved_home : "";
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(user_settings_directory(), (dir / "tarnwick").string());
    EXPECT_EQ(FileSettingsStore().directory(), (dir / "tarnwick").string());
    setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored, as the XDG rules say
    setenv("HOME", dir.c_str(), 1);
    EXPECT_EQ(user_settings_directory(), (dir / ".config" / "tarnwick").string());
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(user_settings_directory(), (dir / ".config" / "tarnwick").string());
    if (saved_home) setenv("HOME", home.c_str(), 1);
    else unsetenv("HOME");
    // The state directory stays the service's, with the settings of older versions under it.
    setenv("TARNWICK_STATE_DIR", dir.c_str(), 1);
    EXPECT_EQ(legacy_settings_directory(), (dir / "settings").string());
    unsetenv("TARNWICK_STATE_DIR");
    EXPECT_EQ(state_directory(), "/var/lib/tarnwick");
}

TEST_F(SettingsFiles, WindowSettingsAndGatewayListSurviveARestart) {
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
        dlg.SaveSettings();
    }
    EXPECT_EQ(Slurp(dir / "USER"), "张三");
    EXPECT_EQ(Slurp(dir / "SAVE"), "1");
    GatewayList list{store};
    ASSERT_EQ(list.Load(), 1);
    EXPECT_EQ(list.entries()[0].name, "办公室");
    FakeMainView view;
    CTarnwickDlg dlg{view, tunnel, store, autostart, list};
    dlg.OnInitDialog();
    EXPECT_EQ(view.texts[IDC_ACCOUNT], "张三");
    EXPECT_EQ(view.selected, 0);
    EXPECT_TRUE(dlg.connect_mode());  // remember and auto-connect were stored
}

TEST_F(SettingsFiles, DefaultRouteFromTheCommandLineIsTheWindowsStoredSetting) {
    const std::string cli = e2e::bin_dir() + "/tarnwick-cli";
    if (access(cli.c_str(), X_OK) != 0) GTEST_SKIP() << cli << " is missing";
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    FileSettingsStore store((dir / "tarnwick").string());
    FakeAutoStart autostart;
    FakeTunnel tunnel;
    GatewayList list{store};
    auto window_sees = [&] {
        FakeMainView view;
        CTarnwickDlg dlg{view, tunnel, store, autostart, list};
        dlg.LoadSettings();
        return view.checks[IDC_DEFAULT_ROUTE];
    };
    e2e::Result on = e2e::run({cli, "default-route", "on"});
    EXPECT_EQ(on.status, 0) << on.out;
    EXPECT_EQ(on.out, "default route: on\n");
    EXPECT_TRUE(window_sees());
    e2e::Result off = e2e::run({cli, "default-route", "off"});
    EXPECT_EQ(off.out, "default route: off\n");
    EXPECT_FALSE(window_sees());

    // The window's menu item stores it where the command line reads it.
    {
        FakeMainView view;
        CTarnwickDlg dlg{view, tunnel, store, autostart, list};
        dlg.LoadSettings();
        dlg.OnMenuCommand(IDM_DEFAULT_ROUTE);
    }
    EXPECT_EQ(e2e::run({cli, "default-route"}).out, "default route: on\n");
    e2e::Result bad = e2e::run({cli, "default-route", "yes"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(e2e::run({cli, "default-route"}).out, "default route: on\n");
    unsetenv("XDG_CONFIG_HOME");
}

using AutoStartFiles = TempDir;

TEST_F(AutoStartFiles, EntryNamesTheProgramAndReadsBack) {
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    for (const char* name : {"SUDO_USER", "SUDO_UID", "PKEXEC_UID"}) unsetenv(name);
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

    for (std::string path : {"/opt/my apps/tarnwick", "/opt/100%/tarn\"wick", "/a/$HOME/`x`\\y", "/plain/tarnwick"}) {
        ASSERT_TRUE(entry.Write(path));
        EXPECT_EQ(entry.Read(), path);
    }
    ASSERT_TRUE(entry.Delete());
    EXPECT_FALSE(fs::exists(entry.path()));
    unsetenv("XDG_CONFIG_HOME");
}

uid_t Owner(const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(AutoStartFiles, UnderSudoEveryFileOperationIsTheUsersOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the user can reach its home below it
    fs::path home = dir / "home";
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    fs::path system = dir / "xdg-autostart";  // stands for /etc/xdg/autostart
    fs::create_directory(system);
    fs::path victim = dir / "victim";
    std::ofstream(victim) << "root's own\n";
    chmod(victim.c_str(), 0600);

    AutoStartUser user;
    user.uid = kUser;
    user.gid = kUser;
    user.dir = (home / ".config" / "autostart").string();
    user.drop = true;
    XdgAutoStart entry(user);

    // Directories made on the way are the user's from the start, and so is the entry.
    ASSERT_TRUE(entry.Write("/usr/bin/tarnwick"));
    EXPECT_EQ(Owner(home / ".config"), kUser);
    EXPECT_EQ(Owner(home / ".config" / "autostart"), kUser);
    EXPECT_EQ(Owner(entry.path()), kUser);
    EXPECT_EQ(Mode(home / ".config"), 0700u);
    EXPECT_EQ(entry.Read(), "/usr/bin/tarnwick");

    // The entry a link to a file of root's: replaced by the user's file, root's file untouched
    // and never read for the user.
    fs::remove(entry.path());
    fs::create_symlink(victim, entry.path());
    EXPECT_FALSE(entry.Read().has_value());
    ASSERT_TRUE(entry.Write("/usr/bin/tarnwick"));
    EXPECT_EQ(Slurp(victim), "root's own\n");
    EXPECT_FALSE(fs::is_symlink(entry.path()));

    // The autostart directory a link into a system directory: nothing is made or removed there.
    fs::remove_all(home / ".config" / "autostart");
    fs::create_directory_symlink(system, home / ".config" / "autostart");
    EXPECT_FALSE(entry.Write("/usr/bin/tarnwick"));
    EXPECT_TRUE(fs::is_empty(system));
    std::ofstream(system / "tarnwick.desktop") << "[Desktop Entry]\nExec=/usr/bin/tarnwick\n";
    EXPECT_FALSE(entry.Delete());
    EXPECT_TRUE(fs::exists(system / "tarnwick.desktop"));

    // ~/.config itself a link to a tree of root's: no directory is made in it.
    fs::remove_all(home / ".config");
    fs::create_directory_symlink(system, home / ".config");
    fs::remove(system / "tarnwick.desktop");
    EXPECT_FALSE(entry.Write("/usr/bin/tarnwick"));
    EXPECT_TRUE(fs::is_empty(system));
}

TEST_F(AutoStartFiles, TheUserWhoCalledSudoIsTheDesktopUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    setenv("SUDO_UID", "65534", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    AutoStartUser user = autostart_user_from_environment();
    EXPECT_TRUE(user.drop);
    EXPECT_EQ(user.uid, 65534u);
    EXPECT_EQ(user.dir, (dir / "autostart").string());
    setenv("SUDO_UID", "0", 1);  // root acting for root: nothing to drop
    unsetenv("SUDO_USER");
    EXPECT_FALSE(autostart_user_from_environment().drop);
    unsetenv("SUDO_UID");
    unsetenv("XDG_CONFIG_HOME");
}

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
        EXPECT_EQ(second.Acquire(path), InstanceLockResult::HeldElsewhere);
        EXPECT_EQ(Mode(path), 0600u);
    }
    InstanceLock third;  // the first holder is gone: free again
    EXPECT_EQ(third.Acquire(path), InstanceLockResult::Acquired);
    InstanceLock broken;
    EXPECT_EQ(broken.Acquire((dir / "missing" / "x.lock").string()), InstanceLockResult::Unavailable);

    // The lock is named for the session and lives in the runtime directory when there is one.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string named = instance_lock_path();
    EXPECT_EQ(named.rfind(dir.string() + "/tarnwick-", 0), 0u) << named;
    EXPECT_EQ(named, instance_lock_path());
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(InstanceLockFiles, OnlyADirectoryNobodyElseCanWriteHoldsTheLock) {
    // A runtime directory somebody else owns, or may write to, is not used: a lock planted
    // there could keep the program from starting.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    fs::path shared = dir / "shared";
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    fs::path foreign = dir / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    fs::path link = dir / "link";
    fs::create_directory_symlink(dir, link);
    // Root's own directory instead; never tarnwickd's /run/tarnwick.
    const std::string root_dir = access("/run/user/0", F_OK) == 0 ? "/run/user/0/" : "/run/tarnwick-window/";
    for (const fs::path& runtime : {shared, foreign, link}) {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::string named = instance_lock_path();
        EXPECT_EQ(named.rfind(root_dir + "tarnwick-", 0), 0u) << runtime << ": " << named;
    }
    unsetenv("XDG_RUNTIME_DIR");

    // A lock file that is not this user's own, or a link, holds nothing.
    std::string planted = (dir / "planted.lock").string();
    std::ofstream(planted) << "";
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    InstanceLock lock;
    EXPECT_EQ(lock.Acquire(planted), InstanceLockResult::Unavailable);
    fs::create_symlink(dir / "elsewhere", dir / "linked.lock");
    InstanceLock linked;
    EXPECT_EQ(linked.Acquire((dir / "linked.lock").string()), InstanceLockResult::Unavailable);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace

namespace {

using ImportFiles = TempDir;

TEST_F(ImportFiles, RootsOldSettingsGoToTheUserWhoCalledSudoAndKeepWhatItHas) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    const std::string cli = e2e::bin_dir() + "/tarnwick-cli";
    if (access(cli.c_str(), X_OK) != 0) GTEST_SKIP() << cli << " is missing";
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // What an earlier version kept for root.
    const fs::path legacy = dir / "legacy";
    FileSettingsStore old_store(legacy.string());
    old_store.Create();
    const std::string list = std::string("GW01|alice|pw|办公室\n") + '\0';
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"UUID", "GW01"},
                                      {"USER", "alice"}, {"PASS", "old-secret"}, {"UUIDS", list}}) {
        ASSERT_TRUE(old_store.Write(name, value));
    }
    // The user has an account name of its own already.
    const fs::path config = dir / "home" / "config";
    fs::create_directories(config / "tarnwick");
    std::ofstream(config / "tarnwick" / "USER") << "bob";
    e2e::sh("chown -R 65534:65534 '" + (dir / "home").string() + "' && chmod -R go-rwx '" + (dir / "home").string() + "'");

    setenv("SUDO_UID", "65534", 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    e2e::Result r = e2e::run({cli, "import-settings", "--from", legacy.string()});
    unsetenv("SUDO_UID");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("copied UUID\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kept USER: this user has it already\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("copied PASS\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("copied UUIDS\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("old-secret"), std::string::npos) << "names only, never a value";
    const fs::path mine = config / "tarnwick";
    EXPECT_EQ(Slurp(mine / "USER"), "bob");
    EXPECT_EQ(Slurp(mine / "PASS"), "old-secret");
    EXPECT_EQ(Slurp(mine / "UUIDS"), list);
    for (const char* name : {"UUID", "PASS", "UUIDS"}) {
        EXPECT_EQ(Owner(mine / name), kUser) << name << ": written as the user";
        EXPECT_EQ(Mode(mine / name), 0600u) << name;
    }
    EXPECT_EQ(Slurp(legacy / "PASS"), "old-secret") << "the old files stay";

    // Nothing there: said so, nothing done.
    e2e::Result none = e2e::run({cli, "import-settings", "--from", (dir / "missing").string()});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("no settings of an earlier version in"), std::string::npos) << none.out;
}

}  // namespace
