// The pure parts of the NAT probe: the punching schedule it copies from the engine, and the
// classification of what the reflectors reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testbed/natprobe/natprobe.h"

using namespace natprobe;

namespace {

// Parses dotted-quad text through parse_ipv4. A bad literal is recorded as a test failure that
// names the text, and 0 is returned, so the case fails visibly instead of stopping the test.
uint32_t ip(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(parse_ipv4(text, a)) << text;
  return a;
}

// Collects one round of greetings into a fixed array sized kMaxGreetings. Each greeting is
// rendered as "address:port/kind", so a whole round can be compared as one vector of strings.
std::vector<std::string> round_of(const PunchPlan& plan, int round) {
  PunchPlan::Greeting g[PunchPlan::kMaxGreetings];
  int n = plan.greetings(round, g);
  std::vector<std::string> out;
  char text[32];
  // Only the first n entries are filled by greetings(). Each one is formatted into the 32-byte
  // buffer, which is long enough for the longest "a.b.c.d:ppppp".
  for (int i = 0; i < n; ++i) out.push_back(std::string(format_endpoint(g[i].to, text, sizeof text)) + "/" +
                                            std::to_string(g[i].kind));
  return out;
}

}  // namespace

// The table fixes the schedule. The two LAN addresses at port 5000 (kind 1) appear in rounds 1 to
// 3. Guesses at the public port +2 and +1 (40002, 40001) appear in rounds 1 and 2. The public
// endpoint itself appears from round 2 through 15. Round 16 and later send nothing.
TEST(NatProbeSchedule, FollowsTheEnginesRounds) {
  PunchPlan plan;
  uint32_t lan[] = {ip("10.2.0.2"), ip("192.168.20.1")};
  plan.set_peer(lan, 2, 5000, {ip("192.0.2.130"), 40000});
  struct Case {
    int round;
    std::vector<std::string> want;
  } cases[] = {
      {1, {"10.2.0.2:5000/1", "192.168.20.1:5000/1", "192.0.2.130:40002/2", "192.0.2.130:40001/2"}},
      {2,
       {"10.2.0.2:5000/1", "192.168.20.1:5000/1", "192.0.2.130:40002/2", "192.0.2.130:40001/2",
        "192.0.2.130:40000/2"}},
      {3, {"10.2.0.2:5000/1", "192.168.20.1:5000/1", "192.0.2.130:40000/2"}},
      {4, {"192.0.2.130:40000/2"}},
      {15, {"192.0.2.130:40000/2"}},
      {16, {}},
      {30, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(round_of(plan, c.round), c.want) << "round " << c.round;
}

TEST(NatProbeSchedule, LearnsEachNewSourceOnceAndGreetsIt) {
  PunchPlan plan;
  uint32_t lan[] = {ip("10.2.0.2")};
  plan.set_peer(lan, 1, 5000, {ip("192.0.2.130"), 40000});
  // learn() reports true only for a source it has not seen before. A repeat, the endpoint already
  // set by set_peer, and any of the peer's LAN addresses (whatever the port) are all rejected.
  EXPECT_TRUE(plan.learn({ip("192.0.2.130"), 51234}));
  EXPECT_FALSE(plan.learn({ip("192.0.2.130"), 51234}));  // heard twice, added once
  EXPECT_FALSE(plan.learn({ip("192.0.2.130"), 40000}));  // the rendezvous's endpoint
  EXPECT_FALSE(plan.learn({ip("10.2.0.2"), 6000}));      // one of the peer's local addresses
  // By round 5 only public endpoints are greeted: the one from set_peer first, then the learned
  // one.
  EXPECT_EQ(round_of(plan, 5), (std::vector<std::string>{"192.0.2.130:40000/2", "192.0.2.130:51234/2"}));

  // The list is bounded; a set_peer (the peer's request arriving) replaces what was learned.
  for (uint16_t p = 1; p < 100; ++p) plan.learn({ip("203.0.113.7"), p});
  // Ninety-nine distinct sources are offered, but the count stops at kMaxPublic. A fresh set_peer
  // then leaves just the one public endpoint.
  EXPECT_EQ(plan.public_count(), PunchPlan::kMaxPublic);
  plan.set_peer(lan, 1, 5000, {ip("192.0.2.130"), 40000});
  EXPECT_EQ(plan.public_count(), 1);
}

// With the public port at 65535, the +1 and +2 guesses would overflow, so round 1 is empty. At
// 65534, only the +1 guess (65535) fits.
TEST(NatProbeSchedule, SkipsGuessesPastTheLastPort) {
  PunchPlan plan;
  plan.set_peer(nullptr, 0, 0, {ip("192.0.2.130"), 65535});
  EXPECT_EQ(round_of(plan, 1), std::vector<std::string>{});
  EXPECT_EQ(round_of(plan, 2), (std::vector<std::string>{"192.0.2.130:65535/2"}));
  plan.set_peer(nullptr, 0, 0, {ip("192.0.2.130"), 65534});
  EXPECT_EQ(round_of(plan, 1), (std::vector<std::string>{"192.0.2.130:65535/2"}));
}

// In these cases, a mapping that keeps the NAT's own address and port is reported as none. The
// last two flags separate full cone, restricted cone and port-restricted cone. Any difference
// among the three reported public endpoints makes the NAT symmetric.
TEST(NatProbeClassify, MapsObservationsToKinds) {
  const Endpoint local{ip("10.1.0.2"), 4000}, pub{ip("192.0.2.2"), 4000};
  const Endpoint other1{ip("192.0.2.2"), 31000}, other2{ip("192.0.2.2"), 32000};
  struct Case {
    const char* name;
    Observation o;
    NatKind want;
  } cases[] = {
      {"own address, same port", {{ip("192.0.2.66"), 4000}, true, {ip("192.0.2.66"), 4000}, {ip("192.0.2.66"), 4000},
                                  {ip("192.0.2.66"), 4000}, true, true}, NatKind::none},
      {"anyone gets in", {local, false, pub, pub, pub, true, true}, NatKind::full_cone},
      {"known address gets in", {local, false, pub, pub, pub, true, false}, NatKind::restricted_cone},
      {"only the addressed endpoint", {local, false, pub, pub, pub, false, false}, NatKind::port_restricted_cone},
      {"port per destination", {local, false, pub, other1, other2, false, false}, NatKind::symmetric},
      {"port per address", {local, false, pub, other1, pub, false, false}, NatKind::symmetric},
      // A NAT that keeps the port on a public address of its own is still a NAT.
      {"own address, other port", {{ip("192.0.2.66"), 4000}, true, {ip("192.0.2.66"), 5000},
                                   {ip("192.0.2.66"), 5000}, {ip("192.0.2.66"), 5000}, true, true},
       NatKind::full_cone},
  };
  // mapping_of distinguishes the two symmetric cases. Case 5 changes the port only for one other
  // destination address, while case 4 changes it for every destination.
  for (const Case& c : cases) EXPECT_EQ(classify(c.o), c.want) << c.name;
  EXPECT_EQ(mapping_of(cases[5].o), Mapping::address_dependent);
  EXPECT_EQ(mapping_of(cases[4].o), Mapping::address_port_dependent);
}

TEST(NatProbeText, ParsesOnlyWellFormedEndpoints) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"192.0.2.2:4000", true}, {"0.0.0.0:1", true},        {"192.0.2.2:0", false},
               {"192.0.2.2:65536", false}, {"192.0.2:4000", false},   {"192.0.2.256:4000", false},
               {"192.0.2.2", false},       {"192.0.2.2:40a0", false}, {"1234.0.2.2:1", false},
               {"192..2.2:1", false},      {"", false},               {"192.0.2.2:", false}};
  for (const Case& c : cases) {
    Endpoint ep;
    EXPECT_EQ(parse_endpoint(c.text, ep), c.ok) << c.text;
  }
  // A parsed endpoint formatted back gives exactly the text it came from.
  Endpoint ep;
  ASSERT_TRUE(parse_endpoint("203.0.113.10:8888", ep));
  char text[32];
  EXPECT_STREQ(format_endpoint(ep, text, sizeof text), "203.0.113.10:8888");
}
