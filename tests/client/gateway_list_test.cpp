/*
 * Tests the stored gateway list and the two dialogs built on it. GatewayList keeps its entries in
 * memory and saves them to a MemoryStore under "UUIDS" as serial|account|password|name lines
 * followed by one zero byte. parse_gateway_text reads that text back, and Reloaded builds a fresh
 * list from the store to prove the round trip. Add refuses entries that could not come back whole,
 * while Remove marks entries by serial and account and saves once. CUidAdd checks the add dialog's
 * fields in a fixed order before calling Add, and CUidMng shows the list newest first and removes
 * marked rows.
 */
#include "client/gateway_list.h"

#include <gtest/gtest.h>

#include "client/uid_dialogs.h"
#include "client_fakes.h"

namespace {

// Read through operator[], so a value that was never saved comes back as an empty string.
std::string stored(MemoryStore& store) { return store.values["UUIDS"]; }

// The new list shares only the store with the list that wrote it, so everything it holds has come
// through the saved text.
GatewayList Reloaded(MemoryStore& store) {
    GatewayList list{store};
    list.Load();
    return list;
}

TEST(GatewayListStore, EverythingTheAddDialogAcceptsLoadsBackWhole) {
    MemoryStore store;
    GatewayList list{store};
    // Initializers run name, serial, account, password. They mix commas, spaces, tabs, a bar in
    // the name and multibyte text, and each must load back unchanged.
    const GatewayEntry added[] = {
        {"office", "GW01", "alice", "Secret1"},
        {"家里 的 网关", "0a,Z9", "bob", "x,y"},
        {"name with  blanks ", "G-W.1", "a.b@example.com", "p@ss w0rd!"},
        {"  上海 | 办公室", "上海-01", "张三", "密码 @.-"},
        {"tab\tname", "S\t1", "acc\tx", "pw\t"},
    };
    for (const GatewayEntry& e : added) {
        ASSERT_EQ(list.Add(e.serial, e.account, e.password, e.name), GatewayAddResult::Added) << e.name;
    }
    // Each line is stored serial first and name last and ends with a newline. rfind at position 0
    // is a prefix check on the first two lines.
    EXPECT_EQ(stored(store).rfind("GW01|alice|Secret1|office\n0a,Z9|bob|x,y|家里 的 网关\n", 0), 0u);
    EXPECT_EQ(stored(store).back(), '\0');

    GatewayList again = Reloaded(store);
    ASSERT_EQ(again.count(), static_cast<int>(std::size(added)));
    for (size_t i = 0; i < std::size(added); ++i) {
        SCOPED_TRACE(added[i].name);
        const GatewayEntry& e = again.entries()[i];
        EXPECT_EQ(e.name, added[i].name);
        EXPECT_EQ(e.serial, added[i].serial);
        EXPECT_EQ(e.account, added[i].account);
        EXPECT_EQ(e.password, added[i].password);
        EXPECT_EQ(e.deleted, 0);
    }
}

TEST(GatewayListStore, StoredLines) {
    struct Case {
        const char* line;
        bool loads;
        const char* serial;
        const char* account;
        const char* password;
        const char* name;
    } cases[] = {
        // Lines the older scan read in full load exactly as they did.
        {"GW01|alice|Secret1|office", true, "GW01", "alice", "Secret1", "office"},
        {"0a,Z9|b,ob|x,y|家里", true, "0a,Z9", "b,ob", "x,y", "家里"},
        {"GW|acc|pw|", true, "GW", "acc", "pw", ""},
        {"GW|acc|pw", true, "GW", "acc", "pw", ""},
        {"GW|acc|pw|a|b", true, "GW", "acc", "pw", "a|b"},
        {"GW||pw|name", false, "", "", "", ""},
        {"|acc|pw|name", false, "", "", "", ""},
        {"GW|acc||name", false, "", "", "", ""},
        {"GW|acc", false, "", "", "", ""},
        {"GW", false, "", "", "", ""},
        {"", false, "", "", "", ""},
        // Every other byte is kept: it used to cut the password, drop the line or cut the name.
        {"GW|acc|p@ss|name", true, "GW", "acc", "p@ss", "name"},
        {"G-W|a.b@c.d|pw|my gateway ", true, "G-W", "a.b@c.d", "pw", "my gateway "},
        {"GW acc|pw|x|y", true, "GW acc", "pw", "x", "y"},
        {"网关|帐号|密码|  名称", true, "网关", "帐号", "密码", "  名称"},
        {"GW|acc|pw|name\r", true, "GW", "acc", "pw", "name"},  // a "\r\n" line end
        {"GW|acc|pw\r", true, "GW", "acc", "pw", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // kSlots as the entry limit is far above one, so only the line itself decides whether
        // anything loads.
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
    // Fields longer than Add accepts (written by other means) are kept as stored, never cut:
    // a cut password would only fail the login.
    got = parse_gateway_text(std::string(40, 's') + "|a|p|" + std::string(120, 'n'), 200);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].serial, std::string(40, 's'));
    EXPECT_EQ(got[0].name.size(), 120u);
    // At most max_entries are taken.
    EXPECT_EQ(parse_gateway_text("a|b|c|1\na|b|c|2\na|b|c|3\n", 2).size(), 2u);
}

TEST(GatewayListStore, AddRefusesWhatWouldNotComeBack) {
    MemoryStore store;
    GatewayList list{store};
    std::string serial35, serial36;
    for (int i = 0; i < 17; ++i) serial35 += "网";  // two bytes each in the gateway's code page
    serial36 = serial35 + "网";
    // serial35 is 17 two-byte characters plus one ASCII byte, 35 bytes, the longest serial
    // accepted. serial36 is 18 two-byte characters, 36 bytes, one over.
    serial35 += "a";
    struct Case {
        std::string serial, account, password, name;
        GatewayAddResult result;
    } cases[] = {
        {serial35, std::string(31, 'a'), std::string(31, 'p'), std::string(99, 'n'), GatewayAddResult::Added},
        {serial36, "a", "p", "n1", GatewayAddResult::Invalid},
        {"S", std::string(32, 'a'), "p", "n2", GatewayAddResult::Invalid},
        {"S", "a", std::string(28, 'p') + "密码", "n3", GatewayAddResult::Invalid},  // 32 bytes
        {"S", "a", "p", std::string(97, 'n') + "名", GatewayAddResult::Added},  // 99 bytes
        {"S", "a", "p", std::string(98, 'n') + "名", GatewayAddResult::Invalid},
        {"S|1", "a", "p", "n5", GatewayAddResult::Invalid},
        {"S", "a|b", "p", "n6", GatewayAddResult::Invalid},
        {"S", "a", "p|q", "n7", GatewayAddResult::Invalid},
        {"S", "a", "p", "two\nlines", GatewayAddResult::Invalid},
        {"S", "a\r", "p", "n8", GatewayAddResult::Invalid},
        {"S", "a", "p", "bar | in name", GatewayAddResult::Added},
        {"", "a", "p", "n9", GatewayAddResult::Invalid},
    };
    // The count is checked after every Add, so a refused entry must leave the list size unchanged.
    int added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial + "/" + c.account + "/" + c.password + "/" + c.name);
        EXPECT_EQ(list.Add(c.serial, c.account, c.password, c.name), c.result);
        if (c.result == GatewayAddResult::Added) ++added;
        EXPECT_EQ(list.count(), added);
    }
    GatewayList again = Reloaded(store);
    ASSERT_EQ(again.count(), added);
    // Only three cases are accepted, in case order, so index 2 is the name with a bar. A bar is
    // allowed only in the name: it is the last field, and the parser keeps the rest of the line
    // there, as "GW|acc|pw|a|b" shows.
    EXPECT_EQ(again.entries()[0].serial, serial35);
    EXPECT_EQ(again.entries()[2].name, "bar | in name");
}

