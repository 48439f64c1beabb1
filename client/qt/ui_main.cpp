// The Tarnwick client program: one small window that connects this PC to a remote gateway's
// LAN. It runs as the desktop user, without any privilege: the tunnel is tarnwickd's, driven
// over its control socket (TARNWICK_CONTROL_SOCKET moves it), and the settings are the user's.
#include <QApplication>
#include <csignal>
#include <memory>

#include "client/linux/autostart_xdg.h"
#include "client/control_channel.h"
#include "client/linux/daemon_tunnel.h"
#include "client/linux/instance_lock.h"
#include "client/linux/settings_store_posix.h"
#include "client/tarnwick_app.h"
#include "client/tunnel_api.h"
#include "client/qt/end_signals.h"
#include "client/qt/qt_platform.h"
#include "client/qt/ui_common.h"

#ifdef TARNWICK_TEST_HOOKS
// Test build only (tarnwick-capture, never shipped): TARNWICK_UI_CAPTURE names a directory that
// receives the status line (status.txt) and a picture of the window (main.png) at every change
// of the status line, and the text of every message box (messages.txt).
#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <cstdlib>
#include <string>

#include "client/qt/ui_capture.h"

namespace {

class FileCapture final : public UiCapture {
public:
    explicit FileCapture(std::string dir) : dir_(std::move(dir)) {}
    void status_changed(const QString& status, const QImage& window) override {
        QByteArray line = status.toUtf8() + "\n";
        write_file("status.txt", line, O_TRUNC);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        window.save(&buffer, "PNG");
        write_file("main.png", png, O_TRUNC);
    }
    void message_shown(const std::string& text) override {
        write_file("messages.txt", QByteArray::fromStdString(text + "\n"), O_APPEND);
    }

private:
    // Never through a link: the directory is the test's, but the hook stays careful.
    void write_file(const char* name, const QByteArray& bytes, int mode) {
        std::string path = dir_ + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, 0600);
        if (fd < 0) return;
        ssize_t written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
        (void)written;
        ::close(fd);
    }
    std::string dir_;
};

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef TARNWICK_TEST_HOOKS
    const char* capture_dir = secure_getenv("TARNWICK_UI_CAPTURE");
    FileCapture capture(capture_dir != nullptr ? capture_dir : "");
    if (capture_dir != nullptr && *capture_dir != '\0') ui_capture_install(&capture);
#endif
    QApplication qapp(argc, argv);
    apply_ui_font();
    QApplication::setWindowIcon(window_icon());
    // The window's tunnel ends with its connection to the daemon, so with the window.
    std::unique_ptr<ControlChannel> channel = control_channel_create(control_socket_path());
    DaemonTunnel tunnel(*channel);
    FileSettingsStore store;
    XdgAutoStart autostart;
    CTarnwickApp app(store);
    QtAppPlatform platform(tunnel, store, autostart, instance_lock_path());
    EndSignals end_signals({SIGTERM, SIGHUP, SIGINT});
    platform.set_end_signals(&end_signals);
    return app.InitInstance(platform);
}
