// The tray as KDE Plasma, GNOME's AppIndicator extension and the Wayland panels show it: Qt's
// StatusNotifierItem backend, on a virtual X display (Xvfb) with a session bus of the test's
// own. A stand-in panel is the bus's StatusNotifierWatcher: the window's icon registers with
// it, and it clicks the icon and picks from the menu the icon exports, as a panel does. Such a
// panel reports a click as "Activate", which Qt hands on as a single click (Trigger), never as
// a double click.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../client_fakes.h"
#include "virtual_display.h"
#include "qt_wait.h"
#include "client/tarnwick_app.h"
#include "client/qt/main_dialog.h"
#include "client/qt/ui_common.h"
#include "client/qt/uid_mng_dialog.h"
#include "tunnel/host/bus_support.h"

namespace {

using netns_test::PrivateBus;
using netns_test::TempDir;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// The panel's watcher: owns org.kde.StatusNotifierWatcher, says a host is there and records the
// items that register. Runs its bus on a thread of its own.
class Watcher {
public:
    bool Start(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            return false;
        }
        if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcher, kVtable, this) < 0 ||
            sd_bus_request_name(bus_, kWatcher, 0) < 0) {
            return false;
        }
        loop_.Start(bus_);
        return true;
    }
    ~Watcher() {
        loop_.Stop();
        sd_bus_flush_close_unref(bus_);
    }
    std::vector<std::string> items() {
        std::lock_guard<std::mutex> g(lock_);
        return items_;
    }

private:
    static int RegisterItem(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* service = nullptr;
        if (sd_bus_message_read(m, "s", &service) < 0) return -EINVAL;
        auto* w = static_cast<Watcher*>(self);
        {
            std::lock_guard<std::mutex> g(w->lock_);
            w->items_.emplace_back(service);
        }
        return sd_bus_reply_method_return(m, "");
    }
    static int RegisterHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
    static int HostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 1);
    }
    static int Version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }
    static int Items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                     sd_bus_error*) {
        auto* w = static_cast<Watcher*>(self);
        std::lock_guard<std::mutex> g(w->lock_);
        int r = sd_bus_message_open_container(reply, 'a', "s");
        for (const std::string& item : w->items_) {
            if (r >= 0) r = sd_bus_message_append(reply, "s", item.c_str());
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", RegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", RegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", HostRegistered, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", Version, 0, 0),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", Items, 0, 0),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    netns_test::BusThread loop_;
    std::mutex lock_;
    std::vector<std::string> items_;
};

// One entry of an exported menu, as a panel reads it.
struct ExportedItem {
    int32_t id = 0;
    std::string label;
    std::string type;         // "separator" or empty
    std::string toggle_type;  // "checkmark" for a checkable item
    int32_t toggle_state = 0;
    bool enabled = true;
};

