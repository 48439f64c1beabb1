// Binding of TunnelApi to the tunnel service. Kept in its own file so that programs and tests
// that do not use it never pull the tunnel library in.
#include <string>

#include "client/field_limits.h"
#include "client/text_codec.h"
#include "client/tunnel_api.h"
#include "tunnel/service_state.h"

// The window accepts exactly what the service keeps for the login (with the closing zero).
static_assert(kSerialBytes + 1 == sizeof TunnelServiceState::serial);
static_assert(kAccountBytes + 1 == sizeof TunnelServiceState::account);
static_assert(kPasswordBytes + 1 == sizeof TunnelServiceState::password);

namespace {

class TunnelService final : public TunnelApi {
public:
    int Start(const char* host, uint16_t port) override { return tunnel_start(host, port); }
    int Connect(const char* serial, const char* account, const char* password) override {
        // The gateway compares the login texts as bytes of the Chinese code page.
        std::string s = to_gbk(serial), a = to_gbk(account), p = to_gbk(password);
        return tunnel_connect(s.c_str(), a.c_str(), p.c_str());
    }
    void Disconnect() override { tunnel_disconnect(); }
    void SetDefaultRoute(int flag) override { tunnel_set_default_route(flag); }
    int State() override { return tunnel_state(); }
    int Info(TunnelInfo* out) override { return tunnel_info(out); }
    void Stop() override { tunnel_stop(); }
    int Details(TunnelDetails* out) override { return tunnel_details(out); }
};

}  // namespace

TunnelApi& tunnel_service() {
    static TunnelService service;
    return service;
}
