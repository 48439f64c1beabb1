// The main window "QuenthalVPN客户端 V1.2.4" as a Win32 dialog (template 102) with its tray
// icon. Everything it decides is in CTarnwickDlg; this class carries the window's messages to
// it and carries out its calls on the controls.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "client/tarnwick_app.h"
#include "client/tarnwick_dlg.h"
#include "client/win32/win32_common.h"

// The tray icon's callback message.
inline constexpr UINT WM_TRAY_NOTIFY = WM_USER + 1;
inline constexpr UINT kTrayIconId = 139;

class Win32MainWindow final : public MainView {
public:
    Win32MainWindow(CTarnwickApp& app, TunnelApi& tunnel, SettingsStore& store, AutoStartEntry& autostart);
    ~Win32MainWindow() override;
    Win32MainWindow(const Win32MainWindow&) = delete;
    Win32MainWindow& operator=(const Win32MainWindow&) = delete;

    // The modal run: returns once the window has been destroyed.
    void Run();
    // Makes the window without a modal run of its own (tests and the screenshot tool drive its
    // messages themselves); Destroy ends it as the end of the run does.
    HWND Create();
    void Destroy();

    HWND hwnd() const { return hwnd_; }
    CTarnwickDlg& logic() { return logic_; }
    const std::wstring& tray_tip() const { return tray_tip_; }
    bool tray_shown() const { return tray_added_; }
    TrayIcon tray_icon_state() const { return tray_icon_; }
    HWND details_box() const { return details_; }
    // The dialog open above the main window (gateway manager, add dialog, About box), if any.
    HWND open_dialog() const { return dialogs_.empty() ? nullptr : dialogs_.back(); }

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
    void TraySetIcon(TrayIcon icon) override;
    void TraySetMenu(const std::vector<MenuItem>& items) override;
    int TrayPopupMenu() override;
    bool TrayAvailable() override;
    void HideWindow() override;
    void ShowNormalForeground() override;
    void ChooserReset() override;
    int ChooserAdd(const std::string& text) override;
    void ChooserSelect(int index) override;
    std::string ChooserSelectedText() override;
    void RunGatewayManager() override;
    void RunAboutBox() override;
    int PopupMenu(const std::vector<MenuItem>& items) override;
    void EndDialog() override;
    void OpenDetailsBox(const std::string& text) override;
    bool DetailsBoxOpen() override;
    void SetDetailsText(const std::string& text) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static INT_PTR CALLBACK DetailsProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    INT_PTR Handle(UINT msg, WPARAM wp, LPARAM lp);
    void OnInitDialog();
    void OnCommand(int id, int code);
    void Paint();
    void SetTrayTip(const std::string& tip);
    bool TrayCall(DWORD message);
    // Closes whatever dialog is open above the window, the innermost first.
    void CloseOpenDialogs();

    CTarnwickApp& app_;
    CTarnwickDlg logic_;
    HWND hwnd_ = nullptr;
    bool modeless_ = false;
    HICON icon_big_ = nullptr;
    HICON icon_small_ = nullptr;
    HICON tray_icons_[3] = {};
    ByteLimitedEdits edits_;
    NOTIFYICONDATAW tray_{};
    std::wstring tray_tip_;
    bool tray_added_ = false;
    TrayIcon tray_icon_ = TrayIcon::Idle;
    std::vector<MenuItem> tray_menu_;
    UINT taskbar_created_ = 0;
    HWND details_ = nullptr;
    std::vector<HWND> dialogs_;
    POINT menu_at_{};
    bool ending_ = false;
};
