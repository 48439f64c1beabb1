/*
 * Builds the Chinese connection-details text from a TunnelDetails record, one line per figure,
 * joined by newlines with none after the last. Private helpers turn fixed char arrays into
 * strings, path and NAT codes into labels, and epoch seconds into local time. byte_count_text and
 * duration_text are also used on their own. Numbers go through a printf-style formatter with a
 * 256-byte buffer.
 */
#include "client/details_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts output longer than 255 bytes, so each formatted piece must stay short.
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

template <size_t N>
std::string field(const char (&text)[N]) {
    // strnlen stops at N, so an array filled to its end without a zero still yields N bytes.
    return std::string(text, strnlen(text, N));
}

std::string path_text(const TunnelDetails& d) {
    std::string endpoint = field(d.peer_addr) + ":" + std::to_string(d.peer_port);
    switch (d.path) {
        case 1: return "局域网直连（网关本地地址 " + endpoint + "）";
        case 2: return "打洞直连（网关公网地址 " + endpoint + "）";
        case 3: return "服务器提供的候选地址 " + endpoint;
        case 4: return "服务器提供的备用地址 " + endpoint;
        default: return "未知";
    }
}

std::string nat_text(int32_t nat_type) {
    switch (nat_type) {
        case 1: return "无 NAT";
        case 2: return "完全锥形";
        case 3: return "受限锥形";
        case 4: return "端口受限锥形";
        case 5: return "对称型";
        default: return format("未知(%d)", nat_type);
    }
}

std::string local_time_text(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0) return "?";
#else
    if (localtime_r(&t, &local) == nullptr) return "?";
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

}  // namespace

// Example: 1536 gives 1536/1024 = 1.5, printed as 1.5 KB followed by the exact byte count.
std::string byte_count_text(uint64_t bytes) {
    if (bytes < 1024) return format("%" PRIu64 " 字节", bytes);
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at TB: 2^50 bytes divides down to 1024.0 and prints as 1024.0 TB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return format("%.1f %s (%" PRIu64 " 字节)", value, units[unit], bytes);
}

std::string duration_text(int64_t seconds) {
    // Negative durations clamp to zero. Example: 90061 s is 1 day with 3661 left, printed as 1 天
    // 1:01:01.
    if (seconds < 0) seconds = 0;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    std::string hms = format("%d:%02d:%02d", static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                             static_cast<int>(rest % 60));
    return days > 0 ? format("%" PRId64 " 天 ", days) + hms : hms;
}

std::string details_text(const TunnelDetails& d) {
    // An RTT of zero means not yet measured; otherwise microseconds become milliseconds, so 12345
    // shows as 12.3.
    std::string rtt = d.rtt_us == 0 ? std::string("尚未测得") : format("%.1f 毫秒", d.rtt_us / 1000.0);
    std::string out;
    out += "状态：已连接\n";
    out += "路径：" + path_text(d) + "\n";
    out += "往返时间：" + rtt + "\n";
    // Each %% prints a literal percent sign after its loss figure.
    out += format("丢包率：发送 %.1f%%，接收 %.1f%%\n", d.tx_loss, d.rx_loss);
    out += format("速率：发送 %.1f KB/秒，接收 %.1f KB/秒\n", d.tx_rate, d.rx_rate);
    out += format("已发送：%" PRIu64 " 帧，", d.frames_sent) + byte_count_text(d.bytes_sent) + "\n";
    out += format("已接收：%" PRIu64 " 帧，", d.frames_received) + byte_count_text(d.bytes_received) + "\n";
    out += "NAT 类型：本机 " + nat_text(d.nat_type) + "，网关 " + nat_text(d.peer_nat_type) + "\n";
    out += "隧道地址：" + field(d.info.local_ip) + " / " + field(d.info.local_mask) + "\n";
    out += "网关局域网：" + field(d.info.gateway_lan_ip) + " / " + field(d.info.gateway_lan_mask) + "\n";
    out += format("MTU：%d\n", d.info.mtu);
    out += "连接时间：" + local_time_text(d.connected_at) + "（已连接 " + duration_text(d.connected_seconds) + "）";
    return out;
}

std::string details_text_not_connected(const std::string& status) {
    return "状态：" + (status.empty() ? std::string("未连接") : status);
}
