/*
 * Maps tunnel state codes and service error codes to the Chinese texts the client shows.
 * status_texts picks the connected, connecting, connection-lost or plain-code texts in that order
 * and builds the tray tip from the same line; state_text supplies the code texts, with a default
 * that appends the number for codes it does not know.
 */
#include "client/status_text.h"

#include <cstring>

#include "control/message.h"

namespace {

// Texts from the service are fixed 16-byte fields; never read past them.
std::string field(const char (&text)[16]) { return std::string(text, strnlen(text, sizeof text)); }

}  // namespace

std::string state_text(int code) {
    switch (code) {
        case TUNNEL_GATEWAY_OFFLINE: return "网关不在线！稍候重连！";
        case TUNNEL_SESSION_TIMEOUT: return "连接超时";
        case TUNNEL_GATEWAY_CLOSED: return "对方关闭连接";
        case TUNNEL_SERVER_SILENT: return "服务器无响应";
        case TUNNEL_GATEWAY_SILENT: return "网关无回应";
        case TUNNEL_GATEWAY_FULL: return "网关连接数已满！稍候重连！";
        case TUNNEL_AUTH_FAILED: return "认证失败！帐号或密码错误！";
        case TUNNEL_ACCOUNT_IN_USE: return "同一帐号不允许重复登录！";
        case TUNNEL_CONFIG_REFUSED: return "网关下发的配置无效，已拒绝！稍候重连！";
        case TUNNEL_HOST_CONFIG_FAILED: return "本机网络配置失败！稍候重连！";
        case TUNNEL_SERVICE_UNREACHABLE: return "VPN服务未运行!";
        case TUNNEL_SERVICE_REFUSED: return "无权使用VPN服务!";
        case TUNNEL_SERVICE_BUSY: return "VPN服务忙，请稍后再试!";
        case TUNNEL_SERVICE_MISMATCH: return "VPN服务与本程序版本不符!";
        // An unlisted code shows its number, e.g. -7 gives "连接失败! ret:-7".
        default: return "连接失败! ret:" + std::to_string(code);
    }
}

StatusTexts status_texts(int state, int last_shown, const TunnelInfo* info) {
    // A positive state without an info record falls through to the later rules.
    if (state > 0 && info != nullptr) {
        std::string ip = field(info->local_ip);
        std::string gateway = field(info->gateway_lan_ip);
        std::string mask = field(info->gateway_lan_mask);
        return {"连接成功! IP:" + ip + " 网关:" + gateway,
                "QuenthalVPN客户端\nIP:" + ip + "\n网关:" + gateway + "\n掩码:" + mask + "\n", true};
    }
    if (state == TUNNEL_CONNECTING) {
        return {"正在连接……", "QuenthalVPN客户端\n正在连接……\n", false};
    }
    // Checked after connecting, so a new attempt right after a loss shows the connecting text; any
    // other state following a connected one shows the lost text instead of the code's own.
    if (last_shown == TUNNEL_CONNECTED) {
        return {"连接中断，稍候重连!", "QuenthalVPN客户端\n连接中断，稍候重连!\n", false};
    }
    std::string text = state_text(state);
    return {text, "QuenthalVPN客户端\n" + text + "\n", false};
}

// Codes not listed give an empty string.
std::string service_problem_message(int code) {
    switch (code) {
        case TUNNEL_SERVICE_UNREACHABLE:
            return "无法连接VPN服务(tarnwickd)! 请先启动服务: sudo systemctl start tarnwickd";
        case TUNNEL_SERVICE_REFUSED:
            return "无权使用VPN服务! 请将本用户加入tarnwick组(sudo adduser 用户名 tarnwick)，然后重新登录";
        case TUNNEL_SERVICE_BUSY: return "VPN服务忙，请稍后再试!";
        case TUNNEL_SERVICE_MISMATCH: return "VPN服务与本程序版本不符! 请重新安装Tarnwick";
        case CONTROL_OTHER_USER: return "本机的VPN连接正由其他用户使用，请待其断开后再连接!";
        case CONTROL_BAD_FIELD: return "VPN服务不接受所填的网关序列号、帐号或密码!";
        default: return {};
    }
}
