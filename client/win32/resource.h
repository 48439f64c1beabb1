// Resource ids of tarnwick.exe, shared by the resource script and the code. The control ids of
// the dialogs are those of client/views.h.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_TARNWICK_DIALOG 102
#define IDS_SOCKETS_INIT_FAILED 103
#define IDD_UID_MNG 135
#define IDD_UID_ADD 137
#define IDI_TARNWICK 139
#define IDI_TRAY_CONNECTING 140
#define IDI_TRAY_CONNECTED 141
#define IDD_DETAILS 150
#define IDC_DETAILS_TEXT 1001
