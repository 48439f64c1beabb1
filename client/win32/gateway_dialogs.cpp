/*
 * Runs the gateway manager, the add dialog and the About box as modal Win32 dialogs. Each is bound
 * to its C++ object through Bind, which also keeps the dialog's window on the shared stack of open
 * dialogs while that window exists. The manager builds its three list columns and then lets
 * CUidMng fill and change the rows through the GatewayManagerView calls defined here. RunAddDialog
 * runs the add dialog above the manager on the same stack, and the add dialog closes with OK only
 * when CUidAdd accepts the fields.
 */
#include "client/win32/gateway_dialogs.h"

#include <commctrl.h>


#include "client/win32/resource.h"
#include "client/win32/win32_common.h"
#include "client/windows/wide_text_win32.h"

namespace {

// Titles in column order; the width of each column comes from CUidMng::kColumnWidths at the same
// index.
const wchar_t* const kColumnTitles[3] = {L"名称", L"序列号", L"帐号"};

}  // namespace

void Win32AboutBox::Run(HWND owner) {
    DialogBoxParamW(win32_instance(), MAKEINTRESOURCEW(IDD_ABOUTBOX), owner, Proc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Win32AboutBox::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Called for every message even though the result is unused: it puts the box on the dialog
    // stack at WM_INITDIALOG and takes it off at WM_DESTROY, so the main window can close it when
    // it ends.
    Bind<Win32AboutBox>(hwnd, msg, lp);
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        EndDialog(hwnd, LOWORD(wp));
        return TRUE;
    }
    return FALSE;
}

void Win32GatewayManager::Run(HWND owner) {
    DialogBoxParamW(win32_instance(), MAKEINTRESOURCEW(IDD_UID_MNG), owner, Proc, reinterpret_cast<LPARAM>(this));
}

HWND Win32GatewayManager::List() const { return GetDlgItem(hwnd_, IDC_MNG_LIST); }

INT_PTR CALLBACK Win32GatewayManager::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = Bind<Win32GatewayManager>(hwnd, msg, lp);
    switch (msg) {
        case WM_INITDIALOG: {
            HWND list = self->List();
            // The check boxes give each row the mark that RowChecked and SetRowChecked read and
            // write.
            ListView_SetExtendedListViewStyle(list, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
            for (int i = 0; i < 3; ++i) {
                LVCOLUMNW column{};
                column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
                column.fmt = LVCFMT_LEFT;
                column.cx = CUidMng::kColumnWidths[i];
                column.pszText = const_cast<wchar_t*>(kColumnTitles[i]);
                column.iSubItem = i;
                ListView_InsertColumn(list, i, &column);
            }
            // The columns exist before the logic runs, so the rows it inserts have places for
            // their serial and account.
            self->logic_.OnInitDialog(*self);
            return TRUE;
        }
        case WM_COMMAND:
            // A WM_COMMAND that arrives before WM_INITDIALOG has no bound object.
            if (self == nullptr) return FALSE;
            // Add and Remove act only on a click, while IDCANCEL is matched on the id alone, so
            // both Escape and the close command end the dialog.
            if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) == IDC_MNG_ADD) self->logic_.OnAdd(*self);
            else if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) == IDC_MNG_REMOVE) self->logic_.OnRemove(*self);
            else if (LOWORD(wp) == IDCANCEL) EndDialog(hwnd, IDCANCEL);  // the close command, Escape
            return TRUE;
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lp);
            if (self == nullptr || header->idFrom != IDC_MNG_LIST || header->code != NM_CLICK) return FALSE;
            auto* item = reinterpret_cast<NMITEMACTIVATE*>(lp);
            // A click on a row's check box has already turned it over; a click anywhere else on
            // a row turns it over here, and a click on no row takes every mark away.
            LVHITTESTINFO hit{};
            // ptAction is in the list's client coordinates, which is what the sub-item hit test
            // expects.
            hit.pt = item->ptAction;
            ListView_SubItemHitTest(self->List(), &hit);
            // iItem is -1 for a click on no row, and that click reaches OnListClick whatever the
            // hit test found. A click on row 2's text gives iItem 2 with no state-icon flag, so
            // the logic turns row 2 over.
            if (item->iItem < 0 || (hit.flags & LVHT_ONITEMSTATEICON) == 0) self->logic_.OnListClick(*self, item->iItem);
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        default: return FALSE;
    }
}

