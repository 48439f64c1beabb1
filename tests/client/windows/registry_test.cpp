// The Windows pieces behind the window logic, on the registry of the system (wine's, in the
// tests' prefix): the settings key with its value types, the gateway list in the stored form of
// earlier versions, the Run entry and the session's instance mutex.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/gateway_list.h"
#include "client/tarnwick_dlg.h"
#include "client/windows/autostart_win32.h"
#include "client/windows/instance_mutex_win32.h"
#include "client/windows/settings_store_win32.h"
#include "client/windows/wide_text_win32.h"
#include "tests/client/client_fakes.h"

namespace {

struct RawValue {
    DWORD type = REG_NONE;
    std::string bytes;
};

// The value as it lies in the registry: its type and its bytes.
RawValue raw_value(HKEY root, const wchar_t* path, const wchar_t* name, REGSAM view = KEY_WOW64_32KEY) {
    RawValue v;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return v;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
        v.bytes.resize(size);
        RegQueryValueExW(key, name, nullptr, &v.type, reinterpret_cast<BYTE*>(v.bytes.data()), &size);
    }
    RegCloseKey(key);
    return v;
}

std::string utf16_bytes(const wchar_t* text) {
    return std::string(reinterpret_cast<const char*>(text), wcslen(text) * sizeof(wchar_t));
}

// A REG_SZ value's text bytes. The program writes no closing zero, but Windows adds one when
// the character after the data is a zero, as it is after every string the program hands it.
std::string sz_text(const RawValue& v) {
    std::string bytes = v.bytes;
    if (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, std::string(2, '\0')) == 0) bytes.resize(bytes.size() - 2);
    return bytes;
}

// The settings key of the program itself (HKLM, 32-bit view), emptied before and after.
class SettingsKey : public ::testing::Test {
protected:
    void SetUp() override { Remove(); }
    void TearDown() override { Remove(); }
    static void Remove() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, KEY_WOW64_32KEY, 0); }
    static void SetRaw(const wchar_t* name, DWORD type, const std::string& bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size()));
        RegCloseKey(key);
    }
    static RawValue Raw(const wchar_t* name) { return raw_value(HKEY_LOCAL_MACHINE, kSettingsKeyPath, name); }
};

TEST_F(SettingsKey, WindowSettingsRoundTripWithTheirValueTypes) {
    RegistrySettingsStore store;
    // Without the key nothing is saved; it is made by the first read of the settings.
    EXPECT_FALSE(store.Writable());
    store.Create();
    ASSERT_TRUE(store.Writable());
    FakeMainView view;
    FakeTunnel tunnel;
    FakeAutoStart autostart;
    GatewayList gateways(store);
    CTarnwickDlg dlg(view, tunnel, store, autostart, gateways);
    view.texts[IDC_SERIAL] = "网关-01";
    view.texts[IDC_ACCOUNT] = "张三";
    view.texts[IDC_PASSWORD] = "密码 x";
    view.checks[IDC_REMEMBER] = true;
    view.checks[IDC_AUTOCONNECT] = true;
    view.checks[IDC_DEFAULT_ROUTE] = false;
    dlg.SaveSettings();

    // Texts are REG_SZ without a closing zero; flags are the texts "1" and "0".
    const struct {
        const wchar_t* name;
        const wchar_t* text;
    } expected[] = {{L"UUID", L"网关-01"}, {L"USER", L"张三"}, {L"PASS", L"密码 x"},
                    {L"SAVE", L"1"},      {L"AUTO", L"1"},   {L"DEFRT", L"0"}};
    for (const auto& e : expected) {
        RawValue v = Raw(e.name);
        EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ)) << win_utf8(e.name);
        EXPECT_EQ(sz_text(v), utf16_bytes(e.text)) << win_utf8(e.name);
    }

    FakeMainView reloaded;
    CTarnwickDlg again(reloaded, tunnel, store, autostart, gateways);
    again.LoadSettings();
    EXPECT_EQ(reloaded.texts[IDC_SERIAL], "网关-01");
    EXPECT_EQ(reloaded.texts[IDC_ACCOUNT], "张三");
    EXPECT_EQ(reloaded.texts[IDC_PASSWORD], "密码 x");
    EXPECT_TRUE(reloaded.checks[IDC_REMEMBER]);
    EXPECT_TRUE(reloaded.checks[IDC_AUTOCONNECT]);
    EXPECT_FALSE(reloaded.checks[IDC_DEFAULT_ROUTE]);

    // Without remember-password the next save empties PASS: a value of no bytes.
    view.checks[IDC_REMEMBER] = false;
    dlg.SaveSettings();
    EXPECT_EQ(Raw(L"PASS").type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(sz_text(Raw(L"PASS")), "");
    EXPECT_EQ(sz_text(Raw(L"SAVE")), utf16_bytes(L"0"));
}

