// The namespace lab: every NAT kind behaves as labelled (mapping and filtering measured with
// tarnwick-natprobe from both sides), hole punching between every pair of kinds ends as the
// punching scheme predicts, and teardown leaves nothing behind, also after the owner died.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "e2e_lab.h"

namespace {

using e2e::bin_dir;
using e2e::lab_script;
using e2e::Result;
using e2e::sh;

std::string probe() { return bin_dir() + "/tarnwick-natprobe"; }

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return kv;
}

bool prerequisites(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root for network namespaces";
    return false;
  }
  if (access(probe().c_str(), X_OK) != 0) {
    why = probe() + " is missing";
    return false;
  }
  return true;
}

// One lab run per test, owned by this process so a crashed test is swept by the next run.
class Lab : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!prerequisites(why)) GTEST_SKIP() << why;
    static int serial = 0;
    run_ = "g" + std::to_string(getpid()) + "x" + std::to_string(++serial);
  }
  void TearDown() override {
    if (run_.empty() || !up_) return;
    Result down = sh(lab("down"));
    EXPECT_EQ(down.status, 0) << down.out;
    expect_gone(run_);
  }

  std::string lab(const std::string& verb) const { return lab_script() + " " + verb + " --run " + run_; }

  void up(const std::string& client_nat, const std::string& gateway_nat) {
    Result r = sh(lab("up") + " --owner " + std::to_string(getpid()) + " --client-nat " + client_nat +
                  " --gateway-nat " + gateway_nat);
    ASSERT_EQ(r.status, 0) << r.out;
    up_ = true;
  }

  void start_reflectors() {
    Result r = sh(lab("spawn") + " rv1 refl1 " + probe() + " reflect --port 3478 --port 3479 --seconds 300 && " +
                  lab("spawn") + " rv2 refl2 " + probe() + " reflect --port 3478 --seconds 300 && sleep 0.3");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  static void expect_gone(const std::string& run) {
    std::string prefix = "twl" + run + "-";
    Result left = sh("ip netns list 2>/dev/null | grep -c \"^" + prefix + "\"; ls -d /etc/netns/" + prefix +
                     "* /run/tarnwick-lab/" + run + " 2>/dev/null | wc -l");
    EXPECT_EQ(left.out, "0\n0\n") << "left behind by run " << run;
  }

  std::string run_;
  bool up_ = false;
};

struct KindCase {
  const char* kind;
  const char* mapping;
  const char* filtering;
  const char* port_preserved;  // public port = the socket's port
  const char* nat_type;        // what the client's NAT test should report
};

const KindCase kKinds[] = {
    {"none", "endpoint-independent", "endpoint-independent", "1", "1"},
    {"full-cone", "endpoint-independent", "endpoint-independent", "1", "2"},
    {"restricted-cone", "endpoint-independent", "address-dependent", "1", "3"},
    {"port-restricted-cone", "endpoint-independent", "address-and-port-dependent", "1", "4"},
    {"symmetric", "address-and-port-dependent", "address-and-port-dependent", "0", "5"},
};

TEST_F(Lab, EachNatKindBehavesAsLabelledOnBothSides) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.kind);
    up(k.kind, k.kind);
    start_reflectors();
    for (const char* node : {"cli", "gw"}) {
      Result r = sh(lab("exec") + " " + node + " " + probe() +
                    " classify --server 198.51.100.10 --server2 203.0.113.10 --port 3478 --alt-port 3479");
      ASSERT_EQ(r.status, 0) << node << ": " << r.out;
      auto kv = key_values(r.out);
      EXPECT_EQ(kv["kind"], k.kind) << node << ": " << r.out;
      EXPECT_EQ(kv["mapping"], k.mapping) << node << ": " << r.out;
      EXPECT_EQ(kv["filtering"], k.filtering) << node << ": " << r.out;
      EXPECT_EQ(kv["port_preserved"], k.port_preserved) << node << ": " << r.out;
      EXPECT_EQ(kv["nat_type"], k.nat_type) << node << ": " << r.out;
      // Behind a NAT the world sees the router's public address, without NAT the host's own.
      std::string want_addr = std::string(k.kind) == "none" ? (std::string(node) == "cli" ? "192.0.2.66" : "192.0.2.194")
                                                            : (std::string(node) == "cli" ? "192.0.2.2" : "192.0.2.130");
      EXPECT_EQ(kv["public_server1"].substr(0, kv["public_server1"].find(':')), want_addr) << r.out;
    }
    Result down = sh(lab("down"));
    ASSERT_EQ(down.status, 0) << down.out;
    up_ = false;
    expect_gone(run_);
  }
}

