#include "client/uid_dialogs.h"

bool CUidAdd::OnOK(AddGatewayView& view) {
    std::string name = view.GetText(IDC_ADD_NAME);
    std::string serial = view.GetText(IDC_ADD_SERIAL);
    std::string account = view.GetText(IDC_ADD_ACCOUNT);
    std::string password = view.GetText(IDC_ADD_PASSWORD);
    const char* missing = name.empty()       ? "请输入名称!"
                          : serial.empty()   ? "请输入网关序列号!"
                          : account.empty()  ? "请输入客户端帐号!"
                          : password.empty() ? "请输入客户端密码!"
                                             : nullptr;
    if (missing != nullptr) {
        view.ShowMessage(missing, MessageIcon::Warning);
        return false;
    }
    switch (gateways_.Add(serial, account, password, name)) {
        case GatewayAddResult::Added: return true;
        case GatewayAddResult::NameExists:
            view.ShowMessage("名称已存在，请勿重复添加!", MessageIcon::Warning);
            return false;
        case GatewayAddResult::ListFull:
            view.ShowMessage("网关数量已达上限，无法添加!", MessageIcon::Warning);
            return false;
    }
    return false;
}

void CUidMng::Refresh(GatewayManagerView& view) {
    view.DeleteAllRows();
    for (const GatewayEntry& e : gateways_.entries()) {
        if (e.deleted == 0) view.InsertRowAtTop(e.name, e.serial, e.account);
    }
}

void CUidMng::OnAdd(GatewayManagerView& view) {
    if (view.RunAddDialog()) Refresh(view);
}

void CUidMng::OnRemove(GatewayManagerView& view) {
    bool any = false;
    for (int row = 0; row < view.RowCount(); ++row) {
        if (!view.RowChecked(row)) continue;
        gateways_.Remove(view.RowText(row, 1), view.RowText(row, 2));
        any = true;
    }
    if (any) Refresh(view);
}

void CUidMng::OnListClick(GatewayManagerView& view, int row) {
    if (row < 0) {
        for (int r = 0; r < view.RowCount(); ++r) view.SetRowChecked(r, false);
        return;
    }
    if (row < view.RowCount()) view.SetRowChecked(row, !view.RowChecked(row));
}
