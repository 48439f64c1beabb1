// The gateway manager "网关管理" (template 135), the add dialog "添加网关" (template 137) and the
// About box (template 100) as Win32 dialogs. Their decisions are CUidMng's and CUidAdd's.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "client/uid_dialogs.h"
#include "client/views.h"

// Dialogs open above the main window, innermost last, so that the window can close them first
// when it has to end.
using Win32DialogStack = std::vector<HWND>;

class Win32GatewayManager final : public GatewayManagerView {
public:
    Win32GatewayManager(CUidMng& logic, CUidAdd& add, Win32DialogStack& stack) : logic_(logic), add_(add), stack_(stack) {}
    // Modal above `owner`.
    void Run(HWND owner);
    HWND hwnd() const { return hwnd_; }

    void DeleteAllRows() override;
    void InsertRowAtTop(const std::string& name, const std::string& serial, const std::string& account) override;
    int RowCount() override;
    bool RowChecked(int row) override;
    void SetRowChecked(int row, bool checked) override;
    std::string RowText(int row, int column) override;
    bool RunAddDialog() override;

private:
    static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    HWND List() const;

    CUidMng& logic_;
    CUidAdd& add_;
    Win32DialogStack& stack_;
    HWND hwnd_ = nullptr;
};

class Win32AddGateway final : public AddGatewayView {
public:
    Win32AddGateway(CUidAdd& logic, Win32DialogStack& stack) : logic_(logic), stack_(stack) {}
    // Modal above `owner`; true when it ended with OK.
    bool Run(HWND owner);

    std::string GetText(int id) override;
    void ShowMessage(const std::string& text, MessageIcon icon) override;

private:
    static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    CUidAdd& logic_;
    Win32DialogStack& stack_;
    HWND hwnd_ = nullptr;
};

// The About box, modal above `owner`.
void win32_run_about_box(HWND owner, Win32DialogStack& stack);
