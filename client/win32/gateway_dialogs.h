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

// A dialog object that keeps its window on the stack of open dialogs while the window exists.
class Win32StackedDialog {
public:
    HWND hwnd() const { return hwnd_; }

protected:
    explicit Win32StackedDialog(Win32DialogStack& stack) : stack_(stack) {}
    // The dialog object for a message of its window: from WM_INITDIALOG's parameter (the window
    // then goes on the stack), afterwards from the window; at WM_DESTROY it leaves the stack.
    // nullptr before WM_INITDIALOG.
    template <class T>
    static T* Bind(HWND hwnd, UINT msg, LPARAM lp) {
        if (msg == WM_INITDIALOG) {
            SetWindowLongPtrW(hwnd, DWLP_USER, lp);
            auto* self = reinterpret_cast<T*>(lp);
            self->hwnd_ = hwnd;
            self->stack_.push_back(hwnd);
            return self;
        }
        auto* self = reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, DWLP_USER));
        if (self != nullptr && msg == WM_DESTROY) {
            std::erase(self->stack_, hwnd);
            self->hwnd_ = nullptr;
        }
        return self;
    }

    Win32DialogStack& stack_;
    HWND hwnd_ = nullptr;
};

class Win32GatewayManager final : public GatewayManagerView, public Win32StackedDialog {
public:
    Win32GatewayManager(CUidMng& logic, CUidAdd& add, Win32DialogStack& stack)
        : Win32StackedDialog(stack), logic_(logic), add_(add) {}
    // Modal above `owner`.
    void Run(HWND owner);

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
    friend class Win32StackedDialog;

    CUidMng& logic_;
    CUidAdd& add_;
};

class Win32AddGateway final : public AddGatewayView, public Win32StackedDialog {
public:
    Win32AddGateway(CUidAdd& logic, Win32DialogStack& stack) : Win32StackedDialog(stack), logic_(logic) {}
    // Modal above `owner`; true when it ended with OK.
    bool Run(HWND owner);

    std::string GetText(int id) override;
    void ShowMessage(const std::string& text, MessageIcon icon) override;

private:
    static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    friend class Win32StackedDialog;

    CUidAdd& logic_;
};

// The About box, modal above `owner`.
class Win32AboutBox final : public Win32StackedDialog {
public:
    explicit Win32AboutBox(Win32DialogStack& stack) : Win32StackedDialog(stack) {}
    void Run(HWND owner);

private:
    static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
};
