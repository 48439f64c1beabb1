// Development aid: renders the client's windows into PNG files, against a tunnel service that
// only answers. Usage: tarnwick-ui-shots <output dir>. Not part of the shipped program.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QTreeWidget>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "client/autostart.h"
#include "client/linux/settings_store_posix.h"
#include "client/tarnwick_app.h"
#include "client/qt/about_dlg.h"
#include "client/qt/main_dialog.h"
#include "client/qt/ui_common.h"
#include "client/qt/uid_mng_dialog.h"

namespace {

// Answers as the service would: connecting until `up`, then connected with sample figures.
class ShotsTunnel final : public TunnelApi {
public:
    // Start and Connect report success (0) and do nothing else; whether the tunnel counts as up
    // rests only on the public flag `up`, which the caller sets.
    int Start(const char*, uint16_t) override { return 0; }
    int Connect(const char*, const char*, const char*) override { return 0; }
    void Disconnect() override { up = false; }
    void SetDefaultRoute(int) override {}
    // 1 while `up`, 0 otherwise; the window sees the tunnel as connecting until the caller sets
    // `up`.
    int State() override { return up ? 1 : 0; }
    // Fails with -1 until `up`, so no figures reach the window before it is connected; afterwards
    // it gets the info part of the same record that Details returns.
    int Info(TunnelInfo* out) override {
        if (!up) return -1;
        *out = Sample().info;
        return 0;
    }
    void Stop() override {}
    int Details(TunnelDetails* out) override {
        if (!up) return -1;
        *out = Sample();
        return 0;
    }
    bool up = false;

private:
    // Built afresh on each call, so connected_at follows the current time while the other figures
    // stay fixed.
    static TunnelDetails Sample() {
        TunnelDetails d{};
        d.info.mtu = 1400;
        std::snprintf(d.info.local_ip, sizeof d.info.local_ip, "10.8.0.6");
        std::snprintf(d.info.local_mask, sizeof d.info.local_mask, "255.255.255.0");
        std::snprintf(d.info.gateway_lan_ip, sizeof d.info.gateway_lan_ip, "192.168.1.1");
        std::snprintf(d.info.gateway_lan_mask, sizeof d.info.gateway_lan_mask, "255.255.255.0");
        d.path = 2;
        std::snprintf(d.peer_addr, sizeof d.peer_addr, "203.0.113.7");
        d.peer_port = 40001;
        d.nat_type = 4;
        d.peer_nat_type = 3;
        d.rtt_us = 23400;
        d.tx_rate = 182.4f;
        d.rx_rate = 1350.6f;
        d.tx_loss = 0.3f;
        d.rx_loss = 0.0f;
        d.frames_sent = 18234;
        d.bytes_sent = 3421877;
        d.frames_received = 25611;
        d.bytes_received = 29876544;
        d.connected_seconds = 3723;
        // Derived so the start time and the duration agree: 3723 seconds places the start 1 h 2
        // min 3 s before now.
        d.connected_at = static_cast<int64_t>(std::time(nullptr)) - d.connected_seconds;
        d.info.seconds = 3726;
        return d;
    }
};

// An autostart entry that never exists: Read finds none, and Write and Delete report success
// without touching any file, so taking the pictures leaves the desktop's autostart as it was.
class NoAutoStart final : public AutoStartEntry {
public:
    std::optional<std::string> Read() override { return std::nullopt; }
    bool Write(const std::string&) override { return true; }
    bool Delete() override { return true; }
    std::string ProgramPath() override { return "/usr/bin/tarnwick"; }
};

// Prints one "wrote" or "FAILED" line per file, so a run shows which pictures are missing; the
// result feeds the exit status.
bool save_image(const QImage& image, const QDir& dir, const char* name) {
    bool ok = image.save(dir.filePath(QString::fromUtf8(name)));
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(dir.filePath(QString::fromUtf8(name))));
    return ok;
}

// Showing the window and running pending events lays it out and paints it before window_picture
// takes it.
bool save(QWidget& w, const QDir& dir, const char* name) {
    w.show();
    QApplication::processEvents();
    return save_image(window_picture(w), dir, name);
}

