// IPv6 to the outside refused on Windows, while the tunnel (which carries IPv4 only) holds the
// IPv4 default route: filters of the Windows Filtering Platform in a dynamic session, which the
// filter engine removes as soon as the session is closed or the process ends, however it ends.
// So the block needs no crash journal: it can never outlive the program.
//
// The filters sit in a sublayer of their own at the two places where Windows decides whether an
// IPv6 connection (or the first datagram of a UDP flow) may go out or come in. Each refuses
// IPv6 except to and from the host itself (loopback), link-local addresses (fe80::/10) and
// multicast (ff00::/8), which never leave the local link through a default route.
#pragma once

#include "tunnel/host/windows/win_api.h"

// The filter engine's layers and fields that the filters use (not in mingw's headers).
constexpr GUID WFP_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID WFP_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID WFP_CONDITION_IP_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID WFP_CONDITION_FLAGS = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

// Opens a dynamic session and adds the block; the session's handle, or null (nothing added,
// the failure logged).
HANDLE ipv6_block_open(WinApi& api);
// Lifts the block: closes the session, which removes its filters.
void ipv6_block_close(WinApi& api, HANDLE session);