// Which pairs the punching scheme opens. A symmetric NAT meets the peer from a fresh random
// port; only a peer NAT that lets in any port of an address it has sent to (restricted cone),
// or anything (full cone, none), lets that greeting in.
bool expect_up(const std::string& client, const std::string& gateway) {
  auto blocks = [](const std::string& k) { return k == "port-restricted-cone" || k == "symmetric"; };
  return !((client == "symmetric" && blocks(gateway)) || (gateway == "symmetric" && blocks(client)));
}

TEST_F(Lab, HolePunchingBetweenEveryPairOfKindsEndsAsPredicted) {
  up("none", "none");
  start_reflectors();
  int n = 0;
  for (const KindCase& c : kKinds) {
    for (const KindCase& g : kKinds) {
      ++n;
      std::string tag = std::to_string(n);
      std::string punch = probe() + " punch --server 198.51.100.10 --round-ms 100 ";
      // The gateway side answers the rendezvous's relay (it learns the client first), as in a
      // real session set-up; the client is told about the gateway by that relay. The gateway's
      // first greeting waits long enough for the relay to arrive first even on a loaded machine
      // (the order that cell none x symmetric depends on, see docs/nat-matrix.md).
      Result r = sh(lab("nat") + " client " + c.kind + " && " + lab("nat") + " gateway " + g.kind + " && { " +
                        lab("exec") + " gw " + punch + "--start-delay-ms 250 --name g" + tag + " --peer c" + tag +
                        " > /tmp/lab-test-" + run_ + ".gw & } && " + lab("exec") + " cli " + punch +
                        "--role initiator --name c" + tag + " --peer g" + tag + "; wait; cat /tmp/lab-test-" + run_ +
                        ".gw; rm -f /tmp/lab-test-" + run_ + ".gw",
                    60);
      bool both_up = r.out.find("name=c" + tag + " up=1") != std::string::npos &&
                     r.out.find("name=g" + tag + " up=1") != std::string::npos &&
                     r.out.find("ok=0") == std::string::npos;
      EXPECT_EQ(both_up, expect_up(c.kind, g.kind)) << "client " << c.kind << " x gateway " << g.kind << ":\n" << r.out;
    }
  }
}

// A killed process may linger as a zombie until whoever inherited it reaps it.
bool running(int pid) {
  std::string stat = sh("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null").out;
  size_t close_paren = stat.rfind(") ");
  return close_paren != std::string::npos && stat[close_paren + 2] != 'Z' && stat[close_paren + 2] != 'X';
}

// Lab links, veth peers pointing into the run's namespaces, or lab tables in the host's own
// namespace: each would be a leak.
std::string host_traces(const std::string& run) {
  return sh("ip -o link show | grep -E \": (r-rv1|r-rv2|r-cnat|r-gnat|wan0|lan0|lanp|br0)[@:]|twl" + run +
            "-\"; nft list tables | grep -E \"labnat|labloss\"; true")
      .out;
}

TEST_F(Lab, TeardownStopsProcessesAndLeavesTheHostUntouched) {
  up("symmetric", "full-cone");
  EXPECT_EQ(host_traces(run_), "");
  Result spawned = sh(lab("spawn") + " cli sleeper sleep 300");
  ASSERT_EQ(spawned.status, 0) << spawned.out;
  int pid = std::atoi(spawned.out.c_str());
  ASSERT_GT(pid, 0) << spawned.out;
  // The lab's own resolver files live beside the namespace, not in the host's /etc.
  Result hosts = sh(lab("exec") + " cli cat /etc/hosts /etc/resolv.conf");
  EXPECT_NE(hosts.out.find("198.51.100.10\trendezvous.tarnwick.net"), std::string::npos) << hosts.out;
  EXPECT_NE(hosts.out.find("nameserver 198.51.100.10"), std::string::npos) << hosts.out;

  Result down = sh(lab("down"));
  ASSERT_EQ(down.status, 0) << down.out;
  up_ = false;
  expect_gone(run_);
  EXPECT_FALSE(running(pid)) << "process " << pid << " survived the teardown";
  EXPECT_EQ(host_traces(run_), "");
}

TEST_F(Lab, RunsOfADeadOwnerAreSweptAndLiveOnesKept) {
  // A live run of this process must survive another run's sweep.
  up("port-restricted-cone", "none");
  std::string dead_run = run_ + "d";
  Result r = sh("sleep 0.5 & owner=$!; " + lab_script() + " up --run " + dead_run +
                " --owner $owner; wait $owner; " + lab_script() + " sweep");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_gone(dead_run);
  Result alive = sh("ip netns list 2>/dev/null | grep -c \"^twl" + run_ + "-\"");
  EXPECT_EQ(alive.out, "8\n");
}

}  // namespace
