// Recording fakes of the window logic's surroundings: the view, the tunnel service, the
// settings key and the start-at-login entry.
#pragma once

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/autostart.h"
#include "client/settings_store.h"
#include "client/tunnel_api.h"
#include "client/views.h"

// Keeps the settings key's values in a map. Read treats a value longer than the caller's limit
// like a missing one, so a test can plant an oversized value and see it load as nothing. A value
// of exactly limit bytes is returned.
class MemoryStore : public SettingsStore {
public:
    void Create() override { ++creates; }
    std::optional<std::string> Read(const char* name, size_t limit) override {
        auto it = values.find(name);
        if (it == values.end() || it->second.size() > limit) return std::nullopt;
        return it->second;
    }
    bool Writable() override { return writable; }
    // Refuses without storing while writable is false. Otherwise it copies the bytes whole,
    // embedded zero bytes included, and counts the write, so writes counts only stores that
    // happened.
    bool Write(const char* name, std::string_view bytes) override {
        if (!writable) return false;
        values[name] = std::string(bytes);
        ++writes;
        return true;
    }
    std::map<std::string, std::string> values;
    bool writable = true;
    int creates = 0;
    int writes = 0;
};

// The start-at-login entry lives in entry, with an empty optional meaning none. Write and Delete
// always succeed. ProgramPath returns program, which a test may change so the entry and the path
// differ.
class FakeAutoStart : public AutoStartEntry {
public:
    std::optional<std::string> Read() override { return entry; }
    bool Write(const std::string& path) override {
        entry = path;
        return true;
    }
    bool Delete() override {
        entry.reset();
        return true;
    }
    std::string ProgramPath() override { return program; }
    std::optional<std::string> entry;
    std::string program = "/opt/tarnwick/bin/tarnwick";
};

// Scripted tunnel: state() returns the queued codes in turn (the last one repeats).
class FakeTunnel : public TunnelApi {
public:
    int Start(const char* host, uint16_t port) override {
        calls.push_back("start " + std::string(host) + ":" + std::to_string(port));
        return start_result;
    }
    int Connect(const char* serial, const char* account, const char* password) override {
        calls.push_back("connect " + std::string(serial) + "/" + account + "/" + password);
        return connect_result;
    }
    void Disconnect() override { calls.push_back("disconnect"); }
    void SetDefaultRoute(int flag) override { calls.push_back("default_route " + std::to_string(flag)); }
    // With two or more codes queued, the front one is popped and returned. The last one is
    // returned without popping, so it repeats, and an empty queue reports 0. For example, a queue
    // of {1, 2} yields 1, 2, 2, 2 and so on.
    int State() override {
        if (states.size() > 1) {
            int s = states.front();
            states.pop_front();
            return s;
        }
        return states.empty() ? 0 : states.front();
    }
    // Recorded in calls. out is filled only when info_result is 0, so a failing result leaves the
    // caller's record as it was.
    int Info(TunnelInfo* out) override {
        calls.push_back("info");
        if (info_result == 0) *out = info;
        return info_result;
    }
    void Stop() override { calls.push_back("stop"); }
    // Not recorded in calls. On success, details is copied first and its info part is then
    // overwritten with info, so Info and Details report the same addresses.
    int Details(TunnelDetails* out) override {
        if (details_result == 0) {
            *out = details;
            out->info = info;
        }
        return details_result;
    }

    // Fields are written with snprintf into 16-byte arrays, so longer text is cut and every field
    // ends with a zero byte.
    static TunnelInfo MakeInfo(const char* local, const char* gw, const char* mask) {
        TunnelInfo i{};
        i.mtu = 1400;
        auto put = [](char (&field)[16], const char* text) { std::snprintf(field, sizeof field, "%s", text); };
        put(i.local_ip, local);
        put(i.gateway_lan_ip, gw);
        put(i.gateway_lan_mask, mask);
        put(i.local_mask, "255.255.255.0");
        return i;
    }

    std::vector<std::string> calls;
    int start_result = 0;
    int connect_result = 0;
    int info_result = 0;
    TunnelInfo info = MakeInfo("10.8.0.6", "192.168.1.1", "255.255.255.0");
    int details_result = 0;
    TunnelDetails details{};
    std::deque<int> states;
};

