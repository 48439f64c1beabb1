// Crash journals somebody else prepared: journals planted in the state directory, links where
// the program's own files go, a state directory that is not the program's alone. None of them
// may change anything outside the adapter and the configured resolver file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "log_lines.h"
#include "login_config.h"
#include "netns_support.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/host/linux/linux_host.h"

using namespace netns_test;
namespace fs = std::filesystem;

namespace {

// The resolver file's content before the host runs. Comparing against it afterwards shows whether
// any journal wrote to the file.
const std::string kResolver = "nameserver 192.168.0.1\n";
// Content of the files that planted journals and links point at. It must read back unchanged.
const std::string kPrecious = "precious\n";

void make_lan() {
    sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && ip link set lan0 up && "
       "ip addr add 192.168.0.50/24 dev lan0 && ip route add default via 192.168.0.1 dev lan0 metric 100");
}

std::string host_state() {
    // Routes of every table for both families, plus addresses, with any line mentioning the
    // adapter prefix removed. Snapshots taken before and after must be equal.
    return sh("ip -4 route show table all; ip -6 route show table all; ip -o addr show | grep -v tarnwick");
}

// Same as test_host_options, except that the state directory is passed in so each test can create
// or spoil it first.
LinuxHostOptions options(const std::string& state, const TempDir& dir) {
    LinuxHostOptions o;
    o.state_dir = state;
    o.resolv_conf = dir.file("resolv.conf");
    o.dns = LinuxHostOptions::Dns::resolv_conf;
    return o;
}

std::string header() {
    struct stat st {};
    // The scope field is the inode of this process's network namespace. Planted journals thus
    // carry the scope of the namespace the host runs in.
    stat("/proc/self/ns/net", &st);
    return "journal\t1\t" + std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\n";
}

std::string route_line(const char* tag, const char* dst, int prefix, const char* gateway, const char* ifname,
                       int metric = 0) {
    return std::string(tag) + "\t" + dst + "\t" + std::to_string(prefix) + "\t" + gateway + "\t" + ifname + "\t" +
           std::to_string(metric) + "\t4\t0\t1\t0.0.0.0\t0\n";
}

// The state directory (made 0700, as the program makes it) and the resolver file of a test.
std::string prepare(const TempDir& dir) {
    make_lan();
    std::string state = dir.file("state");
    // Created with mode 0700 so that the directory itself passes the host's checks; only the
    // planted files are under test.
    EXPECT_EQ(mkdir(state.c_str(), 0700), 0);
    write_file(dir.file("resolv.conf"), kResolver);
    return state;
}

TEST(JournalNetns, PlantedJournalsAreSetAsideAndChangeNothing) {
    in_fresh_netns([] {
        TempDir dir;
        std::string state = prepare(dir);
        write_file(dir.file("victim"), kPrecious);
        std::string victim = dir.file("victim");

        struct Planted {
            const char* name;
            std::string text;
        } planted[] = {
            {"host-journal.99991", header() + "dns-file\t" + victim + "\t1\n"},     // another file written
            {"host-journal.99992", header() + "dns-file\t" + victim + "\t0\n"},     // another file removed
            {"host-journal.99993", header() + route_line("route-added", "0.0.0.0", 0, "192.168.0.1", "lan0", 100)},
            {"host-journal.99994", header() + route_line("route-added", "192.168.0.0", 24, "0.0.0.0", "lan0")},
            {"host-journal.99995", header() + "dns-link\t1\tlo\n"},
            {"host-journal.99996", header() + "rm -rf /\n"},
        };
        for (const Planted& p : planted) write_file(state + "/" + p.name, p.text);
        // A backup beside journal 99991. Had that journal been obeyed, this content would have
        // replaced the resolver file.
        write_file(state + "/host-journal.99991.resolv", "nameserver 6.6.6.6\n");
        // Valid in form, but not a file of the program's own: another user's, and a FIFO.
        std::string foreign = state + "/host-journal.99997";
        write_file(foreign, header() + route_line("route-deleted", "0.0.0.0", 0, "192.168.0.99", "lan0"));
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        ASSERT_EQ(mkfifo((state + "/host-journal.99998").c_str(), 0600), 0);
        // A link named like a journal is never followed.
        fs::create_symlink(victim, state + "/host-journal.99999");

        const std::string before = host_state();
        LogLines log;
        LinuxHost host(options(state, dir));
        // Journals are judged here with no adapter open, so any change to the host would have to
        // come from a replayed journal.
        host.recover();

        EXPECT_EQ(host_state(), before);
        EXPECT_EQ(read_file(victim), kPrecious);
        EXPECT_EQ(read_file(dir.file("resolv.conf")), kResolver);
        // The eight regular files and the FIFO are each renamed with .refused and no longer exist
        // under the journal name.
        for (const char* name : {"99991", "99992", "99993", "99994", "99995", "99996", "99997", "99998"}) {
            EXPECT_TRUE(fs::exists(state + "/host-journal." + name + ".refused")) << name;
            EXPECT_FALSE(fs::exists(state + "/host-journal." + name)) << name;
        }
        // The link is neither followed nor renamed, and it is not among the eight "set aside" log
        // lines.
        EXPECT_TRUE(fs::is_symlink(state + "/host-journal.99999"));
        EXPECT_EQ(count_lines(log.all(), "set aside, not obeyed"), 8) << log.all();
        EXPECT_TRUE(contains(log.all(), "a file other than the configured resolver file")) << log.all();
        EXPECT_TRUE(contains(log.all(), "a route this program never changes")) << log.all();
    });
}

