// The real Qt windows, rendered offscreen: controls, texts, tab order, typing limits, and
// click-throughs of the connect flow and of the gateway dialogs.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>

#include "../client_fakes.h"
#include "qt_wait.h"
#include "client/status_text.h"
#include "client/tarnwick_app.h"
#include "client/qt/about_dlg.h"
#include "client/qt/details_box.h"
#include "client/qt/end_signals.h"
#include "client/qt/qt_platform.h"
#include "client/qt/main_dialog.h"
#include "client/qt/ui_common.h"
#include "client/qt/uid_mng_dialog.h"

namespace {

// Creates one QApplication for the whole test process, on the first call, and never deletes it.
// argc and argv are static because QApplication keeps references to them for its lifetime.
QApplication& App() {
    static int argc = 1;
    static char name[] = "tarnwick";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // The offscreen platform has to be chosen before the QApplication exists, so no display is
        // needed.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* a = new QApplication(argc, argv);
        // The font is applied before any window is built. Dialog-unit sizes then come from the
        // same font the windows use.
        apply_ui_font();
        return a;
    }();
    return *app;
}

// Runs `act` on the modal window of type T once it is open. Should it never open as that type,
// the test fails and whatever modal window is open is dismissed, so no run can hang.
template <class T>
void WhenModal(std::function<void(T*)> act, int tries = 1000) {
    // Polls every 5 ms, 1000 times at most, so the wait is at least about five seconds. It must be
    // scheduled before the call that opens the window, since that call blocks in the modal
    // window's own event loop and the timer fires from inside it.
    QTimer::singleShot(5, [act, tries] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            act(w);
            return;
        }
        if (tries > 0) {
            WhenModal<T>(act, tries - 1);
            return;
        }
        ADD_FAILURE() << "the expected modal window did not open";
        // Rejecting the open dialog ends its modal loop, so the blocked call returns and the test
        // can finish.
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
}

// Answers the next message box, recording its text, caption and icon.
struct BoxSeen {
    std::string text;
    QString caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Stays false when no box ever opened, which is why tests assert it before looking at the
    // text.
    bool seen = false;
};
void AnswerBox(BoxSeen* seen, QMessageBox::StandardButton answer = QMessageBox::Ok) {
    WhenModal<QMessageBox>([seen, answer](QMessageBox* box) {
        seen->text = ss(box->text());
        seen->caption = box->windowTitle();
        seen->icon = box->icon();
        seen->seen = true;
        // Clicking the chosen button closes the box and lets the call that opened it return.
        box->button(answer)->click();
    });
}

// The menu's items as "text" per action, "-" for a separator, with "(off)" for a disabled and
// "[x]"/"[ ]" for a checkable item.
std::vector<std::string> MenuTexts(QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            out.push_back("-");
            continue;
        }
        std::string t = ss(a->text());
        // The suffixes combine in order, for example "默认路由 [x] (off)" for a checked item that is
        // disabled.
        if (a->isCheckable()) t += a->isChecked() ? " [x]" : " [ ]";
        if (!a->isEnabled()) t += " (off)";
        out.push_back(t);
    }
    return out;
}

// Matches the whole text, mnemonic ampersands included. When nothing matches, it records a failure
// that does not stop the test and returns nullptr.
QAction* MenuAction(QMenu* menu, const char* text) {
    for (QAction* a : menu->actions()) {
        if (ss(a->text()) == text) return a;
    }
    ADD_FAILURE() << "no menu item " << text;
    return nullptr;
}

void TypeText(QWidget* w, const QString& text) {
    for (QChar c : text) {
        // Key code 0 with the character as its text makes the edit treat it as typed input, so
        // per-keystroke limits apply, unlike setText. No release event is needed for insertion.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
    }
}