// Runs a blocking call on another thread while this one keeps the window's events going.
template <class F>
auto Pumped(F call) {
    auto result = std::async(std::launch::async, call);
    WaitFor([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 30000);
    return result.get();  // sd-bus gives up on its own after 25 s
}

// The panel's side of the calls, on a connection of its own, made from a thread of their own
// while the test's thread runs the window's events.
class Panel {
public:
    bool Open(const std::string& address) {
        return sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
               sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0;
    }
    ~Panel() { sd_bus_flush_close_unref(bus_); }

    // Activate, SecondaryActivate or ContextMenu at a point of the panel; true once the item
    // answered (Qt has then handled the call).
    bool Click(const std::string& item, const char* method) {
        return Pumped([&] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int r = sd_bus_call_method(bus_, item.c_str(), "/StatusNotifierItem", kItem, method, &error, nullptr,
                                       "ii", 700, 590);
            sd_bus_error_free(&error);
            return r >= 0;
        });
    }

    // The items of the menu the icon exports, in order.
    std::vector<ExportedItem> Menu(const std::string& item) {
        return Pumped([&] {
            std::vector<ExportedItem> out;
            std::string path = MenuPath(item);
            if (path.empty()) return out;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            int r = sd_bus_call_method(bus_, item.c_str(), path.c_str(), kMenu, "GetLayout", &error, &reply, "iias",
                                       0, -1, 0);
            sd_bus_error_free(&error);
            if (r >= 0) ReadLayout(reply, &out);
            sd_bus_message_unref(reply);
            return out;
        });
    }

    // A click on the menu entry with this id, as the panel reports it.
    bool Choose(const std::string& item, int32_t id) {
        return Pumped([&] {
            std::string path = MenuPath(item);
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int r = sd_bus_call_method(bus_, item.c_str(), path.c_str(), kMenu, "Event", &error, nullptr, "isvu", id,
                                       "clicked", "i", 0, 0u);
            sd_bus_error_free(&error);
            return r >= 0;
        });
    }

private:
    // The item's "Menu" property: the object path of the exported menu.
    std::string MenuPath(const std::string& item) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const char* path = nullptr;
        std::string out;
        // The reply comes positioned inside the property's variant.
        if (sd_bus_get_property(bus_, item.c_str(), "/StatusNotifierItem", kItem, "Menu", &error, &reply, "o") >= 0 &&
            sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) {
            out = path;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return out;
    }

    // Reads a{sv} of menu properties into an item.
    static void ReadProperties(sd_bus_message* m, ExportedItem* item) {
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(m, &type, &contents);
            std::string k = key ? key : "";
            std::string c = contents ? contents : "";
            if (c == "s" && (k == "label" || k == "type" || k == "toggle-type")) {
                const char* v = nullptr;
                sd_bus_message_read(m, "v", "s", &v);
                std::string text = v ? v : "";
                if (k == "label") item->label = text;
                else if (k == "type") item->type = text;
                else item->toggle_type = text;
            } else if (c == "b" && k == "enabled") {
                int v = 1;
                sd_bus_message_read(m, "v", "b", &v);
                item->enabled = v != 0;
            } else if (c == "i" && k == "toggle-state") {
                sd_bus_message_read(m, "v", "i", &item->toggle_state);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }

    // u(ia{sv}av): the root's children, one level.
    static void ReadLayout(sd_bus_message* m, std::vector<ExportedItem>* out) {
        uint32_t revision = 0;
        int32_t root = 0;
        sd_bus_message_read(m, "u", &revision);
        sd_bus_message_enter_container(m, 'r', "ia{sv}av");
        sd_bus_message_read(m, "i", &root);
        sd_bus_message_skip(m, "a{sv}");
        sd_bus_message_enter_container(m, 'a', "v");
        while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
            ExportedItem item;
            sd_bus_message_enter_container(m, 'r', "ia{sv}av");
            sd_bus_message_read(m, "i", &item.id);
            ReadProperties(m, &item);
            sd_bus_message_skip(m, "av");
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            out->push_back(item);
        }
    }

    sd_bus* bus_ = nullptr;
};

// The desktop of this test program: display, bus, watcher and the Qt application on them. Qt
// decides once per process which tray backend it uses, so one desktop serves every test.
struct Desktop {
    TempDir dir;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<Watcher> watcher;
    std::unique_ptr<QApplication> app;
    std::string why_not;

    Desktop() {
        bus = std::make_unique<PrivateBus>(dir);
        if (!bus->up()) {
            why_not = "no dbus-daemon";
            return;
        }
        display = std::make_unique<VirtualDisplay>();
        if (!display->up()) {
            why_not = "no Xvfb";
            return;
        }
        watcher = std::make_unique<Watcher>();
        if (!watcher->Start(bus->address())) {
            why_not = "the stand-in watcher did not start";
            return;
        }
        setenv("DISPLAY", display->name().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("QT_QPA_PLATFORMTHEME");
        unsetenv("XDG_CURRENT_DESKTOP");
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        static int argc = 1;
        static char name[] = "tarnwick";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        apply_ui_font();
    }
    ~Desktop() {
        app.reset();  // before the display and the bus go away
        watcher.reset();
        display.reset();
        bus.reset();
    }
};

Desktop* g_desktop = nullptr;

class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_desktop = new Desktop(); }
    void TearDown() override {
        delete g_desktop;
        g_desktop = nullptr;
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

class StatusNotifierTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_desktop == nullptr || !g_desktop->why_not.empty()) {
            GTEST_SKIP() << (g_desktop ? g_desktop->why_not : "no desktop");
        }
        ASSERT_TRUE(panel.Open(g_desktop->bus->address()));
        main = std::make_unique<MainDialog>(app, tunnel, store, autostart);
        main->set_tray_available(true);
        main->Initialise();
        main->show();
        // The icon registers with the watcher under a bus name of its own.
        size_t before = seen;
        ASSERT_TRUE(WaitFor([&] { return g_desktop->watcher->items().size() > before; }))
            << "the tray icon never registered: Qt did not use its StatusNotifierItem tray";
        seen = g_desktop->watcher->items().size();
        item = g_desktop->watcher->items().back();
    }
    void TearDown() override {
        if (main) main->done(0);
        main.reset();
    }
    void HideToTheTray() {
        main->showMinimized();
        ASSERT_TRUE(WaitFor([&] { return !main->isVisible(); }));
    }

    static inline size_t seen = 0;
    MemoryStore store;
    FakeAutoStart autostart;
    FakeTunnel tunnel;
    CTarnwickApp app{store};
    std::unique_ptr<MainDialog> main;
    Panel panel;
    std::string item;
};

