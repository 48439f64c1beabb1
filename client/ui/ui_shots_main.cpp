// Development aid: renders the client's windows into PNG files, against a tunnel service that
// only answers. Usage: tarnwick-ui-shots <output dir>. Not part of the shipped program.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>
#include <string>

#include "client/autostart.h"
#include "client/settings_store.h"
#include "client/tarnwick_app.h"
#include "client/ui/about_dlg.h"
#include "client/ui/main_dialog.h"
#include "client/ui/ui_common.h"
#include "client/ui/uid_mng_dialog.h"

namespace {

// Behaves as a service that is never connected: State stays 0, and Info and Details fail with -1.
// The main window therefore shows only its not-connected texts and menus.
class IdleTunnel final : public TunnelApi {
public:
    int Start(const char*, uint16_t) override { return 0; }
    int Connect(const char*, const char*, const char*) override { return 0; }
    void Disconnect() override {}
    void SetDefaultRoute(int) override {}
    int State() override { return 0; }
    int Info(TunnelInfo*) override { return -1; }
    void Stop() override {}
    int Details(TunnelDetails*) override { return -1; }
};

// Nothing is ever read, so IsAutoStart is false and the auto-start box stays unchecked. Writes and
// deletes report success and do nothing.
class NoAutoStart final : public AutoStartEntry {
public:
    std::optional<std::string> Read() override { return std::nullopt; }
    bool Write(const std::string&) override { return true; }
    bool Delete() override { return true; }
    std::string ProgramPath() override { return "/usr/bin/tarnwick"; }
};

// Shows the widget and processes pending events so that it is laid out and painted before
// window_picture captures it. Prints the path with "wrote" or "FAILED" and returns whether the PNG
// was saved.
bool save(QWidget& w, const QDir& dir, const char* name) {
    w.show();
    QApplication::processEvents();
    bool ok = window_picture(w).save(dir.filePath(QString::fromUtf8(name)));
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(dir.filePath(QString::fromUtf8(name))));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // A platform the caller set is kept; otherwise the offscreen platform lets this run without a
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qapp(argc, argv);
    apply_ui_font();
    // Output goes to the directory given as the first argument, or to docs/screenshots. It is
    // created when missing.
    QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots"));
    out.mkpath(QStringLiteral("."));

    // The settings live in a temporary directory named after the process id, so two runs at the
    // same time do not share state.
    std::string state = (std::filesystem::temp_directory_path() / ("tarnwick-shots-" + std::to_string(getpid()))).string();
    FileSettingsStore store(state);
    store.Create();
    // The main window loads these values into its fields at Initialise. SAVE 1 checks
    // remember-password, and AUTO 0 keeps auto-connect off, so start-up does not connect.
    store.Write("UUID", "QT2024A1");
    store.Write("USER", "zhangsan");
    store.Write("PASS", "secret");
    store.Write("SAVE", "1");
    store.Write("AUTO", "0");
    CTarnwickApp app(store);
    app.gateways().Load();
    // This serial equals the stored UUID, so FillGatewayChooser selects this name.
    app.gateways().Add("QT2024A1", "zhangsan", "secret", "上海办公室");
    app.gateways().Add("BJ0088F2", "zhangsan", "secret", "北京仓库");
    app.gateways().Add("SZ7731C9", "lisi", "pass1", "深圳研发中心");

    IdleTunnel tunnel;
    NoAutoStart autostart;
    bool ok = true;
    {
        MainDialog main(app, tunnel, store, autostart);
        main.set_tray_available(false);
        main.Initialise();
        ok &= save(main, out, "main-idle.png");
        GatewayManagerDialog manager(app.uid_mng(), app.uid_add(), &main);
        // Row 0 is the newest entry, because Refresh inserts each row at the top. The picture
        // shows one marked row and one current row.
        manager.SetRowChecked(1, true);
        manager.list()->setCurrentItem(manager.list()->topLevelItem(0));
        ok &= save(manager, out, "gateway-manager.png");
        AddGatewayDialog add(app.uid_add(), &manager);
        // Sample texts are put into the four fields. OnOK never runs, so nothing is added to the
        // list.
        const std::pair<int, const char*> fields[] = {
            {IDC_ADD_NAME, "广州分部"}, {IDC_ADD_SERIAL, "GZ5520D4"}, {IDC_ADD_ACCOUNT, "wangwu"}, {IDC_ADD_PASSWORD, "pw2024"}};
        for (const auto& [id, text] : fields) qobject_cast<QLineEdit*>(add.control(id))->setText(QString::fromUtf8(text));
        ok &= save(add, out, "add-gateway.png");
        CAboutDlg about(&main);
        ok &= save(about, out, "about.png");
        // The enclosing block destroys every window before the state directory is removed.
        main.done(0);
    }
    std::filesystem::remove_all(state);
    // The exit status is 1 when any picture failed to save.
    return ok ? 0 : 1;
}