void PressKey(QWidget* w, int key) {
    // Sends a key code with no text, which is enough for Return, Escape and Backspace.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

void ClickAt(QWidget* viewport, QPoint pos) {
    QMouseEvent press(QEvent::MouseButtonPress, pos, viewport->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    // The release reports NoButton as still held, because the left button has just gone up. The
    // position is in viewport coordinates, with the global point derived from it.
    QMouseEvent release(QEvent::MouseButtonRelease, pos, viewport->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(viewport, &release);
}

// Picks the item of the next popup menu whose text is `text`, with the mouse. Should no popup
// open, the test fails; should the item be missing, the popup is closed.
void ChooseFromPopup(const QString& text, bool* chosen, int tries = 1000) {
    // Works like WhenModal, but looks at the active popup, since a popup menu is not a modal
    // widget. It must be scheduled before the event that opens the menu, because the menu's exec
    // blocks.
    QTimer::singleShot(5, [text, chosen, tries] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) {
            if (tries > 0) ChooseFromPopup(text, chosen, tries - 1);
            else ADD_FAILURE() << "no popup menu opened";
            return;
        }
        for (QAction* a : menu->actions()) {
            if (a->text() != text) continue;
            // Clicking the centre of the item's rectangle makes the menu trigger it the way a real
            // mouse choice would.
            ClickAt(menu, menu->actionGeometry(a).center());
            *chosen = true;
            return;
        }
        ADD_FAILURE() << "the menu has no item " << text.toStdString();
        menu->close();
    });
}

// Each test gets a new in-memory store, fake autostart and fake tunnel. app is declared after
// store, so it is built after the store it is given.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        unsetenv("TARNWICK_UI_CAPTURE");
    }
    std::unique_ptr<MainDialog> OpenMain() {
        auto main = std::make_unique<MainDialog>(app, tunnel, store, autostart);
        // The tray is declared available before Initialise, and the tray and minimise tests depend
        // on that.
        main->set_tray_available(true);
        main->Initialise();
        main->show();
        return main;
    }
    template <class T>
    T* Ctl(MainDialog& main, int id) {
        // Returns null when the control is missing or of another type, so tests assert on it
        // before using it.
        return qobject_cast<T*>(main.control(id));
    }

    MemoryStore store;
    FakeAutoStart autostart;
    FakeTunnel tunnel;
    CTarnwickApp app{store};
};

