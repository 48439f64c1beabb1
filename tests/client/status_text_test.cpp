/*
 * Checks the pure rules that turn a tunnel state code and the last shown code into the status
 * line, the tray tip and the connected flag. status_texts takes the current code, the last shown
 * code and an optional connection record. The tests fix which rule wins when several could apply,
 * show that record fields without a terminator are read only to their size, and check that every
 * tip fits the tray's limit once encoded. The last test checks that only one code ends connect
 * mode.
 */
#include "client/status_text.h"
#include "client/text_codec.h"

#include <gtest/gtest.h>

#include "client_fakes.h"

namespace {

TEST(StatusText, EveryCodeHasItsTextAndTip) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-1, "网关不在线！稍候重连！"},
        {-3, "连接超时"},
        {-4, "对方关闭连接"},
        {-6, "服务器无响应"},
        {-8, "网关无回应"},
        {-9, "网关连接数已满！稍候重连！"},
        {-10, "认证失败！帐号或密码错误！"},
        {-11, "同一帐号不允许重复登录！"},
        {-12, "网关下发的配置无效，已拒绝！稍候重连！"},
        {-13, "本机网络配置失败！稍候重连！"},
        {-2, "连接失败! ret:-2"},
        {-5, "连接失败! ret:-5"},
        {-7, "连接失败! ret:-7"},
        {-998, "连接失败! ret:-998"},
        {-999, "连接失败! ret:-999"},
        {7, "连接失败! ret:7"},  // positive but without a record
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A last code of 0 and no record leave no connecting or lost rule to apply, so each code's
        // own text must show, and state_text must give the same words.
        StatusTexts t = status_texts(c.code, 0, nullptr);
        EXPECT_EQ(t.status, c.text);
        EXPECT_EQ(t.tip, std::string("QuenthalVPN客户端\n") + c.text + "\n");
        EXPECT_FALSE(t.connected);
        EXPECT_EQ(state_text(c.code), c.text);
    }
}

TEST(StatusText, ConnectedConnectingAndLostTakePrecedenceInOrder) {
    TunnelInfo info = FakeTunnel::MakeInfo("10.8.0.6", "192.168.1.1", "255.255.255.0");

    StatusTexts up = status_texts(1, 0, &info);
    EXPECT_EQ(up.status, "连接成功! IP:10.8.0.6 网关:192.168.1.1");
    EXPECT_EQ(up.tip, "QuenthalVPN客户端\nIP:10.8.0.6\n网关:192.168.1.1\n掩码:255.255.255.0\n");
    EXPECT_TRUE(up.connected);

    // Back to 0 after a failure: connecting again, with the ellipsis.
    StatusTexts again = status_texts(0, -3, nullptr);
    EXPECT_EQ(again.status, "正在连接……");
    EXPECT_EQ(again.tip, "QuenthalVPN客户端\n正在连接……\n");
    // 1 -> 0 is "connecting again", not "lost": the connecting rule comes first.
    EXPECT_EQ(status_texts(0, 1, nullptr).status, "正在连接……");

    // Leaving 1 for any failure shows the lost text instead of the code's own.
    for (int code : {-1, -3, -10, -999}) {
        StatusTexts lost = status_texts(code, 1, nullptr);
        EXPECT_EQ(lost.status, "连接中断，稍候重连!") << code;
        EXPECT_EQ(lost.tip, "QuenthalVPN客户端\n连接中断，稍候重连!\n") << code;
    }
    // State 1 whose record could not be read: code 1's failure text.
    EXPECT_EQ(status_texts(1, 0, nullptr).status, "连接失败! ret:1");
    // With no record, state 1 counts as a failure, and a failure that follows a shown 1 takes the
    // lost text rather than code 1's own failure text.
    EXPECT_EQ(status_texts(1, 1, nullptr).status, "连接中断，稍候重连!");
}

TEST(StatusText, UnterminatedRecordFieldsAreReadToTheirSizeOnly) {
    TunnelInfo info{};
    // Every byte of every field is a non-zero digit, so no field holds a terminator; the 16
    // expected characters per shown field are that field's whole size.
    std::memset(info.local_ip, '1', sizeof info.local_ip);
    std::memset(info.gateway_lan_ip, '2', sizeof info.gateway_lan_ip);
    std::memset(info.gateway_lan_mask, '3', sizeof info.gateway_lan_mask);
    std::memset(info.local_mask, '4', sizeof info.local_mask);
    StatusTexts t = status_texts(1, 0, &info);
    EXPECT_EQ(t.status, "连接成功! IP:" + std::string(16, '1') + " 网关:" + std::string(16, '2'));
    // The tip must not contain a '4', so local_mask is never read, not even by running on from an
    // unterminated neighbouring field.
    EXPECT_EQ(t.tip.find('4'), std::string::npos);
}

TEST(StatusText, EveryTipFitsTheTrayRecordInTheChineseCodePage) {
    // The longest dotted addresses give the longest connected tip.
    TunnelInfo info = FakeTunnel::MakeInfo("255.255.255.255", "255.255.255.255", "255.255.255.255");
    std::vector<std::string> tips = {kTipIdle, status_texts(1, 0, &info).tip, status_texts(0, -1, nullptr).tip,
                                     status_texts(-1, 1, nullptr).tip};
    for (int code = -12; code <= 1; ++code) tips.push_back(status_texts(code, 0, nullptr).tip);
    // INT_MIN, written this way because 2147483648 does not fit an int, has the longest decimal
    // form, so its failure text gives the longest generic tip.
    tips.push_back(status_texts(-2147483647 - 1, 0, nullptr).tip);
    // gbk_length counts bytes in the Chinese code page, where each Han character takes two bytes;
    // 127 is the bound that every tip must stay within.
    for (const std::string& tip : tips) EXPECT_LE(gbk_length(tip), 127u) << tip;
}

TEST(StatusText, OnlyAuthenticationFailureEndsConnectMode) {
    // Across every code from -12 to 1, only -10 may return true; -999 lies outside that range and
    // is checked on its own.
    for (int code = -12; code <= 1; ++code) EXPECT_EQ(ends_connect_mode(code), code == -10) << code;
    EXPECT_FALSE(ends_connect_mode(-999));
}

}  // namespace
