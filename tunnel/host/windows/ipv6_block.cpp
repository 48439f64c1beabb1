/*
 * Blocks IPv6 on Windows through a dynamic filtering-platform session, letting only loopback,
 * link-local and multicast IPv6 pass. Opening adds a sublayer under a random key. On the
 * outgoing-connect and incoming-accept IPv6 layers it then adds three permits above one catch-all
 * block. Closing the returned session removes all of it; a null session means nothing stayed in
 * place.
 */
#include "tunnel/host/windows/ipv6_block.h"

#include <cstring>

#include "base/log.h"
#include "platform/random.h"

namespace {

// Weights inside the sublayer: the exceptions above the block.
constexpr UINT8 PERMIT_WEIGHT = 15;
// Inside one sublayer the highest-weight matching filter decides, so traffic that a permit at
// weight 15 matches never reaches the block at weight 0.
constexpr UINT8 BLOCK_WEIGHT = 0;
// The sublayer's weight among the sublayers of the layer: high, so the block is seen early.
constexpr UINT16 SUBLAYER_WEIGHT = 0xFFFF;

// Not const because the display name field takes a non-const wide string.
wchar_t kName[] = L"Tarnwick: no IPv6 outside the tunnel";

struct Prefix6 {
    uint8_t first, second;  // the leading bytes of the address
    UINT8 length;
};
// fe80::/10: the first ten bits 1111111010 cover fe80 through febf.
constexpr Prefix6 kLinkLocal = {0xfe, 0x80, 10};
constexpr Prefix6 kMulticast = {0xff, 0x00, 8};

// A null condition makes the filter match all traffic of the layer; returns the API's code,
// ERROR_SUCCESS when the filter was added.
DWORD add_filter(WinApi& api, HANDLE session, const GUID& layer, const GUID& sublayer,
                 FWP_ACTION_TYPE action, UINT8 weight, FWPM_FILTER_CONDITION0* condition) {
    FWPM_FILTER0 filter{};
    filter.displayData.name = kName;
    filter.layerKey = layer;
    filter.subLayerKey = sublayer;
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = weight;
    filter.numFilterConditions = condition ? 1 : 0;
    filter.filterCondition = condition;
    filter.action.type = action;
    return api.wfp_add_filter(session, &filter);
}

// Stops at the first refused filter and returns its code; filters added before it stay in the
// session until the session is closed.
DWORD add_filters(WinApi& api, HANDLE session, const GUID& layer, const GUID& sublayer) {
    FWPM_FILTER_CONDITION0 loopback{};
    loopback.fieldKey = WFP_CONDITION_FLAGS;
    loopback.matchType = FWP_MATCH_FLAGS_ALL_SET;
    loopback.conditionValue.type = FWP_UINT32;
    loopback.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    if (DWORD r = add_filter(api, session, layer, sublayer, FWP_ACTION_PERMIT, PERMIT_WEIGHT,
                             &loopback)) {
        return r;
    }
    for (const Prefix6& p : {kLinkLocal, kMulticast}) {
        // Only the first two bytes are set; the rest stay zero, so the prefix length alone selects
        // the range.
        FWP_V6_ADDR_AND_MASK range{};
        range.addr[0] = p.first;
        range.addr[1] = p.second;
        range.prefixLength = p.length;
        FWPM_FILTER_CONDITION0 remote{};
        remote.fieldKey = WFP_CONDITION_IP_REMOTE_ADDRESS;
        remote.matchType = FWP_MATCH_EQUAL;
        remote.conditionValue.type = FWP_V6_ADDR_MASK;
        remote.conditionValue.v6AddrMask = &range;
        if (DWORD r = add_filter(api, session, layer, sublayer, FWP_ACTION_PERMIT, PERMIT_WEIGHT,
                                 &remote)) {
            return r;
        }
    }
    return add_filter(api, session, layer, sublayer, FWP_ACTION_BLOCK, BLOCK_WEIGHT, nullptr);
}

}  // namespace

HANDLE ipv6_block_open(WinApi& api) {
    HANDLE session = nullptr;
    DWORD r = api.wfp_open_dynamic(&session);
    if (r != ERROR_SUCCESS || !session) {
        log_write(LogLevel::error, "IPv6 to the outside cannot be blocked: the filter engine "
                                   "does not open (error %lu)",
                  static_cast<unsigned long>(r));
        return nullptr;
    }
    // A sublayer of this session's own: a fresh key, so no other program's sublayer is met.
    FWPM_SUBLAYER0 sublayer{};
    os_random_fill(reinterpret_cast<uint8_t*>(&sublayer.subLayerKey), sizeof sublayer.subLayerKey);
    sublayer.displayData.name = kName;
    sublayer.weight = SUBLAYER_WEIGHT;
    r = api.wfp_add_sublayer(session, &sublayer);
    // A failed step leaves r nonzero, so the remaining layers are skipped and the error reaches
    // the check below.
    for (const GUID* layer : {&WFP_LAYER_ALE_AUTH_CONNECT_V6, &WFP_LAYER_ALE_AUTH_RECV_ACCEPT_V6}) {
        if (r == ERROR_SUCCESS) r = add_filters(api, session, *layer, sublayer.subLayerKey);
    }
    if (r != ERROR_SUCCESS) {
        log_write(LogLevel::error, "IPv6 to the outside cannot be blocked: a filter was refused "
                                   "(error %lu)",
                  static_cast<unsigned long>(r));
        api.wfp_close(session);  // takes whatever was added with it
        return nullptr;
    }
    return session;
}

void ipv6_block_close(WinApi& api, HANDLE session) {
    if (session) api.wfp_close(session);
}