TEST_F(Dialogs, MainWindowControlsTextsAndTabOrder) {
    auto main = OpenMain();
    EXPECT_EQ(main->windowTitle(), QStringLiteral("QuenthalVPN客户端 V1.2.4"));
    DialogUnits du(main->font());
    // 170 by 153 dialog units, converted to pixels through the window's own font. Equal minimum
    // and maximum sizes keep the window from being resized.
    EXPECT_EQ(main->size(), QSize(du.X(170), du.Y(153)));
    EXPECT_EQ(main->minimumSize(), main->maximumSize());  // fixed size
    EXPECT_TRUE(main->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(main->windowFlags() & Qt::WindowMaximizeButtonHint);

    struct Check {
        int id;
        const char* text;
    } checks[] = {{IDC_REMEMBER, "记住密码"}, {IDC_AUTOCONNECT, "自动连接"}, {IDC_AUTOSTART, "开机启动"},
                  {IDC_DEFAULT_ROUTE, "默认路由"}};
    for (const Check& c : checks) {
        auto* box = Ctl<QCheckBox>(*main, c.id);
        ASSERT_NE(box, nullptr) << c.id;
        EXPECT_EQ(ss(box->text()), c.text);
        // The default-route box exists but stays hidden. It is reached through the menus instead.
        EXPECT_EQ(box->isVisible(), c.id != IDC_DEFAULT_ROUTE);
    }
    for (int id : {IDC_SERIAL, IDC_ACCOUNT, IDC_PASSWORD, IDC_STATUS}) {
        ASSERT_NE(Ctl<QLineEdit>(*main, id), nullptr) << id;
        EXPECT_TRUE(Ctl<QLineEdit>(*main, id)->text().isEmpty());
    }
    EXPECT_EQ(Ctl<QLineEdit>(*main, IDC_PASSWORD)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Ctl<QLineEdit>(*main, IDC_SERIAL)->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(Ctl<QLineEdit>(*main, IDC_STATUS)->isEnabled());
    EXPECT_TRUE(Ctl<QLineEdit>(*main, IDC_STATUS)->alignment() & Qt::AlignHCenter);
    auto* connect = Ctl<QPushButton>(*main, IDC_CONNECT);
    EXPECT_EQ(ss(connect->text()), "连接");
    EXPECT_TRUE(connect->isDefault());
    EXPECT_EQ(ss(Ctl<QPushButton>(*main, IDC_MANAGE)->text()), "...");
    auto* chooser = Ctl<QComboBox>(*main, IDC_CHOOSER);
    EXPECT_FALSE(chooser->isEditable());
    EXPECT_FALSE(chooser->isEnabled());  // no saved gateway yet

    std::vector<std::string> labels;
    for (QLabel* l : main->findChildren<QLabel*>()) labels.push_back(ss(l->text()));
    // findChildren returns the labels in creation order, so the list also fixes the order in which
    // they were built.
    EXPECT_EQ(labels, (std::vector<std::string>{"网关序列号：", "客户端帐号：", "客户端密码：", "选择网关："}));
    // Dialog-unit rectangle given as x, y, width and height.
    EXPECT_EQ(main->control(IDC_SERIAL)->geometry(), du.Rect(53, 26, 90, 12));

    // Tab order as the table lists it; the hidden and disabled controls are in the chain.
    const int order[] = {IDC_REMEMBER, IDC_SERIAL,    IDC_ACCOUNT,       IDC_PASSWORD, IDC_STATUS, IDC_CONNECT,
                         IDC_AUTOCONNECT, IDC_AUTOSTART, IDC_DEFAULT_ROUTE, IDC_MANAGE, IDC_CHOOSER};
    // For each neighbouring pair, walks the focus chain from the earlier control, skipping widgets
    // that take no focus. The loop stops on the expected control even when it takes no focus
    // itself, as the hidden and disabled ones do.
    for (size_t i = 1; i < std::size(order); ++i) {
        QWidget* next = main->control(order[i - 1])->nextInFocusChain();
        while (next != nullptr && next->focusPolicy() == Qt::NoFocus && next != main->control(order[i])) {
            next = next->nextInFocusChain();  // labels and inner widgets take no focus
        }
        EXPECT_EQ(next, main->control(order[i])) << order[i - 1];
    }
    EXPECT_EQ(main->focusWidget(), main->control(IDC_REMEMBER));
    EXPECT_EQ(main->tray_tip(), kTipIdle);
    // Opening the window starts the tunnel service first, so the earliest recorded call begins
    // with "start ".
    EXPECT_EQ(tunnel.calls.front().rfind("start ", 0), 0u);
    // Closing with done(0) stops the service and removes the tray icon.
    main->done(0);
    EXPECT_EQ(tunnel.calls.back(), "stop");
    EXPECT_FALSE(main->tray_shown());
}

TEST_F(Dialogs, TypingLimitsCountCodePageBytes) {
    auto main = OpenMain();
    struct Case {
        int id;
        QString typed;
        QString kept;
    } cases[] = {
        // What the login carries: 35, 31 and 31 bytes of the gateway's code page.
        {IDC_SERIAL, QString(40, QChar('a')), QString(35, QChar('a'))},
        {IDC_SERIAL, QString(20, QChar(0x7F51)), QString(17, QChar(0x7F51))},  // 网: two bytes each
        {IDC_ACCOUNT, QString(40, QChar('b')), QString(31, QChar('b'))},
        {IDC_PASSWORD, QStringLiteral("a") + QString(20, QChar(0x5BC6)), QStringLiteral("a") + QString(15, QChar(0x5BC6))},
    };
    // The limits count code-page bytes, not characters. 网 takes two bytes, so 17 of them use 34 of
    // the 35 bytes and an 18th would need 36. For the password, "a" takes 1 byte and 15 × 2 takes
    // 30, for 31 in all; a 16th character would make 33.
    for (const Case& c : cases) {
        auto* edit = Ctl<QLineEdit>(*main, c.id);
        edit->clear();
        edit->setFocus();
        TypeText(edit, c.typed);
        EXPECT_EQ(edit->text(), c.kept) << c.id;
    }
    // Texts set by the program are not cut; the user can still shorten them, not lengthen them.
    auto* serial = Ctl<QLineEdit>(*main, IDC_SERIAL);
    // Fifty characters set by the program are kept whole, although that is past the serial's
    // 35-byte limit.
    main->SetText(IDC_SERIAL, std::string(50, 's'));
    EXPECT_EQ(serial->text().size(), 50);
    // Moves the cursor to the end without selecting, so the typed x would append rather than
    // replace a selection.
    serial->end(false);
    TypeText(serial, QStringLiteral("x"));
    EXPECT_EQ(serial->text().size(), 50);
    PressKey(serial, Qt::Key_Backspace);
    EXPECT_EQ(serial->text().size(), 49);
    main->done(0);
}

TEST_F(Dialogs, ConnectFlowThroughTheWindow) {
    auto main = OpenMain();
    // Empty fields: the message box is captioned with the program's name, warning icon.
    BoxSeen box;
    // Scheduled before the click, because the click opens a modal box and returns only after the
    // box is answered.
    AnswerBox(&box);
    Ctl<QPushButton>(*main, IDC_CONNECT)->click();
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, "请输入网关序列号!");
    EXPECT_EQ(box.caption, program_caption());
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    // The serial is checked first. Nothing reaches the tunnel beyond the start made when the
    // window opened.
    EXPECT_EQ(tunnel.calls.size(), 1u);  // only the start

    Ctl<QLineEdit>(*main, IDC_SERIAL)->setText(QStringLiteral("GW01"));
    Ctl<QLineEdit>(*main, IDC_ACCOUNT)->setText(QStringLiteral("张三"));
    Ctl<QLineEdit>(*main, IDC_PASSWORD)->setText(QStringLiteral("secret"));
    // The fake tunnel will report state 0, which the window shows as connecting.
    tunnel.states = {0};
    PressKey(main.get(), Qt::Key_Return);  // Enter presses the default button
    EXPECT_EQ(tunnel.calls.back(), "connect GW01/张三/secret");
    EXPECT_EQ(ss(Ctl<QPushButton>(*main, IDC_CONNECT)->text()), "断开连接");
    EXPECT_EQ(ss(Ctl<QLineEdit>(*main, IDC_STATUS)->text()), "正在连接");
    EXPECT_FALSE(main->control(IDC_CHOOSER)->isEnabled());

    tunnel.states = {1};
    // WaitFor polls until the window's logic has shown state 1. The status line then carries the
    // address and gateway reported by the fake tunnel.
    ASSERT_TRUE(WaitFor([&] { return main->logic().last_shown() == 1; }));
    EXPECT_EQ(ss(Ctl<QLineEdit>(*main, IDC_STATUS)->text()), "连接成功! IP:10.8.0.6 网关:192.168.1.1");
    EXPECT_EQ(main->tray_tip(), "QuenthalVPN客户端\nIP:10.8.0.6\n网关:192.168.1.1\n掩码:255.255.255.0\n");

    tunnel.states = {-10};
    // On state -10, the lost-connection text is shown and connect mode ends.
    ASSERT_TRUE(WaitFor([&] { return !main->logic().connect_mode(); }));
    EXPECT_EQ(ss(Ctl<QLineEdit>(*main, IDC_STATUS)->text()), "连接中断，稍候重连!");
    // The window left connect mode on -10 even though it showed the lost text first.
    EXPECT_EQ(ss(Ctl<QPushButton>(*main, IDC_CONNECT)->text()), "连接");
    main->done(0);
}

TEST_F(Dialogs, CloseAsksEscapeDoesNotAndMinimiseHidesOnlyWithATray) {
    auto main = OpenMain();
    BoxSeen box;
    // Answering Cancel to the exit question keeps the window open and the tunnel running.
    AnswerBox(&box, QMessageBox::Cancel);
    main->close();
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, "是否退出客户端程序？");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(main->isVisible());
    EXPECT_NE(tunnel.calls.back(), "stop");

    main->showMinimized();
    // With a tray, minimising hides the window. The hide can come on a later event, hence the
    // wait.
    EXPECT_TRUE(WaitFor([&] { return !main->isVisible(); }));
    // A double click on the tray brings the window back as a normal window, not a minimised one.
    main->logic().OnTrayNotify(TrayEvent::DoubleClick);
    EXPECT_TRUE(main->isVisible());
    EXPECT_FALSE(main->isMinimized());
    main->set_tray_available(false);
    main->showMinimized();
    // Lets any deferred hide take effect before the window's visibility is checked.
    QApplication::processEvents();
    EXPECT_TRUE(main->isVisible());  // minimised normally: there is no tray to come back from
    main->showNormal();

    bool finished = false;
    QObject::connect(main.get(), &QDialog::finished, [&] { finished = true; });
    // Escape ends the window without the exit question and stops the service.
    PressKey(main.get(), Qt::Key_Escape);
    EXPECT_TRUE(finished);
    EXPECT_EQ(tunnel.calls.back(), "stop");
    EXPECT_FALSE(main->tray_shown());

    auto second = OpenMain();
    BoxSeen ok_box;
    // Answering Ok to the exit question on a second window closes it.
    AnswerBox(&ok_box, QMessageBox::Ok);
    second->close();
    EXPECT_TRUE(ok_box.seen);
    EXPECT_FALSE(second->isVisible());
}

