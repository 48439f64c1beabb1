#include "client/gateway_list.h"

#include <gtest/gtest.h>

#include "client/uid_dialogs.h"
#include "client_fakes.h"

namespace {

std::string stored(MemoryStore& store) { return store.values["UUIDS"]; }

GatewayList Reloaded(MemoryStore& store) {
    GatewayList list{store};
    list.Load();
    return list;
}

TEST(GatewayListStore, RoundTripAndStoredForm) {
    MemoryStore store;
    GatewayList list{store};
    EXPECT_EQ(list.Add("GW01", "alice", "Secret1", "office"), GatewayAddResult::Added);
    EXPECT_EQ(list.Add("0a,Z9", "bob", "x,y", "家里"), GatewayAddResult::Added);
    EXPECT_EQ(stored(store), std::string("GW01|alice|Secret1|office\n0a,Z9|bob|x,y|家里\n") + '\0');

    GatewayList again = Reloaded(store);
    ASSERT_EQ(again.count(), 2);
    const GatewayEntry& e = again.entries()[1];
    EXPECT_EQ(e.serial, "0a,Z9");
    EXPECT_EQ(e.account, "bob");
    EXPECT_EQ(e.password, "x,y");
    EXPECT_EQ(e.name, "家里");
    EXPECT_EQ(e.deleted, 0);
}

TEST(GatewayListStore, ScanRulesOfStoredLines) {
    struct Case {
        const char* line;
        bool loads;
        const char* serial;
        const char* account;
        const char* password;
        const char* name;
    } cases[] = {
        {"GW|acc|pw|my gateway", true, "GW", "acc", "pw", "my"},       // a name loads up to its first blank
        {"GW|acc|p@ss|name", true, "GW", "acc", "p", ""},              // password cut, name lost
        {"GW|acc|pw|", true, "GW", "acc", "pw", ""},
        {"GW|acc|pw", true, "GW", "acc", "pw", ""},
        {"GW|acc|pw|   spaced", true, "GW", "acc", "pw", "spaced"},
        {"GW|acc|pw|a|b", true, "GW", "acc", "pw", "a|b"},
        {"G-W|acc|pw|name", false, "", "", "", ""},                    // serial outside the set
        {"GW|ac.c|pw|name", false, "", "", "", ""},                    // account outside the set
        {"GW||pw|name", false, "", "", "", ""},
        {"|acc|pw|name", false, "", "", "", ""},
        {"GW acc|pw|x|y", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<GatewayEntry> got = parse_gateway_text(c.line, GatewayList::kSlots);
        ASSERT_EQ(got.size(), c.loads ? 1u : 0u);
        if (!c.loads) continue;
        EXPECT_EQ(got[0].serial, c.serial);
        EXPECT_EQ(got[0].account, c.account);
        EXPECT_EQ(got[0].password, c.password);
        EXPECT_EQ(got[0].name, c.name);
    }
    // Bad lines drop out without disturbing their neighbours; the text ends at its zero byte.
    std::string text("a|b|c|one\nbad line\nd|e|f|two\n\0g|h|i|hidden\n", 44);
    std::vector<GatewayEntry> got = parse_gateway_text(text, GatewayList::kSlots);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].name, "two");
    // Fields longer than their slots (written by other means) are cut to the slot.
    got = parse_gateway_text(std::string(40, 's') + "|a|p|" + std::string(120, 'n'), 200);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].serial.size(), 31u);
    EXPECT_EQ(got[0].name.size(), 99u);
}

