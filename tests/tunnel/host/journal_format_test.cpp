// The crash journal's text, its parse, what a journal found on the host may ask for, and what a
// replay comes down to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/socket.h"
#include "tunnel/host/journal_format.h"

namespace {

// Linux rules: only the named resolver file may be written, and only interfaces starting with the
// adapter prefix may have their DNS changed. Routes this program adds must carry own_origin.
// Interface names over ifname_max characters are refused.
JournalRules rules() {
    JournalRules r;
    r.resolv_conf = "/etc/resolv.conf";
    r.adapter_prefix = "tarnwick";
    r.own_origin = 4;    // static
    r.unicast_type = 1;  // unicast
    r.onlink_flag = 4;
    r.ifname_max = 15;
    return r;
}

// Windows: interfaces named by their GUIDs, its adapters listed, no resolver file.
constexpr const char* kTapGuid = "{0AAA0000-0000-4000-8000-00000000000A}";
// Not listed in windows_rules' adapters. A pin through it is accepted, but DNS changed on it is
// refused as JOURNAL_FOREIGN_LINK.
constexpr const char* kLanGuid = "{0EEE0000-0000-4000-8000-00000000000E}";
// resolv_conf is left unset, so any dns-file line is JOURNAL_FOREIGN_FILE under these rules. Only
// kTapGuid counts as the program's adapter, compared regardless of letter case.
JournalRules windows_rules() {
    JournalRules r;
    r.adapters = {kTapGuid};
    r.own_origin = 3;
    return r;
}

// Version 1 with a fixed scope field. A header with version 2 is refused as JOURNAL_BAD_HEADER.
const std::string kHeader = "journal\t1\t4026531840\n";

// A route line: tag, destination, prefix, gateway, interface, metric, origin, scope, type,
// source, flags.
std::string route(const char* tag, const char* dst, int prefix, const char* gateway, const char* ifname,
                  int metric = 0, int origin = 4, int type = 1, const char* source = "0.0.0.0", int flags = 0) {
    // The eighth field (scope) is always 0. Each call yields exactly one newline-terminated line,
    // so the results can be concatenated after a header.
    return std::string(tag) + "\t" + dst + "\t" + std::to_string(prefix) + "\t" + gateway + "\t" + ifname + "\t" +
           std::to_string(metric) + "\t" + std::to_string(origin) + "\t0\t" + std::to_string(type) + "\t" + source +
           "\t" + std::to_string(flags) + "\n";
}

// Parses first, then checks entries in order and stops at the first one the rules refuse. A parse
// error therefore wins over any rule, and later entries go unchecked.
JournalVerdict check_all(const std::string& text, int* bad_line = nullptr, const JournalRules& with = rules()) {
    std::string scope;
    std::vector<JournalEntry> entries;
    JournalVerdict v = journal_parse(text, &scope, &entries, bad_line);
    if (v != JOURNAL_OK) return v;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (JournalVerdict c = journal_check(entries[i], with)) {
            if (bad_line) *bad_line = static_cast<int>(i) + 2;
            return c;
        }
    }
    return JOURNAL_OK;
}