TEST_F(Dialogs, TrayActivationTableOnTheQtWindow) {
    struct Case {
        QSystemTrayIcon::ActivationReason reason;
        bool restores;
    } cases[] = {
        {QSystemTrayIcon::Trigger, true},  // a single click: all a StatusNotifierItem tray reports
        {QSystemTrayIcon::DoubleClick, true},
        {QSystemTrayIcon::Context, false},  // the tray shows the attached menu itself
        {QSystemTrayIcon::MiddleClick, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        auto main = OpenMain();
        ASSERT_NE(main->tray(), nullptr);
        // The tray's context menu is the window's own tray menu, which is why a Context click
        // leaves showing it to the tray.
        EXPECT_EQ(main->tray()->contextMenu(), main->tray_menu());
        main->showMinimized();
        ASSERT_TRUE(WaitFor([&] { return !main->isVisible(); }));
        // Emitting the signal by hand stands in for a real tray, which the offscreen platform does
        // not have.
        emit main->tray()->activated(c.reason);
        QApplication::processEvents();
        EXPECT_EQ(main->isVisible(), c.restores);
        if (c.restores) {
            EXPECT_FALSE(main->isMinimized());
        }
        main->done(0);
    }
}

TEST_F(Dialogs, TrayMenuDrivesTheWindowsHandlersAndShowsTheDetails) {
    auto main = OpenMain();
    QMenu* menu = main->tray_menu();
    ASSERT_NE(menu, nullptr);
    // Before any connection, the details item is disabled and the default-route item is unchecked.
    EXPECT_EQ(MenuTexts(menu), (std::vector<std::string>{"显示主窗口", "连接", "连接详情 (off)", "默认路由 [ ]", "-", "退出"}));
    EXPECT_EQ(main->tray_icon_state(), TrayIcon::Idle);

    Ctl<QLineEdit>(*main, IDC_SERIAL)->setText(QStringLiteral("GW01"));
    Ctl<QLineEdit>(*main, IDC_ACCOUNT)->setText(QStringLiteral("张三"));
    Ctl<QLineEdit>(*main, IDC_PASSWORD)->setText(QStringLiteral("secret"));
    tunnel.states = {0};
    // Triggering the menu item runs the same handler as the window's connect button.
    MenuAction(menu, "连接")->trigger();
    EXPECT_EQ(tunnel.calls.back(), "connect GW01/张三/secret");
    EXPECT_EQ(ss(Ctl<QPushButton>(*main, IDC_CONNECT)->text()), "断开连接");
    EXPECT_EQ(main->tray_icon_state(), TrayIcon::Connecting);
    EXPECT_EQ(MenuTexts(menu)[1], "断开连接");

    // Path 1 with a peer address and port is shown as a direct LAN path, as the details text
    // checked below spells out.
    tunnel.details.path = 1;
    // snprintf stays within the fixed array and always ends it with a NUL.
    std::snprintf(tunnel.details.peer_addr, sizeof tunnel.details.peer_addr, "192.168.0.20");
    tunnel.details.peer_port = 5000;
    tunnel.states = {1};
    ASSERT_TRUE(WaitFor([&] { return main->logic().connected(); }));
    EXPECT_EQ(main->tray_icon_state(), TrayIcon::Connected);
    main->hide();  // in the tray: the details open all the same
    MenuAction(menu, "连接详情")->trigger();
    DetailsBox* box = main->details_box();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->windowTitle(), QStringLiteral("连接详情"));
    EXPECT_NE(box->Text().find("路径：局域网直连（网关本地地址 192.168.0.20:5000）"), std::string::npos) << box->Text();
    tunnel.details.frames_received = 77;
    // The open box picks up the changed frame count without being reopened, so the check waits for
    // a later refresh.
    ASSERT_TRUE(WaitFor([&] { return box->Text().find("已接收：77 帧") != std::string::npos; })) << box->Text();

    MenuAction(menu, "默认路由")->trigger();
    // The menu item stores "1" under DEFRT and also ticks the hidden checkbox and its own menu
    // entry.
    EXPECT_EQ(store.values["DEFRT"], "1");
    EXPECT_TRUE(Ctl<QCheckBox>(*main, IDC_DEFAULT_ROUTE)->isChecked());
    EXPECT_EQ(MenuTexts(menu)[3], "默认路由 [x]");

    MenuAction(menu, "显示主窗口")->trigger();
    EXPECT_TRUE(main->isVisible());

    // Quit: no question; disconnected and stopped as after Escape.
    bool finished = false;
    QObject::connect(main.get(), &QDialog::finished, [&] { finished = true; });
    // The call list is cleared so the exact sequence after quitting, disconnect then stop, can be
    // compared.
    tunnel.calls.clear();
    MenuAction(menu, "退出")->trigger();
    EXPECT_TRUE(finished);
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"disconnect", "stop"}));
    EXPECT_FALSE(main->tray_shown());
}