TEST(GatewayListStore, SaveAndLoadEdges) {
    MemoryStore store;
    GatewayList list{store};
    list.Add("GW01", "alice", "pw", "with blank");
    list.Add("GW-2", "bob", "pw", "dash");
    list.Add("GW03", "carol", "p!w", "bang");
    EXPECT_EQ(list.entries()[0].name, "with blank");  // whole for the rest of the run
    GatewayList again = Reloaded(store);
    ASSERT_EQ(again.count(), 2);
    EXPECT_EQ(again.entries()[0].name, "with");
    EXPECT_EQ(again.entries()[1].password, "p");
    EXPECT_EQ(again.entries()[1].name, "");

    // Every entry removed: only the zero byte stays.
    list.Remove("GW01", "alice");
    list.Remove("GW-2", "bob");
    list.Remove("GW03", "carol");
    EXPECT_EQ(stored(store), std::string(1, '\0'));
    EXPECT_EQ(Reloaded(store).count(), 0);

    // A key that cannot be written: false, the stored list stays, memory changes.
    store.writable = false;
    EXPECT_EQ(list.Add("GW09", "x", "y", "new"), GatewayAddResult::Added);
    EXPECT_FALSE(list.Save());
    EXPECT_EQ(stored(store), std::string(1, '\0'));

    // Missing or oversized values load as an empty list.
    MemoryStore none;
    EXPECT_EQ(Reloaded(none).count(), 0);
    none.values["UUIDS"] = std::string(GatewayList::kStoredLimit + 1, 'a');
    EXPECT_EQ(Reloaded(none).count(), 0);
}

TEST(GatewayListStore, DuplicateNamesRemovalAndLimits) {
    MemoryStore store;
    GatewayList list{store};
    ASSERT_EQ(list.Add("GW01", "alice", "pw", "office"), GatewayAddResult::Added);
    EXPECT_EQ(list.Add("GW02", "bob", "pw", "office"), GatewayAddResult::NameExists);
    EXPECT_EQ(list.Add("GW02", "bob", "pw", "Office"), GatewayAddResult::Added);  // case matters
    list.Add("GW01", "alice", "other", "office copy");
    list.Add("GW01", "mallory", "pw", "same serial");
    int writes = store.writes;
    list.Remove("GW01", "alice");  // both names go, the other account stays
    EXPECT_EQ(store.writes, writes + 1);
    EXPECT_EQ(stored(store), std::string("GW02|bob|pw|Office\nGW01|mallory|pw|same serial\n") + '\0');
    list.Remove("GW01", "nobody");  // nothing marked: nothing saved
    EXPECT_EQ(store.writes, writes + 1);
    // A removed name may be added again; removed slots stay counted for the run.
    EXPECT_EQ(list.Add("GW07", "dave", "pw", "office"), GatewayAddResult::Added);
    EXPECT_EQ(list.count(), 5);

    // Long texts are kept within their slots and names that end up alike count as duplicates.
    std::string long_name(98, 'n');
    EXPECT_EQ(list.Add(std::string(40, 's'), "a", "p", long_name + "名x"), GatewayAddResult::Added);
    EXPECT_EQ(list.entries().back().serial.size(), 31u);
    EXPECT_EQ(list.entries().back().name, long_name);  // never half a character
    EXPECT_EQ(list.Add("s", "a", "p", long_name + "名y"), GatewayAddResult::NameExists);

    // All slots in use: refused rather than written past the table.
    MemoryStore big;
    GatewayList full{big};
    for (int i = 0; i < GatewayList::kSlots; ++i) {
        ASSERT_EQ(full.Add("S" + std::to_string(i), "a", "p", "n" + std::to_string(i)), GatewayAddResult::Added);
    }
    EXPECT_EQ(full.Add("S", "a", "p", "one more"), GatewayAddResult::ListFull);
    EXPECT_EQ(Reloaded(big).count(), GatewayList::kSlots);
}

TEST(GatewayListStore, StoredTextNeverOutgrowsWhatLoadReads) {
    MemoryStore store;
    GatewayList list{store};
    std::string name(99, 'n');
    for (int i = 0; i < GatewayList::kSlots; ++i) {
        std::string tag = std::to_string(i);
        list.Add(std::string(28, 's') + tag, std::string(31, 'a'), std::string(31, 'p'), name.substr(0, 95) + tag);
    }
    EXPECT_LE(stored(store).size(), GatewayList::kStoredLimit);
    int loaded = Reloaded(store).count();
    EXPECT_GT(loaded, 0);
    EXPECT_LT(loaded, GatewayList::kSlots);  // the lines that fit
}

