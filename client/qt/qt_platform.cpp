#include "client/qt/qt_platform.h"

#include <QApplication>
#include <QEventLoop>

#include "client/qt/main_dialog.h"
#include "client/qt/ui_common.h"

bool QtAppPlatform::AcquireInstanceGuard() {
    // Only a lock held by another instance stops the start; a lock file that cannot be made
    // (an unwritable runtime directory) must not keep the user from the program.
    return lock_.Acquire(lock_path_) != InstanceLockResult::HeldElsewhere;
}

void QtAppPlatform::ShowMessage(const std::string& text, MessageIcon icon) {
    show_message_box(nullptr, text, icon);
}

void QtAppPlatform::RunMainWindow(CTarnwickApp& app) {
    // The window may hide itself into the tray, which would end a QDialog::exec run; so the
    // run lasts until the dialog finishes instead.
    QApplication::setQuitOnLastWindowClosed(false);
    MainDialog window(app, tunnel_, store_, autostart_);
    window_ = &window;
    window.Initialise();
    // The session may have ended during the initialisation (inside one of its message boxes).
    if (!window.finished()) {
        QEventLoop loop;
        QObject::connect(&window, &QDialog::finished, &loop, &QEventLoop::quit);
        window.show();
        loop.exec();
    }
    window_ = nullptr;
}

void QtAppPlatform::set_end_signals(EndSignals* end_signals) {
    QObject::connect(end_signals, &EndSignals::received, end_signals, [this] {
        if (window_ != nullptr) window_->EndSession();
        else end_session_dialogs(nullptr);  // e.g. the box refusing a second instance
    });
}