TEST_F(SettingsKey, ValuesWrittenByEarlierVersionsLoad) {
    // Earlier versions wrote ANSI texts (the registry keeps REG_SZ as UTF-16 whatever the code
    // page), flags as leading numbers, and any type may be found.
    SetRaw(L"UUID", REG_SZ, utf16_bytes(L"SN123"));
    SetRaw(L"USER", REG_SZ, utf16_bytes(L"user") + std::string(2, '\0'));  // with its closing zero
    SetRaw(L"SAVE", REG_SZ, utf16_bytes(L" 2"));
    SetRaw(L"AUTO", REG_BINARY, "-1");
    SetRaw(L"DEFRT", REG_SZ, utf16_bytes(L"x1"));
    RegistrySettingsStore store;
    FakeMainView view;
    FakeTunnel tunnel;
    FakeAutoStart autostart;
    GatewayList gateways(store);
    CTarnwickDlg dlg(view, tunnel, store, autostart, gateways);
    view.checks[IDC_DEFAULT_ROUTE] = true;
    dlg.LoadSettings();
    EXPECT_EQ(view.texts[IDC_SERIAL], "SN123");
    EXPECT_EQ(view.texts[IDC_ACCOUNT], "user");
    EXPECT_EQ(view.texts[IDC_PASSWORD], "");  // missing: empty
    EXPECT_TRUE(view.checks[IDC_REMEMBER]);
    EXPECT_TRUE(view.checks[IDC_AUTOCONNECT]);
    EXPECT_FALSE(view.checks[IDC_DEFAULT_ROUTE]);
}