class FakeManagerView : public GatewayManagerView {
public:
    struct Row {
        std::string cols[3];
        bool checked = false;
    };
    void DeleteAllRows() override { rows.clear(); }
    void InsertRowAtTop(const std::string& n, const std::string& s, const std::string& a) override {
        rows.insert(rows.begin(), Row{{n, s, a}, false});
    }
    int RowCount() override { return static_cast<int>(rows.size()); }
    bool RowChecked(int row) override { return rows[row].checked; }
    void SetRowChecked(int row, bool c) override { rows[row].checked = c; }
    std::string RowText(int row, int column) override { return rows[row].cols[column]; }
    bool RunAddDialog() override {
        ++add_runs;
        return add_result;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const Row& r : rows) out.push_back(r.cols[0]);
        return out;
    }
    std::vector<Row> rows;
    int add_runs = 0;
    bool add_result = true;
};

class FakeAddView : public AddGatewayView {
public:
    std::string GetText(int id) override { return texts[id]; }
    void ShowMessage(const std::string& text, MessageIcon) override { messages.push_back(text); }
    std::map<int, std::string> texts;
    std::vector<std::string> messages;
};

TEST(GatewayDialogs, AddChecksFieldsInOrderThenNames) {
    struct Case {
        const char *name, *serial, *account, *password, *message;
    } cases[] = {
        {"", "", "", "", "请输入名称!"},
        {"n", "", "", "", "请输入网关序列号!"},
        {"n", "s", "", "", "请输入客户端帐号!"},
        {"n", "s", "a", "", "请输入客户端密码!"},
        {"office", "s", "a", "p", "名称已存在，请勿重复添加!"},
        {"new", "s", "a", "p", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "ok");
        MemoryStore store;
        GatewayList list{store};
        list.Add("GW01", "alice", "pw", "office");
        CUidAdd add{list};
        FakeAddView view;
        view.texts = {{IDC_ADD_NAME, c.name}, {IDC_ADD_SERIAL, c.serial}, {IDC_ADD_ACCOUNT, c.account},
                      {IDC_ADD_PASSWORD, c.password}};
        bool closes = add.OnOK(view);
        EXPECT_EQ(closes, c.message == nullptr);
        EXPECT_EQ(view.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        EXPECT_EQ(list.count(), c.message ? 1 : 2);
    }
}

TEST(GatewayDialogs, ManagerListsNewestFirstAndRemovesMarkedRows) {
    MemoryStore store;
    GatewayList list{store};
    list.Add("GW01", "alice", "pw", "one");
    list.Add("GW02", "bob", "pw", "two");
    list.Add("GW01", "alice", "pw2", "three");
    list.Add("GW04", "dave", "pw", "four");
    CUidMng mng{list};
    FakeManagerView view;
    mng.OnInitDialog(view);
    EXPECT_EQ(view.Names(), (std::vector<std::string>{"four", "three", "two", "one"}));
    EXPECT_EQ(view.rows[0].cols[1], "GW04");
    EXPECT_EQ(view.rows[0].cols[2], "dave");

    // Clicks invert a row's mark; a click on no row clears every mark.
    mng.OnListClick(view, 1);
    mng.OnListClick(view, 2);
    mng.OnListClick(view, 2);
    mng.OnListClick(view, 3);
    EXPECT_TRUE(view.rows[1].checked);
    EXPECT_FALSE(view.rows[2].checked);
    mng.OnListClick(view, -1);
    for (auto& r : view.rows) EXPECT_FALSE(r.checked);
    mng.OnListClick(view, 99);  // stale row index: ignored

    // Removing "three" takes "one" too (same serial and account).
    mng.OnListClick(view, 1);
    mng.OnRemove(view);
    EXPECT_EQ(view.Names(), (std::vector<std::string>{"four", "two"}));
    // Nothing marked: nothing removed, rows stay as they are.
    view.rows[0].cols[0] = "untouched";
    mng.OnRemove(view);
    EXPECT_EQ(view.rows[0].cols[0], "untouched");

    // Add refreshes only after OK.
    view.add_result = false;
    mng.OnAdd(view);
    EXPECT_EQ(view.rows[0].cols[0], "untouched");
    view.add_result = true;
    mng.OnAdd(view);
    EXPECT_EQ(view.Names(), (std::vector<std::string>{"four", "two"}));
    EXPECT_EQ(view.add_runs, 2);
}

}  // namespace