TEST(JournalFormat, WhatTheHostWritesParsesBackAndMayBeObeyed) {
    // Seven entries of seven different kinds: a pin, the deleted host default, a resolver file, a
    // link's DNS, the IPv6 block, then the pin removed and the link given back.
    std::vector<JournalEntry> written(7);
    written[0].kind = JOURNAL_ROUTE_ADDED;  // a pin
    inet_pton(AF_INET, "203.0.113.5", &written[0].route.dst);
    written[0].route.prefix = 32;
    inet_pton(AF_INET, "192.168.0.1", &written[0].route.gateway);
    written[0].route.ifname = "lan0";
    written[0].route.origin = 4;
    written[0].route.type = 1;
    written[1].kind = JOURNAL_ROUTE_DELETED;  // the host's default, made by DHCP, on-link
    inet_pton(AF_INET, "192.168.0.1", &written[1].route.gateway);
    written[1].route.ifname = "lan0";
    written[1].route.metric = 100;
    // Origin 16 differs from own_origin. That is acceptable for a deleted route but refused for an
    // added one ("a host route of another origin").
    written[1].route.origin = 16;
    written[1].route.type = 1;
    // Flag 4 is onlink_flag in rules(), so the deleted route's flags pass the check.
    written[1].route.flags = 4;
    written[2].kind = JOURNAL_DNS_FILE;
    written[2].path = "/etc/resolv.conf";
    written[2].existed = true;
    written[3].kind = JOURNAL_DNS_LINK;
    written[3].index = 12;
    // Passes only because the name starts with adapter_prefix; the same line naming eth0 is
    // refused.
    written[3].ifname = "tarnwick0";
    written[4].kind = JOURNAL_IPV6_BLOCKED;
    written[5].kind = JOURNAL_ROUTE_GONE;
    written[5].route = written[0].route;
    written[6].kind = JOURNAL_DNS_LINK_BACK;
    written[6].index = 12;

    // The scope given to journal_header comes back unchanged from journal_parse.
    std::string text = journal_header("4026531840");
    for (const JournalEntry& e : written) text += journal_line(e);
    std::string scope;
    std::vector<JournalEntry> read;
    ASSERT_EQ(journal_parse(text, &scope, &read, nullptr), JOURNAL_OK);
    EXPECT_EQ(scope, "4026531840");
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        // The round trip is compared through re-serialisation. A field that parsing drops or
        // alters shows up as a differing line.
        EXPECT_EQ(journal_line(read[i]), journal_line(written[i])) << i;
        EXPECT_EQ(journal_check(read[i], rules()), JOURNAL_OK) << journal_line(read[i]);
    }

    // What a replay does: the pin was deleted again and the link given back, so the default
    // route comes back, the resolver file is put back and IPv6 unblocked.
    JournalReplay r = journal_replay(read);
    // The pin was added and then recorded gone, so nothing is left to delete. The deleted default
    // is re-created with its metric of 100. dns-link followed by dns-link-back leaves no link to
    // restore.
    EXPECT_TRUE(r.delete_routes.empty());
    ASSERT_EQ(r.create_routes.size(), 1u);
    EXPECT_EQ(r.create_routes[0].metric, 100u);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0], std::make_pair(std::string("/etc/resolv.conf"), true));
    EXPECT_TRUE(r.links.empty());
    EXPECT_TRUE(r.unblock_ipv6);
}

TEST(JournalFormat, ATornLastLineIsIgnoredAndAnEmptyFileRecordsNothing) {
    std::vector<JournalEntry> entries;
    // The text ends in "route-add" with no newline. That unfinished last line is dropped rather
    // than refused, so only the dns-file entry survives.
    EXPECT_EQ(journal_parse(kHeader + "dns-file\t/etc/resolv.conf\t1\nroute-add", nullptr, &entries, nullptr),
              JOURNAL_OK);
    EXPECT_EQ(entries.size(), 1u);
    // Entries held one item before this call. An empty text must clear them and report no error.
    EXPECT_EQ(journal_parse("", nullptr, &entries, nullptr), JOURNAL_OK);
    EXPECT_TRUE(entries.empty());
    // A header cut short before its newline is treated as torn, not as a bad header.
    EXPECT_EQ(journal_parse("journ", nullptr, &entries, nullptr), JOURNAL_OK);  // header torn
    EXPECT_TRUE(entries.empty());
}