TEST_F(Dialogs, WindowContextMenuHoldsDetailsDefaultRouteAndAbout) {
    auto main = OpenMain();
    bool chosen = false;
    // Scheduled before the context-menu event, because showing the menu blocks until an item is
    // chosen.
    ChooseFromPopup(QStringLiteral("默认路由"), &chosen);
    // A right-click at (20, 20) in the window, with its global point derived from that position.
    QContextMenuEvent right(QContextMenuEvent::Mouse, QPoint(20, 20), main->mapToGlobal(QPoint(20, 20)));
    QApplication::sendEvent(main.get(), &right);
    EXPECT_TRUE(chosen);
    EXPECT_EQ(store.values["DEFRT"], "1");

    bool opened = false;
    // The About box opens only after the popup item is chosen, so this is scheduled first. chosen
    // is already true from the first pick; opened is what proves the second one worked.
    WhenModal<CAboutDlg>([&](CAboutDlg* about) {
        opened = true;
        about->reject();
    });
    // The text has to match exactly, including the & that marks the mnemonic.
    ChooseFromPopup(QStringLiteral("关于(&A)..."), &chosen);
    QApplication::sendEvent(main.get(), &right);
    EXPECT_TRUE(opened);
    main->done(0);
}

TEST_F(Dialogs, AddThenManagerThenChooserThenEditFields) {
    auto main = OpenMain();
    bool added_shown = false;
    // The whole manager session runs inside this callback, because the click on the manage button
    // blocks until the manager closes.
    WhenModal<GatewayManagerDialog>([&](GatewayManagerDialog* manager) {
        EXPECT_EQ(manager->windowTitle(), QStringLiteral("网关管理"));
        QTreeWidget* list = manager->list();
        EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("名称"));
        EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("序列号"));
        EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("帐号"));
        EXPECT_EQ(list->columnWidth(0), 130);
        EXPECT_EQ(list->columnWidth(1), 150);
        EXPECT_EQ(list->columnWidth(2), 120);
        EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        // Two additions through the add dialog: the second shows first in the list.
        const char* entries[][4] = {{"上海办公室", "GW01", "alice", "pw1"}, {"北京", "GW02", "bob", "pw2"}};
        for (const auto& e : entries) {
            // e remains valid inside this callback because the add click below returns only after
            // the add dialog has closed.
            WhenModal<AddGatewayDialog>([&e](AddGatewayDialog* add) {
                EXPECT_EQ(add->windowTitle(), QStringLiteral("添加网关"));
                const int ids[] = {IDC_ADD_NAME, IDC_ADD_SERIAL, IDC_ADD_ACCOUNT, IDC_ADD_PASSWORD};
                for (int i = 0; i < 4; ++i) {
                    auto* edit = qobject_cast<QLineEdit*>(add->control(ids[i]));
                    EXPECT_TRUE(edit->text().isEmpty());  // every opening starts empty
                    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
                    edit->setText(QString::fromUtf8(e[i]));
                }
                // Control 1 is the add dialog's default button, which accepts the entry.
                qobject_cast<QPushButton*>(add->control(1))->click();
            });
            qobject_cast<QPushButton*>(manager->control(IDC_MNG_ADD))->click();
        }
        ASSERT_EQ(list->topLevelItemCount(), 2);
        // The manager lists the newest entry first, the opposite of the chooser's order.
        EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("北京"));
        EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("GW01"));
        // New rows start unmarked.
        EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);
        added_shown = true;
        manager->reject();  // Escape / close
    });
    Ctl<QPushButton>(*main, IDC_MANAGE)->click();
    ASSERT_TRUE(added_shown);

    auto* chooser = Ctl<QComboBox>(*main, IDC_CHOOSER);
    EXPECT_TRUE(chooser->isEnabled());
    ASSERT_EQ(chooser->count(), 2);
    EXPECT_EQ(chooser->itemText(0), QStringLiteral("上海办公室"));  // oldest first
    // Index -1 because the serial field is empty and so matches no saved gateway.
    EXPECT_EQ(chooser->currentIndex(), -1);                        // the serial field names none
    chooser->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, so the signal is sent by hand to run the window's
    // handler that fills the three fields.
    emit chooser->activated(1);
    EXPECT_EQ(Ctl<QLineEdit>(*main, IDC_SERIAL)->text(), QStringLiteral("GW02"));
    EXPECT_EQ(Ctl<QLineEdit>(*main, IDC_ACCOUNT)->text(), QStringLiteral("bob"));
    EXPECT_EQ(Ctl<QLineEdit>(*main, IDC_PASSWORD)->text(), QStringLiteral("pw2"));
    // The list is stored as serial|account|password|name lines in the order they were added, each
    // ending in a newline, with one NUL byte after the last line.
    EXPECT_EQ(store.values["UUIDS"], std::string("GW01|alice|pw1|上海办公室\nGW02|bob|pw2|北京\n") + '\0');
    main->done(0);
}

