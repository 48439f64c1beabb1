#include "client/qt/main_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWindowStateChangeEvent>
#include <functional>

#include "client/field_limits.h"
#include "client/qt/about_dlg.h"
#include "client/qt/details_box.h"
#include "client/qt/ui_capture.h"
#include "client/qt/ui_common.h"
#include "client/qt/uid_mng_dialog.h"

namespace {

// Puts the items into the menu. A menu that already holds the same commands keeps its actions
// and only takes the new texts and states: a command may change the menu from inside the
// signal of one of its actions. `route` is connected to every new action's trigger, if given.
void set_menu_items(QMenu& menu, const std::vector<MenuItem>& items, const std::function<void(int)>& route) {
    QList<QAction*> actions = menu.actions();
    bool same = actions.size() == static_cast<qsizetype>(items.size());
    for (size_t i = 0; same && i < items.size(); ++i) {
        same = actions[static_cast<qsizetype>(i)]->data().toInt() == items[i].command &&
               actions[static_cast<qsizetype>(i)]->isSeparator() == (items[i].command == 0);
    }
    if (!same) {
        for (QAction* a : actions) {
            menu.removeAction(a);
            a->deleteLater();
        }
        actions.clear();
        for (const MenuItem& item : items) {
            QAction* a = item.command == 0 ? menu.addSeparator() : menu.addAction(QString());
            a->setData(item.command);
            if (item.command != 0 && route) {
                int command = item.command;
                QObject::connect(a, &QAction::triggered, &menu, [route, command] { route(command); });
            }
            actions.append(a);
        }
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        if (item.command == 0) continue;
        QAction* a = actions[static_cast<qsizetype>(i)];
        a->setText(qs(item.text));
        a->setEnabled(item.enabled);
        a->setCheckable(item.checkable);
        a->setChecked(item.checked);
    }
}

}  // namespace

MainDialog::MainDialog(CTarnwickApp& app, TunnelApi& tunnel, SettingsStore& store, AutoStartEntry& autostart,
                       QWidget* parent)
    : QDialog(parent), app_(app), logic_(*this, tunnel, store, autostart, app.gateways()) {
    setWindowTitle(QStringLiteral("QuenthalVPN客户端 V1.2.4"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(ui_font());
    setWindowIcon(window_icon());
    BuildControls();
    connect(&poll_timer_, &QTimer::timeout, this, [this] { logic_.OnTimer(kPollTimer); });
}

MainDialog::~MainDialog() { logic_.OnDestroy(); }

void MainDialog::BuildControls() {
    DialogUnits du(font());
    setFixedSize(du.X(170), du.Y(153));

    auto label = [&](const char* text, QRect r) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setGeometry(r);
        return l;
    };
    auto check = [&](int id, const char* text, QRect r) {
        auto* c = new QCheckBox(QString::fromUtf8(text), this);
        c->setObjectName(QString::number(id));
        c->setGeometry(r);
        connect(c, &QCheckBox::clicked, this, [this, id] { logic_.OnCheckClicked(id); });
        controls_[id] = c;
        return c;
    };
    auto edit = [&](int id, QRect r, size_t limit) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::number(id));
        e->setGeometry(r);
        if (limit > 0) e->setValidator(new ByteLimitValidator(e, limit));
        controls_[id] = e;
        return e;
    };

    // Controls in tab order.
    label("网关序列号：", du.Rect(10, 27, 42, 8));
    label("客户端帐号：", du.Rect(10, 47, 42, 8));
    label("客户端密码：", du.Rect(10, 66, 42, 8));
    check(IDC_REMEMBER, "记住密码", du.Rect(38, 85, 43, 10));
    // Typing limits: what the login carries, in bytes of the gateway's code page.
    edit(IDC_SERIAL, du.Rect(53, 26, 90, 12), kSerialBytes);
    edit(IDC_ACCOUNT, du.Rect(53, 45, 90, 12), kAccountBytes);
    edit(IDC_PASSWORD, du.Rect(53, 64, 90, 12), kPasswordBytes)->setEchoMode(QLineEdit::Password);
    QLineEdit* status = edit(IDC_STATUS, du.Rect(0, 139, 170, 14), 0);
    status->setEnabled(false);
    status->setReadOnly(true);
    status->setAlignment(Qt::AlignCenter);
    auto* connect_button = new QPushButton(QStringLiteral("连接"), this);
    connect_button->setObjectName(QString::number(IDC_CONNECT));
    connect_button->setGeometry(du.Rect(53, 118, 63, 14));
    connect_button->setDefault(true);
    connect(connect_button, &QPushButton::clicked, this, [this] { logic_.OnConnect(); });
    controls_[IDC_CONNECT] = connect_button;
    check(IDC_AUTOCONNECT, "自动连接", du.Rect(88, 85, 43, 10));
    check(IDC_AUTOSTART, "开机启动", du.Rect(38, 100, 43, 10));
    check(IDC_DEFAULT_ROUTE, "默认路由", du.Rect(88, 100, 43, 10))->hide();  // driven by DEFRT only
    auto* manage = new QPushButton(QStringLiteral("..."), this);
    manage->setObjectName(QString::number(IDC_MANAGE));
    manage->setGeometry(du.Rect(147, 8, 16, 12));
    connect(manage, &QPushButton::clicked, this, [this] { logic_.OnManageGateways(); });
    controls_[IDC_MANAGE] = manage;
    chooser_ = new QComboBox(this);
    chooser_->setObjectName(QString::number(IDC_CHOOSER));
    chooser_->setEditable(false);
    chooser_->setGeometry(du.Rect(53, 8, 91, 12));  // the closed box; the list drops below it
    chooser_->setMaxVisibleItems(6);
    connect(chooser_, &QComboBox::activated, this, [this](int index) {
        chooser_selected_ = index;
        logic_.OnChooserSelChange();
    });
    controls_[IDC_CHOOSER] = chooser_;
    label("选择网关：", du.Rect(17, 9, 35, 8));

    const int order[] = {IDC_REMEMBER, IDC_SERIAL,    IDC_ACCOUNT,       IDC_PASSWORD, IDC_STATUS, IDC_CONNECT,
                         IDC_AUTOCONNECT, IDC_AUTOSTART, IDC_DEFAULT_ROUTE, IDC_MANAGE, IDC_CHOOSER};
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(controls_[order[i - 1]], controls_[order[i]]);
}