void Win32GatewayManager::DeleteAllRows() { ListView_DeleteAllItems(List()); }

void Win32GatewayManager::InsertRowAtTop(const std::string& name, const std::string& serial,
                                         const std::string& account) {
    // The wide copies stay alive until the last send, because the list reads each text from these
    // buffers during its message.
    std::wstring texts[3] = {win_wide(name), win_wide(serial), win_wide(account)};
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    // Index 0 puts each new row above the existing ones, so the last gateway inserted is shown
    // first.
    item.iItem = 0;
    item.pszText = texts[0].data();
    int row = static_cast<int>(SendMessageW(List(), LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    // LVM_INSERTITEMW returns -1 on failure, and in that case no column text or check state is
    // set.
    if (row < 0) return;
    for (int column = 1; column < 3; ++column) {
        LVITEMW sub{};
        sub.iSubItem = column;
        sub.pszText = texts[column].data();
        SendMessageW(List(), LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
    }
    // Every new row starts without a mark.
    ListView_SetCheckState(List(), row, FALSE);
}

int Win32GatewayManager::RowCount() { return ListView_GetItemCount(List()); }

bool Win32GatewayManager::RowChecked(int row) { return ListView_GetCheckState(List(), row) != 0; }

void Win32GatewayManager::SetRowChecked(int row, bool checked) { ListView_SetCheckState(List(), row, checked); }

std::string Win32GatewayManager::RowText(int row, int column) {
    // Text longer than 255 characters comes back cut to fit this buffer together with its
    // terminator.
    wchar_t buf[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buf;
    item.cchTextMax = 256;
    // The message returns the count of characters copied, not counting the terminator; a zero or
    // negative count gives an empty string.
    int n = static_cast<int>(SendMessageW(List(), LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                                          reinterpret_cast<LPARAM>(&item)));
    return win_utf8(std::wstring_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

bool Win32GatewayManager::RunAddDialog() {
    // A new view object is made for each run. It shares the stack, so the add dialog sits above
    // the manager there, and it is owned by the manager's window.
    Win32AddGateway add(add_, stack_);
    return add.Run(hwnd_);
}

bool Win32AddGateway::Run(HWND owner) {
    // IDOK comes only from the branch in Proc where CUidAdd accepted the fields. Cancel, Escape
    // and a failed DialogBoxParamW all give false.
    return DialogBoxParamW(win32_instance(), MAKEINTRESOURCEW(IDD_UID_ADD), owner, Proc,
                           reinterpret_cast<LPARAM>(this)) == IDOK;
}

INT_PTR CALLBACK Win32AddGateway::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = Bind<Win32AddGateway>(hwnd, msg, lp);
    switch (msg) {
        case WM_INITDIALOG: return TRUE;
        case WM_COMMAND:
            if (self == nullptr) return FALSE;
            if (LOWORD(wp) == IDOK) {
                // When OnOK refuses, the dialog stays open with the fields as typed; the logic can
                // report the reason through ShowMessage.
                if (self->logic_.OnOK(*self)) EndDialog(hwnd, IDOK);
            } else if (LOWORD(wp) == IDCANCEL) {
                EndDialog(hwnd, IDCANCEL);
            }
            return TRUE;
        default: return FALSE;
    }
}

std::string Win32AddGateway::GetText(int id) { return win32_dlg_text(hwnd_, id); }

void Win32AddGateway::ShowMessage(const std::string& text, MessageIcon icon) {
    win32_message_box(hwnd_, text, icon, MB_OK);
}