TEST(GatewayListStore, SaveAndLoadEdges) {
    MemoryStore store;
    GatewayList list{store};
    list.Add("GW01", "alice", "pw", "one");
    list.Add("GW-2", "bob", "pw", "two");
    // Every entry removed: only the zero byte stays.
    list.Remove("GW01", "alice");
    list.Remove("GW-2", "bob");
    // With nothing left, the saved text is just the terminating zero byte.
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
    // One byte over kStoredLimit, so this value must load as an empty list rather than in part.
    none.values["UUIDS"] = std::string(GatewayList::kStoredLimit + 1, 'a');
    EXPECT_EQ(Reloaded(none).count(), 0);
}

TEST(GatewayListStore, DuplicateNamesAndRemoval) {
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
    // Five slots: four from the earlier accepted adds, two of them now removed, plus this one.
    // Only three entries are live.
    EXPECT_EQ(list.count(), 5);
}

TEST(GatewayListStore, FullListIsRefusedNeverLostAtTheNextStart) {
    // All slots in use: refused rather than written past the table.
    MemoryStore big;
    GatewayList full{big};
    for (int i = 0; i < GatewayList::kSlots; ++i) {
        ASSERT_EQ(full.Add("S" + std::to_string(i), "a", "p", "n" + std::to_string(i)), GatewayAddResult::Added);
    }
    EXPECT_EQ(full.Add("S", "a", "p", "one more"), GatewayAddResult::ListFull);
    EXPECT_EQ(Reloaded(big).count(), GatewayList::kSlots);

    // Long entries fill the stored text before the slots run out: the entry that would not fit
    // is refused, and every accepted one loads back.
    MemoryStore store;
    GatewayList list{store};
    std::string name;
    for (int i = 0; i < 45; ++i) name += "名";  // 90 code-page bytes, 135 bytes stored
    int accepted = 0;
    GatewayAddResult r = GatewayAddResult::Added;
    for (int i = 0; i < GatewayList::kSlots && r == GatewayAddResult::Added; ++i) {
        std::string tag = std::to_string(i);
        // Each entry carries a 30-plus-byte serial, 31-byte account and password, and a name of at
        // least 135 stored bytes. The stored text therefore runs out before the slots do. The loop
        // stops at the first refusal, which must be ListFull.
        r = list.Add(std::string(30, 's') + tag, std::string(31, 'a'), std::string(31, 'p'), name + tag);
        if (r == GatewayAddResult::Added) ++accepted;
    }
    EXPECT_EQ(r, GatewayAddResult::ListFull);
    EXPECT_LT(accepted, GatewayList::kSlots);
    EXPECT_LE(stored(store).size(), GatewayList::kStoredLimit);
    EXPECT_EQ(Reloaded(store).count(), accepted);
}