void MainDialog::Initialise() {
    logic_.OnInitDialog();
    // The first control in tab order that takes the focus.
    controls_[IDC_REMEMBER]->setFocus();
}

void MainDialog::done(int result) {
    if (!finished_) {
        finished_ = true;
        logic_.OnDestroy();
    }
    QDialog::done(result);
}

void MainDialog::EndSession() {
    // The boxes' and dialogs' runs return after this, into a window that is gone by then.
    end_session_dialogs(this);
    done(QDialog::Rejected);
}

std::string MainDialog::GetText(int id) {
    QWidget* w = controls_.value(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return ss(e->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return ss(b->text());
    if (auto* c = qobject_cast<QComboBox*>(w)) return ss(c->currentText());
    return {};
}

void MainDialog::SetText(int id, const std::string& text) {
    QWidget* w = controls_.value(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) set_program_text(e, qs(text));
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(qs(text));
    if (id == IDC_STATUS) CaptureIfAsked();
}

bool MainDialog::IsChecked(int id) {
    auto* c = qobject_cast<QCheckBox*>(controls_.value(id));
    return c != nullptr && c->isChecked();
}

void MainDialog::SetCheck(int id, bool checked) {
    if (auto* c = qobject_cast<QCheckBox*>(controls_.value(id))) c->setChecked(checked);
}

void MainDialog::EnableControl(int id, bool enabled) {
    if (QWidget* w = controls_.value(id)) w->setEnabled(enabled);
}

void MainDialog::ShowMessage(const std::string& text, MessageIcon icon) { show_message_box(this, text, icon); }

bool MainDialog::AskOkCancel(const std::string& text) { return ask_ok_cancel(this, text); }

void MainDialog::SetTimer(int id, int period_ms) {
    if (id == kPollTimer) poll_timer_.start(period_ms);
}

void MainDialog::KillTimer(int id) {
    if (id == kPollTimer) poll_timer_.stop();
}

void MainDialog::TrayAdd(const std::string& tip) {
    tray_tip_ = tip;
    tray_shown_ = true;
    // Made even when the desktop shows no tray yet: a program started at log-in may come up
    // before the panel, and Qt shows the icon once a tray appears.
    tray_ = new QSystemTrayIcon(tray_icon(tray_icon_), this);
    tray_->setToolTip(qs(tip));
    // Qt's trays show this menu themselves: the XEmbed tray on the right button, and a
    // StatusNotifierItem host (KDE, GNOME's AppIndicator extension, Wayland panels) from the
    // menu the icon exports. Its items are kept current by TraySetMenu.
    tray_menu_ = new QMenu(this);
    tray_->setContextMenu(tray_menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
            case QSystemTrayIcon::Trigger: logic_.OnTrayNotify(TrayEvent::Click); break;
            case QSystemTrayIcon::DoubleClick: logic_.OnTrayNotify(TrayEvent::DoubleClick); break;
            case QSystemTrayIcon::Context: logic_.OnTrayNotify(TrayEvent::ContextMenu); break;
            case QSystemTrayIcon::MiddleClick: logic_.OnTrayNotify(TrayEvent::MiddleClick); break;
            default: logic_.OnTrayNotify(TrayEvent::Other); break;
        }
    });
    tray_->show();
}