TEST_F(Dialogs, AddDialogKeepsItsTextsAfterAMessage) {
    // An entry named "office" already exists, so adding another with that name brings up the
    // duplicate-name message.
    app.gateways().Add("GW01", "alice", "pw", "office");
    AddGatewayDialog add(app.uid_add());
    add.show();
    // Focus is either on nothing, since an offscreen window need not become active, or on the
    // default button.
    EXPECT_EQ(QApplication::focusWidget() == nullptr || QApplication::focusWidget() == add.control(1), true);
    EXPECT_TRUE(qobject_cast<QPushButton*>(add.control(1))->isDefault());
    const int ids[] = {IDC_ADD_NAME, IDC_ADD_SERIAL, IDC_ADD_ACCOUNT, IDC_ADD_PASSWORD};
    const char* texts[] = {"office", "GW09", "x", "y"};
    for (int i = 0; i < 4; ++i) qobject_cast<QLineEdit*>(add.control(ids[i]))->setText(QString::fromUtf8(texts[i]));
    BoxSeen box;
    AnswerBox(&box);
    qobject_cast<QPushButton*>(add.control(1))->click();
    EXPECT_EQ(box.text, "名称已存在，请勿重复添加!");
    // After the message, the dialog stays open with its texts intact, so the user can fix the
    // name.
    EXPECT_TRUE(add.isVisible());
    EXPECT_EQ(qobject_cast<QLineEdit*>(add.control(IDC_ADD_SERIAL))->text(), QStringLiteral("GW09"));
    // Control 2 cancels. The dialog ends rejected and the list still holds the single entry.
    qobject_cast<QPushButton*>(add.control(2))->click();
    EXPECT_EQ(add.result(), QDialog::Rejected);
    EXPECT_EQ(app.gateways().count(), 1);
}