// Texts, checks and disabled are read through operator[], so an unset control reads as empty text
// or false and gains a map entry. ShowMessage, RunGatewayManager and EndDialog record the call and
// then run their optional hook, which lets a test act in the middle of them.
class FakeMainView : public MainView {
public:
    std::string GetText(int id) override { return texts[id]; }
    void SetText(int id, const std::string& text) override { texts[id] = text; }
    bool IsChecked(int id) override { return checks[id]; }
    void SetCheck(int id, bool checked) override { checks[id] = checked; }
    // Stores the inverse, so disabled[id] being true means the last call turned the control off.
    void EnableControl(int id, bool enabled) override { disabled[id] = !enabled; }
    void ShowMessage(const std::string& text, MessageIcon icon) override {
        messages.push_back(text);
        icons.push_back(icon);
        if (on_message) on_message();
    }
    bool AskOkCancel(const std::string& text) override {
        questions.push_back(text);
        return answer_ok;
    }
    void SetTimer(int id, int period_ms) override { timers[id] = period_ms; }
    void KillTimer(int id) override { timers.erase(id); }
    void TrayAdd(const std::string& tip) override {
        tray_present = true;
        tip_ = tip;
        tray_log.push_back("add");
    }
    void TrayModify(const std::string& tip) override {
        tip_ = tip;
        tray_log.push_back("modify");
    }
    void TrayDelete() override {
        tray_present = false;
        tray_log.push_back("delete");
    }
    bool TrayAvailable() override { return tray_available; }
    void HideWindow() override { ++hides; visible = false; }
    void ShowNormalForeground() override { ++shows; visible = true; }
    // Clears the items and sets selected to -1, which ChooserSelectedText reads as empty text.
    // ChooserAdd then returns zero-based indices, so the third add returns 2.
    void ChooserReset() override {
        chooser.clear();
        selected = -1;
    }
    int ChooserAdd(const std::string& text) override {
        chooser.push_back(text);
        return static_cast<int>(chooser.size()) - 1;
    }
    void ChooserSelect(int index) override { selected = index; }
    std::string ChooserSelectedText() override { return selected < 0 ? std::string() : chooser[selected]; }
    void RunGatewayManager() override {
        ++manager_runs;
        if (on_manager) on_manager();
    }
    void RunAboutBox() override { ++about_runs; }
    void TraySetIcon(TrayIcon icon) override { tray_icon = icon; }
    void TraySetMenu(const std::vector<MenuItem>& items) override { tray_menu = items; }
    // TrayPopupMenu and PopupMenu both answer with popup_choice. Only PopupMenu keeps the offered
    // items.
    int TrayPopupMenu() override {
        ++tray_popups;
        return popup_choice;
    }
    int PopupMenu(const std::vector<MenuItem>& items) override {
        popup_items = items;
        ++popups;
        return popup_choice;
    }
    void EndDialog() override {
        ++end_dialogs;
        if (on_end_dialog) on_end_dialog();
    }
    void OpenDetailsBox(const std::string& text) override {
        details_open = true;
        details_text = text;
        ++details_opens;
    }
    bool DetailsBoxOpen() override { return details_open; }
    void SetDetailsText(const std::string& text) override { details_text = text; }

    const std::string& tip() const { return tip_; }
    // True while kPollTimer has a period set, that is, after SetTimer for it and before KillTimer.
    bool timer_running() const { return timers.count(kPollTimer) != 0; }

    std::map<int, std::string> texts;
    std::map<int, bool> checks;
    std::map<int, bool> disabled;
    std::vector<std::string> messages;
    std::vector<MessageIcon> icons;
    std::vector<std::string> questions;
    bool answer_ok = true;
    std::map<int, int> timers;
    bool tray_present = false;
    bool tray_available = true;
    std::vector<std::string> tray_log;
    int hides = 0;
    int shows = 0;
    bool visible = true;
    std::vector<std::string> chooser;
    int selected = -1;
    int manager_runs = 0;
    int about_runs = 0;
    TrayIcon tray_icon = TrayIcon::Idle;
    std::vector<MenuItem> tray_menu;
    int tray_popups = 0;
    std::vector<MenuItem> popup_items;
    int popups = 0;
    int popup_choice = 0;  // what the user picks in a popped-up menu
    int end_dialogs = 0;
    std::function<void()> on_end_dialog;  // the toolkit ends the window (destruction runs)
    bool details_open = false;
    std::string details_text;
    int details_opens = 0;
    std::function<void()> on_manager;
    std::function<void()> on_message;  // runs while the message is "up"

private:
    // The last tip passed to TrayAdd or TrayModify. TrayDelete leaves it as it was.
    std::string tip_;
};