void MainDialog::TrayModify(const std::string& tip) {
    tray_tip_ = tip;
    if (tray_ != nullptr) tray_->setToolTip(qs(tip));
}

void MainDialog::TrayDelete() {
    tray_shown_ = false;
    if (tray_ != nullptr) {
        tray_->hide();
        // Later: this may run inside a signal of the icon or of its menu (Quit).
        tray_->deleteLater();
        tray_menu_->deleteLater();
        tray_ = nullptr;
        tray_menu_ = nullptr;
    }
}

void MainDialog::TraySetIcon(TrayIcon icon) {
    tray_icon_ = icon;
    if (tray_ != nullptr) tray_->setIcon(tray_icon(icon));
}

void MainDialog::TraySetMenu(const std::vector<MenuItem>& items) {
    if (tray_menu_ == nullptr) return;
    set_menu_items(*tray_menu_, items, [this](int command) { logic_.OnMenuCommand(command); });
}

int MainDialog::TrayPopupMenu() { return 0; }  // the tray shows its menu itself

int MainDialog::PopupMenu(const std::vector<MenuItem>& items) {
    QMenu menu(this);
    set_menu_items(menu, items, nullptr);
    QPoint at = menu_pos_set_ ? menu_pos_ : QCursor::pos();
    menu_pos_set_ = false;
    QAction* chosen = menu.exec(at);
    return chosen == nullptr ? 0 : chosen->data().toInt();
}

void MainDialog::EndDialog() {
    // A panel's menu works while a dialog of the window is open: that one goes first, so the
    // window's run can end.
    close_dialogs_except(this);
    done(QDialog::Rejected);
}

void MainDialog::OpenDetailsBox(const std::string& text) {
    if (details_ == nullptr) details_ = new DetailsBox(this);
    details_->SetText(text);
    details_->show();
    details_->raise();
    details_->activateWindow();
}

bool MainDialog::DetailsBoxOpen() { return details_ != nullptr && details_->isVisible(); }

void MainDialog::SetDetailsText(const std::string& text) {
    if (details_ != nullptr) details_->SetText(text);
}

bool MainDialog::TrayAvailable() {
    if (tray_override_ >= 0) return tray_override_ == 1;
    return tray_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
}

void MainDialog::HideWindow() { hide(); }

void MainDialog::ShowNormalForeground() {
    showNormal();
    raise();
    activateWindow();
}

void MainDialog::ChooserReset() {
    chooser_->clear();
    chooser_selected_ = -1;
    chooser_->setCurrentIndex(-1);
}

int MainDialog::ChooserAdd(const std::string& text) {
    chooser_->addItem(qs(text));
    // Adding to an empty box selects the item in Qt; only an explicit choice selects here.
    chooser_->setCurrentIndex(chooser_selected_);
    return chooser_->count() - 1;
}

void MainDialog::ChooserSelect(int index) {
    chooser_selected_ = index;
    chooser_->setCurrentIndex(index);
}

std::string MainDialog::ChooserSelectedText() {
    int index = chooser_->currentIndex();
    return index < 0 ? std::string() : ss(chooser_->itemText(index));
}

void MainDialog::RunGatewayManager() {
    GatewayManagerDialog manager(app_.uid_mng(), app_.uid_add(), this);
    manager.exec();
}

void MainDialog::RunAboutBox() {
    CAboutDlg about(this);
    about.exec();
}

void MainDialog::closeEvent(QCloseEvent* event) {
    if (!logic_.OnCloseRequest()) {
        event->ignore();
        return;
    }
    event->accept();
    done(QDialog::Rejected);
}

void MainDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        // After the state change has settled: hiding inside it would be undone by the show
        // that completes a minimise.
        QMetaObject::invokeMethod(
            this, [this] {
                if (isMinimized()) logic_.OnMinimized();
            },
            Qt::QueuedConnection);
    }
}

void MainDialog::contextMenuEvent(QContextMenuEvent* event) {
    // The window manager's own menu cannot take items, so the About item lives here, with the
    // details and the default route.
    menu_pos_ = event->globalPos();
    menu_pos_set_ = true;
    logic_.OnContextMenu();
}

void MainDialog::CaptureIfAsked() {
    // A test build observes the status line and the window at every change of the line.
    if (UiCapture* capture = ui_capture()) {
        capture->status_changed(qobject_cast<QLineEdit*>(controls_.value(IDC_STATUS))->text(), window_picture(*this));
    }
}