TEST_F(Dialogs, ManagerClicksMarkRowsAndRemoveTakesThem) {
    app.gateways().Add("GW01", "alice", "pw", "one");
    app.gateways().Add("GW02", "bob", "pw", "two");
    // The third entry has the same serial and account as the first; only the password and name
    // differ.
    app.gateways().Add("GW01", "alice", "pw2", "three");
    GatewayManagerDialog manager(app.uid_mng(), app.uid_add());
    manager.show();
    QTreeWidget* list = manager.list();
    ASSERT_EQ(list->topLevelItemCount(), 3);
    QWidget* viewport = list->viewport();
    QPoint row1 = list->visualItemRect(list->topLevelItem(1)).center();
    // A click on a row toggles its mark, so a second click clears it.
    ClickAt(viewport, row1);
    EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
    ClickAt(viewport, row1);
    EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
    ClickAt(viewport, list->visualItemRect(list->topLevelItem(0)).center());
    ClickAt(viewport, row1);
    // A click below the last row, in empty space, clears every mark at once.
    ClickAt(viewport, QPoint(5, viewport->height() - 5));  // below the rows: clears every mark
    for (int r = 0; r < 3; ++r) EXPECT_EQ(list->topLevelItem(r)->checkState(0), Qt::Unchecked);

    // Row 0 is "three", because the manager shows the newest entry first.
    ClickAt(viewport, list->visualItemRect(list->topLevelItem(0)).center());  // "three"
    qobject_cast<QPushButton*>(manager.control(IDC_MNG_REMOVE))->click();
    // Removing a marked row also removes every entry with the same serial and account.
    ASSERT_EQ(list->topLevelItemCount(), 1);  // "one" went too: same serial and account
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("two"));
    EXPECT_EQ(store.values["UUIDS"], std::string("GW02|bob|pw|two\n") + '\0');
}