TEST(JournalFormat, AJournalThisProgramCouldNotHaveWrittenIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        JournalVerdict verdict;
        int line;
    } cases[] = {
        {"no header", "dns-file\t/etc/resolv.conf\t1\n", JOURNAL_BAD_HEADER, 1},
        {"another version", "journal\t2\t1\n", JOURNAL_BAD_HEADER, 1},
        {"unknown kind", kHeader + "file-write\t/etc/shadow\n", JOURNAL_BAD_LINE, 2},
        {"a field too many", kHeader + "dns-file\t/etc/resolv.conf\t1\tx\n", JOURNAL_BAD_LINE, 2},
        {"relative path", kHeader + "dns-file\tresolv.conf\t1\n", JOURNAL_BAD_LINE, 2},
        {"existed neither 0 nor 1", kHeader + "dns-file\t/etc/resolv.conf\tyes\n", JOURNAL_BAD_LINE, 2},
        {"bad address", kHeader + route("route-added", "203.0.113.500", 32, "192.168.0.1", "lan0"), JOURNAL_BAD_LINE,
         2},
        {"prefix above 32", kHeader + route("route-added", "203.0.113.5", 33, "192.168.0.1", "lan0"), JOURNAL_BAD_LINE,
         2},
        {"interface name with a slash", kHeader + route("route-added", "203.0.113.5", 32, "192.168.0.1", "../x"),
         JOURNAL_BAD_LINE, 2},
        {"another file", kHeader + "dns-file\t/etc/shadow\t0\n", JOURNAL_FOREIGN_FILE, 2},
        {"another file given back", kHeader + "dns-file-back\t/root/.bashrc\n", JOURNAL_FOREIGN_FILE, 2},
        {"a network made outside the adapter", kHeader + route("route-added", "10.0.0.0", 8, "192.168.0.1", "lan0"),
         JOURNAL_FOREIGN_ROUTE, 2},
        {"the host's default route 'made'", kHeader + route("route-added", "0.0.0.0", 0, "192.168.0.1", "lan0"),
         JOURNAL_FOREIGN_ROUTE, 2},
        {"a host route of another origin", kHeader + route("route-added", "203.0.113.5", 32, "192.168.0.1", "lan0", 0, 16),
         JOURNAL_FOREIGN_ROUTE, 2},
        {"a network 'deleted'", kHeader + route("route-deleted", "10.0.0.0", 8, "192.168.0.1", "lan0"),
         JOURNAL_FOREIGN_ROUTE, 2},
        {"a blackhole 'deleted'", kHeader + route("route-deleted", "0.0.0.0", 0, "0.0.0.0", "lan0", 0, 4, 6),
         JOURNAL_FOREIGN_ROUTE, 2},
        {"DNS of another link", kHeader + "dns-link\t2\teth0\n", JOURNAL_FOREIGN_LINK, 2},
        {"good, then bad", kHeader + "ipv6-blocked\n" + "dns-file\t/etc/passwd\t1\n", JOURNAL_FOREIGN_FILE, 3},
    };
    for (const Case& c : cases) {
        int line = 0;
        EXPECT_EQ(check_all(c.text, &line), c.verdict) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

// Each case chooses Linux or Windows rules. The same route line can pass under one and be refused
// under the other.
TEST(JournalFormat, InterfaceNamesAndAdaptersAsEachHostGivesThem) {
    struct Case {
        const char* name;
        std::string text;
        bool windows;
        JournalVerdict verdict;
    } cases[] = {
        {"a pin on a GUID", kHeader + route("route-added", "203.0.113.5", 32, "192.168.0.1", kLanGuid, 25, 3, 0), true,
         JOURNAL_OK},
        {"the DNS of its adapter, in other letters", kHeader + "dns-link\t7\t{0aaa0000-0000-4000-8000-00000000000a}\n",
         true, JOURNAL_OK},
        {"the DNS of the LAN adapter", kHeader + "dns-link\t2\t" + kLanGuid + "\n", true, JOURNAL_FOREIGN_LINK},
        {"a resolver file where there is none", kHeader + "dns-file\t/etc/resolv.conf\t1\n", true,
         JOURNAL_FOREIGN_FILE},
        {"a GUID on Linux", kHeader + route("route-added", "203.0.113.5", 32, "192.168.0.1", kLanGuid), false,
         JOURNAL_FOREIGN_ROUTE},
        {"a name longer than any host gives", kHeader + route("route-added", "203.0.113.5", 32, "192.168.0.1",
                                                              (std::string(kLanGuid) + "x").c_str()),
         true, JOURNAL_BAD_LINE},
    };
    for (const Case& c : cases) {
        // check_all's default is rules(), so the Windows cases must pass windows_rules explicitly.
        EXPECT_EQ(check_all(c.text, nullptr, c.windows ? windows_rules() : rules()), c.verdict) << c.name;
    }
}

}  // namespace