class FakeManagerView : public GatewayManagerView {
public:
    // Columns hold name, serial and account, in the order InsertRowAtTop receives them.
    struct Row {
        std::string cols[3];
        bool checked = false;
    };
    void DeleteAllRows() override { rows.clear(); }
    // Each insert goes in front, so rows end in the reverse of insertion order. A manager that
    // inserts list entries oldest first therefore shows the newest on top.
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

TEST(GatewayDialogs, AddChecksEmptyFieldsThenWhatFieldsCarryThenNames) {
    std::string long_name;
    for (int i = 0; i < 50; ++i) long_name += "名";  // 100 bytes in the gateway's code page
    // The cases fix the order of checks: empty name, serial, account, then password. Next comes a
    // line break in the name before a bar in the serial, then characters the serial cannot carry,
    // then each field's byte length, and finally a name already in the list.
    struct Case {
        std::string name, serial, account, password;
        const char* message;  // null: added
    } cases[] = {
        {"", "", "", "", "请输入名称!"},
        {"n", "", "", "", "请输入网关序列号!"},
        {"n", "s", "", "", "请输入客户端帐号!"},
        {"n", "s", "a", "", "请输入客户端密码!"},
        {"two\nlines", "s|x", "", "p", "请输入客户端帐号!"},  // empty fields are named first
        {"two\nlines", "s|x", "a", "p", "名称不能包含换行!"},
        {"n", "s|x", "a", "p", "网关序列号不能包含“|”!"},
        {"n", "亅", "a", "p", "网关序列号含有无法传送的字符!"},
        {"n", "s", "a|b", "p", "客户端帐号不能包含“|”!"},
        {"n", "s", "a", "p\r", "客户端密码不能包含换行!"},
        {long_name, "s", "a", "p", "名称太长，最多99个字节(一个汉字占2个)!"},
        {"n", std::string(36, 's'), "a", "p", "网关序列号太长，最多35个字节(一个汉字占2个)!"},
        {"n", "s", std::string(32, 'a'), "p", "客户端帐号太长，最多31个字节(一个汉字占2个)!"},
        {"n", "s", "a", "密码密码密码密码密码密码密码密码", "客户端密码太长，最多31个字节(一个汉字占2个)!"},
        {"office", "s", "a", "p", "名称已存在，请勿重复添加!"},
        {"new", "s", "a", "p", nullptr},
        {"a.b | c", "G-W 1", "a.b@c.d", "密 码@.-", nullptr},
    };
    // Each case starts from a fresh store holding one entry named "office". So only the
    // duplicate-name case meets an existing name, and the count is 1 after a refusal and 2 after
    // an addition.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "added");
        MemoryStore store;
        GatewayList list{store};
        list.Add("GW01", "alice", "pw", "office");
        CUidAdd add{list};
        FakeAddView view;
        view.texts = {{IDC_ADD_NAME, c.name}, {IDC_ADD_SERIAL, c.serial}, {IDC_ADD_ACCOUNT, c.account},
                      {IDC_ADD_PASSWORD, c.password}};
        // OnOK returns true only when the entry was added, which closes the dialog. A refusal
        // shows exactly one message.
        bool closes = add.OnOK(view);
        EXPECT_EQ(closes, c.message == nullptr);
        EXPECT_EQ(view.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        ASSERT_EQ(list.count(), c.message ? 1 : 2);
        if (c.message) continue;
        GatewayList again = Reloaded(store);
        const GatewayEntry& e = again.entries().back();
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.serial, c.serial);
        EXPECT_EQ(e.account, c.account);
        EXPECT_EQ(e.password, c.password);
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
    // Remove works by the marked row's serial and account, then rebuilds the rows from the list,
    // leaving "four" and "two".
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
    // The fake dialog adds nothing, yet after OK the rows are rebuilt from the list, replacing the
    // planted "untouched" name.
    EXPECT_EQ(view.Names(), (std::vector<std::string>{"four", "two"}));
    EXPECT_EQ(view.add_runs, 2);
}

}  // namespace