TEST_F(StatusNotifierTray, OneClickBringsTheHiddenWindowBack) {
    HideToTheTray();
    ASSERT_TRUE(panel.Click(item, "Activate"));
    EXPECT_TRUE(WaitFor([&] { return main->isVisible() && !main->isMinimized(); }));

    // The middle button and the context request leave it hidden: once the item has answered
    // the call, Qt has handled it.
    HideToTheTray();
    ASSERT_TRUE(panel.Click(item, "SecondaryActivate"));
    ASSERT_TRUE(panel.Click(item, "ContextMenu"));
    QApplication::processEvents();
    EXPECT_FALSE(main->isVisible());
    ASSERT_TRUE(panel.Click(item, "Activate"));
    EXPECT_TRUE(WaitFor([&] { return main->isVisible(); }));
}

TEST_F(StatusNotifierTray, TheExportedMenuIsTheWindowsMenu) {
    std::vector<ExportedItem> menu = panel.Menu(item);
    std::vector<std::string> labels;
    for (const ExportedItem& e : menu) labels.push_back(e.type == "separator" ? "-" : e.label);
    ASSERT_EQ(labels, (std::vector<std::string>{"显示主窗口", "连接", "连接详情", "默认路由", "-", "退出"}));
    EXPECT_FALSE(menu[2].enabled);  // no details while not connected
    EXPECT_EQ(menu[3].toggle_type, "checkmark");
    EXPECT_EQ(menu[3].toggle_state, 0);

    // "显示主窗口" from the panel's menu brings the hidden window back.
    HideToTheTray();
    ASSERT_TRUE(panel.Choose(item, menu[0].id));
    EXPECT_TRUE(WaitFor([&] { return main->isVisible(); }));

    // "默认路由" stores the setting, and the exported menu shows it checked.
    ASSERT_TRUE(panel.Choose(item, menu[3].id));
    EXPECT_TRUE(WaitFor([&] { return store.values["DEFRT"] == "1"; }));
    EXPECT_TRUE(WaitFor([&] { return panel.Menu(item)[3].toggle_state == 1; }));

    // "退出" ends the window as Escape does, also while one of its dialogs is open: a panel's
    // menu is not blocked by it.
    bool finished = false;
    bool chosen = false;
    QObject::connect(main.get(), &QDialog::finished, [&] { finished = true; });
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(WaitFor([] { return qobject_cast<GatewayManagerDialog*>(QApplication::activeModalWidget()); }));
        chosen = panel.Choose(item, menu[5].id);
    });
    QTimer guard;  // should the manager stay open, the run still ends
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        ADD_FAILURE() << "the gateway manager stayed open after 退出";
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
    guard.start(15000);
    qobject_cast<QPushButton*>(main->control(IDC_MANAGE))->click();  // returns once the manager closed
    guard.stop();
    EXPECT_TRUE(chosen);
    EXPECT_TRUE(WaitFor([&] { return finished; }));
    EXPECT_EQ(tunnel.calls.back(), "stop");
}

}  // namespace