TEST(JournalNetns, LinksWhereTheProgramsOwnFilesGoAreReplacedNotFollowed) {
    in_fresh_netns([] {
        TempDir dir;
        std::string state = prepare(dir);
        for (const char* v : {"victim-journal", "victim-backup"}) write_file(dir.file(v), kPrecious);
        // The body runs in the forked child, which is also the process running LinuxHost. getpid()
        // therefore gives the same name the host uses for its own journal and its .resolv backup.
        std::string own = state + "/host-journal." + std::to_string(getpid());
        fs::create_symlink(dir.file("victim-journal"), own);
        fs::create_symlink(dir.file("victim-backup"), own + ".resolv");
        const std::string before = host_state();

        LinuxHost host(options(state, dir));
        auto st = std::make_unique<TunnelServiceState>();
        TunnelServiceState& s = *st;
        ASSERT_EQ(open_adapter(s, host), 0);
        apply_login_config(s);
        // Default-route mode replaces the host default and so writes the journal and the resolver
        // backup, both of which are pre-placed links here.
        s.default_route = 1;
        ASSERT_EQ(configure_host(s, host, 0), HOST_CONFIG_DONE);
        int64_t pass = 0;
        maintain_routes(s, host, pass, 1000);
        ASSERT_EQ(s.default_replaced, 1);
        EXPECT_TRUE(contains(read_file(dir.file("resolv.conf")), "nameserver 10.8.0.1"));
        // The journal path now holds a file of the host's own, while the link targets stay
        // untouched.
        EXPECT_FALSE(fs::is_symlink(own));
        EXPECT_EQ(read_file(dir.file("victim-journal")), kPrecious);
        EXPECT_EQ(read_file(dir.file("victim-backup")), kPrecious);

        restore_host(s, host);
        close_adapter(s);
        // Restoring reads the backup the host wrote itself, so the original resolver content
        // returns, not the victim's.
        EXPECT_EQ(read_file(dir.file("resolv.conf")), kResolver);
        EXPECT_EQ(host_state(), before);
    });
}

TEST(JournalNetns, AStateDirectoryThatIsNotTheProgramsAloneIsRefused) {
    struct Case {
        const char* name;
        const char* prepare;  // shell, with $S the state directory and $D the test's directory
    } cases[] = {
        {"owned by another user", "mkdir -m 0700 $S && chown 65534:65534 $S"},
        {"writable by others", "mkdir -m 0700 $S && chmod 0777 $S"},
        {"writable by its group", "mkdir -m 0700 $S && chmod 0770 $S"},
        {"a link to a good directory", "mkdir -m 0700 $D/real && ln -s $D/real $S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_fresh_netns([&] {
            make_lan();
            TempDir dir;
            std::string state = dir.file("state");
            // S and D are shell variables set in the same command line, so each case's preparation
            // can refer to both directories.
            sh(std::string("S=") + state + " D=" + dir.path() + "; " + c.prepare);
            write_file(dir.file("resolv.conf"), kResolver);
            // A journal of valid form, left by someone: it must not be obeyed here.
            std::string planted = (fs::is_symlink(state) ? dir.file("real") : state) + "/host-journal.99990";
            write_file(planted, header() + route_line("route-deleted", "0.0.0.0", 0, "192.168.0.99", "lan0"));
            const std::string before = host_state();

            LogLines log;
            LinuxHost host(options(state, dir));
            auto st = std::make_unique<TunnelServiceState>();
            TunnelServiceState& s = *st;
            ASSERT_EQ(open_adapter(s, host), 0);
            // The journal is neither consumed nor renamed: a refused state directory is not read
            // at all.
            EXPECT_TRUE(fs::exists(planted));
            // Obeying the planted journal would have re-created a default route via 192.168.0.99.
            EXPECT_FALSE(contains(sh("ip -4 route"), "192.168.0.99"));
            // Default-route mode needs the journal: the configuration fails before the DNS
            // or any route outside the adapter is touched.
            apply_login_config(s);
            s.default_route = 1;
            EXPECT_EQ(configure_host(s, host, 0), HOST_CONFIG_FAILED);
            EXPECT_EQ(read_file(dir.file("resolv.conf")), kResolver);
            // Still called after the failure, to take down whatever open_adapter set up, so that
            // host_state can match the snapshot.
            restore_host(s, host);
            close_adapter(s);
            EXPECT_EQ(host_state(), before);
            EXPECT_TRUE(contains(log.all(), "state directory " + state + " refused")) << log.all();
        });
    }
}

}  // namespace
