#include "client/ui/qt_platform.h"

#include <QApplication>
#include <QEventLoop>

#include "client/ui/main_dialog.h"
#include "client/ui/ui_common.h"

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
    window.Initialise();
    QEventLoop loop;
    QObject::connect(&window, &QDialog::finished, &loop, &QEventLoop::quit);
    window.show();
    loop.exec();
}