TEST_F(SettingsKey, GatewayListInTheStoredFormOfEarlierVersionsLoadsTheSame) {
    // Lines "serial|account|password|name\n" in GBK and one zero byte, REG_BINARY. The name
    // "办公室" in GBK: B0 EC B9 AB CA D2.
    std::string stored = "SN1|acct1|pw1|\xB0\xEC\xB9\xAB\xCA\xD2\nSN2|acct2|pw2|home\n";
    stored.push_back('\0');
    SetRaw(L"UUIDS", REG_BINARY, stored);
    RegistrySettingsStore store;
    GatewayList list(store);
    ASSERT_EQ(list.Load(), 2);
    EXPECT_EQ(list.entries()[0].serial, "SN1");
    EXPECT_EQ(list.entries()[0].account, "acct1");
    EXPECT_EQ(list.entries()[0].password, "pw1");
    EXPECT_EQ(list.entries()[0].name, "办公室");
    EXPECT_EQ(list.entries()[1].name, "home");

    // Saved again, the bytes are those of the earlier version, type and all.
    ASSERT_TRUE(list.Save());
    RawValue v = Raw(L"UUIDS");
    EXPECT_EQ(v.type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(v.bytes, stored);

    // An addition with a name of blanks, '|' and Chinese round-trips; removal leaves the zero byte.
    ASSERT_EQ(list.Add("SN3", "张", "p|w", "a | 名"), GatewayAddResult::Invalid);  // '|' in the password
    ASSERT_EQ(list.Add("SN3", "张", "p w", "a | 名"), GatewayAddResult::Added);
    GatewayList reloaded(store);
    ASSERT_EQ(reloaded.Load(), 3);
    EXPECT_EQ(reloaded.entries()[2].account, "张");
    EXPECT_EQ(reloaded.entries()[2].password, "p w");
    EXPECT_EQ(reloaded.entries()[2].name, "a | 名");
    for (const GatewayEntry& e : std::vector<GatewayEntry>(reloaded.entries())) reloaded.Remove(e.serial, e.account);
    EXPECT_EQ(Raw(L"UUIDS").bytes, std::string(1, '\0'));
}

TEST_F(SettingsKey, BytesThatAreNoTextOfTheCodePageAreKeptAsTheyAre) {
    // A line that is not GBK (here: UTF-8 written by some other tool) keeps its bytes; the
    // lines around it decode.
    std::string stored = "SN1|a|p|\xB0\xEC\n" "SN2|b|q|\xE5\x90\x8D\xFF\n";
    stored.push_back('\0');
    SetRaw(L"UUIDS", REG_BINARY, stored);
    RegistrySettingsStore store;
    GatewayList list(store);
    ASSERT_EQ(list.Load(), 2);
    EXPECT_EQ(list.entries()[0].name, "办");
    EXPECT_EQ(list.entries()[1].name, "\xE5\x90\x8D\xFF");
    // A list larger than earlier versions could read is not read at all.
    SetRaw(L"UUIDS", REG_BINARY, std::string(GatewayList::kStoredLimit + 1, 'a'));
    EXPECT_EQ(list.Load(), 0);
}

// The Run entry of a test key of its own.
class RunEntry : public ::testing::Test {
protected:
    static constexpr const wchar_t* kPath = L"Software\\Tarnwick-test\\Run";
    void TearDown() override { RegDeleteKeyW(HKEY_CURRENT_USER, kPath); }
    void SetUp() override {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(RunEntry, NamesTheProgramQuotedWhenItHoldsABlank) {
    RunKeyAutoStart entry(HKEY_CURRENT_USER, kPath);
    EXPECT_FALSE(entry.Read());
    std::string program = entry.ProgramPath();
    ASSERT_NE(program.find("registry_test"), std::string::npos) << program;

    const struct {
        std::string path;
        std::wstring stored;
    } cases[] = {
        {"C:\\Tarnwick\\tarnwick.exe", L"C:\\Tarnwick\\tarnwick.exe"},
        {"C:\\Program Files\\Tarnwick\\tarnwick.exe", L"\"C:\\Program Files\\Tarnwick\\tarnwick.exe\""},
        {"C:\\程序\\tarnwick.exe", L"C:\\程序\\tarnwick.exe"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(entry.Write(c.path));
        RawValue v = raw_value(HKEY_CURRENT_USER, kPath, kRunValueName, 0);
        EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(sz_text(v), utf16_bytes(c.stored.c_str()));
        EXPECT_EQ(entry.Read(), c.path);
    }
    // An unquoted entry of an earlier version names the same program.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kPath, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    std::string unquoted = utf16_bytes(L"C:\\Program Files\\Tarnwick\\tarnwick.exe");
    RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(unquoted.data()),
                   static_cast<DWORD>(unquoted.size()));
    RegCloseKey(key);
    EXPECT_EQ(entry.Read(), "C:\\Program Files\\Tarnwick\\tarnwick.exe");

    // Through the window's logic: checked when it names this program, deleted on uncheck.
    MemoryStore store;
    FakeMainView view;
    FakeTunnel tunnel;
    GatewayList gateways(store);
    CTarnwickDlg dlg(view, tunnel, store, entry, gateways);
    EXPECT_FALSE(dlg.IsAutoStart());
    dlg.SetAutoStart(true);
    EXPECT_TRUE(dlg.IsAutoStart());
    dlg.SetAutoStart(false);
    EXPECT_FALSE(entry.Read());
}

TEST(InstanceGuard, TheSecondHolderOfTheNameIsRefused) {
    wchar_t name[64];
    swprintf(name, 64, L"Tarnwick-test-%lu", GetCurrentProcessId());
    InstanceMutex first, second;
    EXPECT_EQ(first.Acquire(name), InstanceMutexResult::Acquired);
    EXPECT_EQ(second.Acquire(name), InstanceMutexResult::HeldElsewhere);
    // Another kind of object under the name also keeps the program from starting.
    wchar_t event_name[64];
    swprintf(event_name, 64, L"Tarnwick-test-event-%lu", GetCurrentProcessId());
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, event_name);
    InstanceMutex third;
    EXPECT_EQ(third.Acquire(event_name), InstanceMutexResult::HeldElsewhere);
    CloseHandle(event);
}

}  // namespace