// The tray menu as it opens above its icon in a panel at the bottom of the screen.
QImage tray_menu_picture(QMenu& menu, const QIcon& icon) {
    // The menu must be open for grab() to draw it; it is hidden again at once, and only the
    // grabbed pixmap is kept.
    menu.popup(QPoint(0, 0));
    QApplication::processEvents();
    QPixmap shown = menu.grab();
    menu.hide();
    const int panel = 32, margin = 12;
    // Worked layout for a menu 150 px wide: width 150+24+80=254, icon at x=254-12-24-40=178, clock
    // box from 206 to 242, menu at x=max(12, 178+10-150)=38, so its right edge meets the icon's
    // centre.
    int width = shown.width() + 2 * margin + 80;
    // The height holds the menu, the 32-pixel panel and the 12-pixel margin, split as 6 above the
    // menu and 6 between menu and panel.
    QImage image(width, shown.height() + panel + margin, QImage::Format_ARGB32);
    image.fill(QColor(0xd6, 0xdd, 0xe6));
    QPainter p(&image);
    int icon_x = width - margin - 24 - 40;
    p.fillRect(QRect(0, image.height() - panel, width, panel), QColor(0x2b, 0x30, 0x38));
    p.drawPixmap(icon_x, image.height() - panel + (panel - 20) / 2, icon.pixmap(20, 20));
    p.setPen(QColor(0xe8, 0xec, 0xf2));
    p.setFont(ui_font());
    p.drawText(QRect(width - margin - 36, image.height() - panel, 36, panel), Qt::AlignCenter, QStringLiteral("10:24"));
    p.drawPixmap(qMax(margin, icon_x + 10 - shown.width()), margin / 2, shown);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // With no platform named in the environment, the offscreen one renders the windows without a
    // display; a platform that is already chosen is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qapp(argc, argv);
    apply_ui_font();
    // Relative default, resolved against the working directory; mkpath creates it when missing.
    QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots"));
    out.mkpath(QStringLiteral("."));

    // A settings directory of its own, named after the process id, so a run neither reads nor
    // changes real settings and two runs do not collide; it is removed before exit.
    std::string state = (std::filesystem::temp_directory_path() / ("tarnwick-shots-" + std::to_string(getpid()))).string();
    FileSettingsStore store(state);
    // Must come before the writes, which do not create the directory.
    store.Create();
    store.Write("UUID", "QT2024A1");
    store.Write("USER", "zhangsan");
    store.Write("PASS", "secret");
    store.Write("SAVE", "1");
    store.Write("AUTO", "0");
    // The values are stored before the app object is built and before Load reads the gateway list;
    // the three sample gateways are then added to it.
    CTarnwickApp app(store);
    app.gateways().Load();
    app.gateways().Add("QT2024A1", "zhangsan", "secret", "上海办公室");
    app.gateways().Add("BJ0088F2", "zhangsan", "secret", "北京仓库");
    app.gateways().Add("SZ7731C9", "lisi", "pass1", "深圳研发中心");

    ShotsTunnel tunnel;
    NoAutoStart autostart;
    bool ok = true;
    {
        MainDialog main(app, tunnel, store, autostart);
        main.set_tray_available(false);
        main.Initialise();
        ok &= save(main, out, "main-idle.png");
        GatewayManagerDialog manager(app.uid_mng(), app.uid_add(), &main);
        // Row 1 is marked and row 0 is current, so the picture shows a marked row and a selected
        // row at once.
        manager.SetRowChecked(1, true);
        manager.list()->setCurrentItem(manager.list()->topLevelItem(0));
        ok &= save(manager, out, "gateway-manager.png");
        AddGatewayDialog add(app.uid_add(), &manager);
        const std::pair<int, const char*> fields[] = {
            {IDC_ADD_NAME, "广州分部"}, {IDC_ADD_SERIAL, "GZ5520D4"}, {IDC_ADD_ACCOUNT, "wangwu"}, {IDC_ADD_PASSWORD, "pw2024"}};
        // Each id must name a QLineEdit, as AddGatewayDialog creates for these four ids; the cast
        // would give null for any other id.
        for (const auto& [id, text] : fields) qobject_cast<QLineEdit*>(add.control(id))->setText(QString::fromUtf8(text));
        ok &= save(add, out, "add-gateway.png");
        CAboutDlg about(&main);
        ok &= save(about, out, "about.png");
        // Hidden before the connected pictures are taken.
        manager.hide();

        // Connected: the tray menu and the details box.
        main.logic().OnConnect();
        // `up` is set only after OnConnect, so the connect starts against a tunnel that is not up,
        // and the poll that follows finds it connected with the sample figures.
        tunnel.up = true;
        main.logic().OnTimer(kPollTimer);
        ok &= save_image(tray_menu_picture(*main.tray_menu(), tray_icon(main.tray_icon_state())), out, "tray-menu.png");
        main.logic().OnMenuCommand(IDM_DETAILS);
        // A missing details box counts as a failed picture.
        if (main.details_box() != nullptr) ok &= save(*main.details_box(), out, "details.png");
        else ok = false;
        main.done(0);
    }
    std::filesystem::remove_all(state);
    // Exit status 1 when any picture failed.
    return ok ? 0 : 1;
}
