// libFuzzer target: arbitrary bytes as a crash journal found in the state directory. The parse
// and the review must never read outside the text, and whatever the parse accepts must survive
// the policy checks of both hosts and the replay plan, and print back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/host/journal_book.h"
#include "tunnel/host/journal_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    JournalRules windows;
    windows.adapters = {"{0AAA0000-0000-4000-8000-00000000000A}"};
    windows.own_origin = 3;
    std::vector<JournalEntry> obeyed;
    (void)journal_review("fuzz", text, nullptr, windows, "1", &obeyed);
    std::string scope;
    std::vector<JournalEntry> entries;
    int line = 0;
    if (journal_parse(text, &scope, &entries, &line) != JOURNAL_OK) return 0;
    JournalRules rules;
    rules.resolv_conf = "/etc/resolv.conf";
    rules.adapter_prefix = "tarnwick";
    rules.own_origin = 4;
    rules.unicast_type = 1;
    rules.onlink_flag = 4;
    rules.ifname_max = 15;
    for (const JournalEntry& e : entries) {
        (void)journal_check(e, rules);
        (void)journal_check(e, windows);
    }
    (void)journal_replay(entries);
    // What was accepted prints back to text that parses to the same lines.
    std::string again = journal_header(scope.empty() ? "1" : scope);
    for (const JournalEntry& e : entries) again += journal_line(e);
    std::vector<JournalEntry> reparsed;
    if (journal_parse(again, &scope, &reparsed, &line) != JOURNAL_OK ||
        reparsed.size() != entries.size()) {
        __builtin_trap();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (journal_line(entries[i]) != journal_line(reparsed[i])) __builtin_trap();
    }
    return 0;
}
