/*
 * Handlers behind the gateway manager and the add dialog. Both work on the application's
 * GatewayList and reach the window only through the view they are passed. The add handler checks
 * the four fields and turns the list's answer into a message. The manager handlers rebuild the
 * rows from the list after an add or a removal.
 */
#include "client/uid_dialogs.h"

bool CUidAdd::OnOK(AddGatewayView& view) {
    const struct {
        int id;
        TextField field;
        const char* label;
    } fields[] = {{IDC_ADD_NAME, TextField::Name, "名称"},
                  {IDC_ADD_SERIAL, TextField::Serial, "网关序列号"},
                  {IDC_ADD_ACCOUNT, TextField::Account, "客户端帐号"},
                  {IDC_ADD_PASSWORD, TextField::Password, "客户端密码"}};
    // Read in the same order as fields: index 0 is the name, and 1 to 3 are the serial, account
    // and password.
    std::string texts[4];
    for (int i = 0; i < 4; ++i) texts[i] = view.GetText(fields[i].id);
    // Empty fields first, in the dialog's order; then what a field cannot carry.
    for (bool empties : {true, false}) {
        for (int i = 0; i < 4; ++i) {
            FieldProblem problem = check_list_field(fields[i].field, texts[i]);
            if (problem == FieldProblem::None || (problem == FieldProblem::Empty) != empties) continue;
            view.ShowMessage(field_refusal(fields[i].label, fields[i].field, problem), MessageIcon::Warning);
            return false;
        }
    }
    // Add takes the serial, account and password before the name, hence the reordered indices.
    switch (gateways_.Add(texts[1], texts[2], texts[3], texts[0])) {
        case GatewayAddResult::Added: return true;
        case GatewayAddResult::NameExists:
            view.ShowMessage("名称已存在，请勿重复添加!", MessageIcon::Warning);
            return false;
        case GatewayAddResult::ListFull:
            view.ShowMessage("网关数量已达上限，无法添加!", MessageIcon::Warning);
            return false;
        case GatewayAddResult::Invalid: return false;  // refused above, field by field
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
        // Removal goes by the serial and account columns (1 and 2). The rows are not rebuilt until
        // the loop ends, so the row indices stay valid throughout.
        gateways_.Remove(view.RowText(row, 1), view.RowText(row, 2));
        any = true;
    }
    if (any) Refresh(view);
}

void CUidMng::OnListClick(GatewayManagerView& view, int row) {
    // A click that hits no row clears every mark. A click on a row flips its mark, and an index
    // past the last row is ignored.
    if (row < 0) {
        for (int r = 0; r < view.RowCount(); ++r) view.SetRowChecked(r, false);
        return;
    }
    if (row < view.RowCount()) view.SetRowChecked(row, !view.RowChecked(row));
}
