// The main window "QuenthalVPN客户端 V1.2.4" as a Qt dialog. Everything it decides is in
// CTarnwickDlg; this class lays out the controls and carries events to it.
#pragma once

#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QTimer>

#include "client/tarnwick_app.h"
#include "client/tarnwick_dlg.h"
#include "client/qt/details_box.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;

class MainDialog : public QDialog, public MainView {
    Q_OBJECT

public:
    MainDialog(CTarnwickApp& app, TunnelApi& tunnel, SettingsStore& store, AutoStartEntry& autostart,
               QWidget* parent = nullptr);
    ~MainDialog() override;

    // Runs the window's initialisation sequence (settings, tray, chooser, tunnel start,
    // auto-connect); call once before showing the window.
    void Initialise();

    CTarnwickDlg& logic() { return logic_; }
    QWidget* control(int id) const { return controls_.value(id); }
    const std::string& tray_tip() const { return tray_tip_; }
    bool tray_shown() const { return tray_shown_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* tray_menu() const { return tray_menu_; }
    TrayIcon tray_icon_state() const { return tray_icon_; }
    DetailsBox* details_box() const { return details_; }
    // Lets tests decide whether the desktop has a tray.
    void set_tray_available(bool available) { tray_override_ = available ? 1 : 0; }
    // Ends the modal run as if the window had been destroyed.
    void done(int result) override;
    bool finished() const { return finished_; }
    // The log-on session ends: close whatever box or dialog is open, then the window itself,
    // without the exit question (as Escape does); no message box waits from now on.
    void EndSession();

    // MainView
    std::string GetText(int id) override;
    void SetText(int id, const std::string& text) override;
    bool IsChecked(int id) override;
    void SetCheck(int id, bool checked) override;
    void EnableControl(int id, bool enabled) override;
    void ShowMessage(const std::string& text, MessageIcon icon) override;
    bool AskOkCancel(const std::string& text) override;
    void SetTimer(int id, int period_ms) override;
    void KillTimer(int id) override;
    void TrayAdd(const std::string& tip) override;
    void TrayModify(const std::string& tip) override;
    void TrayDelete() override;
    bool TrayAvailable() override;
    void HideWindow() override;
    void ShowNormalForeground() override;
    void ChooserReset() override;
    int ChooserAdd(const std::string& text) override;
    void ChooserSelect(int index) override;
    std::string ChooserSelectedText() override;
    void RunGatewayManager() override;
    void RunAboutBox() override;
    void TraySetIcon(TrayIcon icon) override;
    void TraySetMenu(const std::vector<MenuItem>& items) override;
    int TrayPopupMenu() override;
    int PopupMenu(const std::vector<MenuItem>& items) override;
    void EndDialog() override;
    void OpenDetailsBox(const std::string& text) override;
    bool DetailsBoxOpen() override;
    void SetDetailsText(const std::string& text) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void BuildControls();
    void CaptureIfAsked();

    CTarnwickApp& app_;
    CTarnwickDlg logic_;
    QMap<int, QWidget*> controls_;
    QComboBox* chooser_ = nullptr;
    int chooser_selected_ = -1;
    QTimer poll_timer_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_ = nullptr;
    TrayIcon tray_icon_ = TrayIcon::Idle;
    QPointer<DetailsBox> details_;
    QPoint menu_pos_;  // where the last context menu was asked for
    bool menu_pos_set_ = false;
    std::string tray_tip_;
    bool tray_shown_ = false;
    int tray_override_ = -1;
    bool finished_ = false;
};