TEST_F(Dialogs, AboutBoxAndItsMenuCommand) {
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于"));
    auto labels = about.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("QuenthalVPN客户端 V1.2.4"));
    DialogUnits du(about.font());
    EXPECT_EQ(about.size(), QSize(du.X(170), du.Y(62)));
    // The OK button is found by its object name "1".
    auto* ok = about.findChild<QPushButton*>(QStringLiteral("1"));
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    EXPECT_TRUE(ok->isDefault());

    auto main = OpenMain();
    bool opened = false;
    WhenModal<CAboutDlg>([&](CAboutDlg* box) {
        opened = true;
        box->findChild<QPushButton*>(QStringLiteral("1"))->click();
    });
    // The call blocks until the About box is closed by the callback, then reports the command as
    // handled.
    EXPECT_TRUE(main->logic().OnSysCommand(IDM_ABOUTBOX));
    EXPECT_TRUE(opened);
    main->done(0);
}

TEST_F(Dialogs, EndOfSessionSignalEndsTheRunFromInsideADialog) {
    // The program's run with stored auto-connect; while the gateway manager is open (a modal
    // run inside the window's), the session ends. Manager and window close without the exit
    // question, the window disconnects and stops the service, and no box waits afterwards.
    store.values = {{"UUID", "GW01"}, {"USER", "alice"}, {"PASS", "pw"}, {"SAVE", "1"}, {"AUTO", "1"}};
    tunnel.states = {0};
    // The pid in the name keeps this lock apart from those of other test processes.
    std::string lock = "/tmp/tarnwick-dialogs-test-end-" + std::to_string(getpid()) + ".lock";
    QtAppPlatform platform(tunnel, store, autostart, lock);
    EndSignals end({SIGUSR1});
    platform.set_end_signals(&end);
    bool manager_seen = false;
    WhenModal<GatewayManagerDialog>([&](GatewayManagerDialog*) {
        manager_seen = true;
        // raise delivers SIGUSR1 to this thread while the manager's modal loop is running, which
        // is the situation under test.
        raise(SIGUSR1);
    });
    // Opens the manager from the running window, once it is connecting.
    std::function<void(int)> open_manager = [&](int tries) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* main = qobject_cast<MainDialog*>(w);
            if (main != nullptr && main->isVisible() && main->logic().connect_mode()) {
                Ctl<QPushButton>(*main, IDC_MANAGE)->click();
                return;
            }
        }
        if (tries > 0) QTimer::singleShot(5, [&open_manager, tries] { open_manager(tries - 1); });
    };
    // A zero delay runs this once the run's event loop is going.
    QTimer::singleShot(0, [&] { open_manager(1000); });
    // Should the signal never arrive, the run still ends.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        ADD_FAILURE() << "the run did not end on the signal";
        // Closes every dialog still open, so a failed run still ends instead of hanging.
        end_session_dialogs(nullptr);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* main = qobject_cast<MainDialog*>(w)) main->done(0);
        }
    });
    guard.start(20000);
    // Blocks until the whole window run has ended.
    platform.RunMainWindow(app);
    guard.stop();
    EXPECT_TRUE(manager_seen);
    ASSERT_GE(tunnel.calls.size(), 2u);
    // The last two calls must be disconnect followed by stop.
    EXPECT_EQ(tunnel.calls[tunnel.calls.size() - 2], "disconnect");
    EXPECT_EQ(tunnel.calls.back(), "stop");
    EXPECT_TRUE(session_ending());
    // The session-ending state is shared by the whole process, so it is reset here to keep later
    // tests from seeing an ending session.
    set_session_ending(false);
    unlink(lock.c_str());
}

TEST_F(Dialogs, SecondInstanceOfTheSessionIsRefused) {
    std::string lock = "/tmp/tarnwick-dialogs-test-" + std::to_string(getpid()) + ".lock";
    QtAppPlatform first(tunnel, store, autostart, lock);
    QtAppPlatform second(tunnel, store, autostart, lock);
    // Two platforms in one process with the same lock path: the second is refused.
    EXPECT_TRUE(first.AcquireInstanceGuard());
    EXPECT_FALSE(second.AcquireInstanceGuard());
    // A lock that cannot be made does not keep the user from the program.
    QtAppPlatform nowhere(tunnel, store, autostart, "/nonexistent-dir/x.lock");
    // A lock that cannot be created still lets the program start.
    EXPECT_TRUE(nowhere.AcquireInstanceGuard());
    unlink(lock.c_str());
}

}  // namespace
