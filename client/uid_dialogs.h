// The gateway manager ("网关管理") and the add dialog ("添加网关"). Both objects belong to the
// application and are reused; each opening builds a new window, which passes its view to the
// handlers.
#pragma once

#include "client/gateway_list.h"
#include "client/views.h"

class CUidAdd {
public:
    explicit CUidAdd(GatewayList& gateways) : gateways_(gateways) {}
    // OK: checks the four fields and adds the entry. True when the dialog should close with OK;
    // otherwise it stays open with its texts after a message.
    bool OnOK(AddGatewayView& view);

private:
    GatewayList& gateways_;
};

class CUidMng {
public:
    explicit CUidMng(GatewayList& gateways) : gateways_(gateways) {}
    void OnInitDialog(GatewayManagerView& view) { Refresh(view); }
    void Refresh(GatewayManagerView& view);  // newest entry on top, rows unmarked
    void OnAdd(GatewayManagerView& view);
    void OnRemove(GatewayManagerView& view);  // removes every marked row, no question asked
    void OnListClick(GatewayManagerView& view, int row);  // row -1: the click hit no row

    // Column widths in pixels and titles of the report view.
    static constexpr int kColumnWidths[3] = {130, 150, 120};

private:
    GatewayList& gateways_;
};
