/*
 * Wraps the Win32 calls the dialogs share. Window texts convert between the client's UTF-8 and the
 * wide API. Message boxes and popup menus go through process-wide hooks when tests have set them,
 * and ByteLimitedEdits keeps one dialog's edits within a byte count of the code page. The hooks
 * live in function-local statics, so they exist before any caller sets them. A field needs Limit
 * before OnUpdate does anything for it, and the program changes its text through Set so its own
 * texts are never taken back.
 */
#include "client/win32/win32_common.h"

#include <vector>

#include "client/text_codec.h"
#include "client/windows/wide_text_win32.h"

namespace {

// Made on first use; while the function is empty, the real message box is shown.
Win32MessageHook& message_hook() {
    static Win32MessageHook hook;
    return hook;
}

Win32MenuHook& menu_hook() {
    static Win32MenuHook hook;
    return hook;
}

}  // namespace

HINSTANCE win32_instance() { return GetModuleHandleW(nullptr); }

// Gives the program file's name without folder or extension: "C:\Apps\tarnwick.exe" gives
// "tarnwick". A path that fills the whole buffer counts as no path, and an empty name falls back
// to "tarnwick".
std::wstring win32_caption() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, n < MAX_PATH ? n : 0);
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    size_t dot = name.rfind(L'.');
    // dot > 0 keeps a name that is only an extension, such as ".exe", whole.
    if (dot != std::wstring::npos && dot > 0) name.erase(dot);
    return name.empty() ? L"tarnwick" : name;
}

void win32_set_message_hook(Win32MessageHook hook) { message_hook() = std::move(hook); }

int win32_message_box(HWND owner, const std::string& text, MessageIcon icon, UINT buttons) {
    UINT type = buttons | (icon == MessageIcon::Error ? MB_ICONERROR : MB_ICONEXCLAMATION);
    // The hook receives the same type flags, icon included, that the real box would get.
    if (message_hook()) return message_hook()(text, type);
    return MessageBoxW(owner, win_wide(text).c_str(), win32_caption().c_str(), type);
}

std::string win32_get_text(HWND window) {
    int n = GetWindowTextLengthW(window);
    if (n <= 0) return {};
    // One unit more than the length, for the closing zero GetWindowTextW writes; only the count it
    // reports as copied is converted.
    std::vector<wchar_t> buf(static_cast<size_t>(n) + 1);
    int got = GetWindowTextW(window, buf.data(), n + 1);
    return win_utf8(std::wstring_view(buf.data(), got > 0 ? static_cast<size_t>(got) : 0));
}

std::string win32_dlg_text(HWND dialog, int id) { return win32_get_text(GetDlgItem(dialog, id)); }

void win32_set_dlg_text(HWND dialog, int id, const std::string& text) {
    SetDlgItemTextW(dialog, id, win_wide(text).c_str());
}

void win32_set_menu_hook(Win32MenuHook hook) { menu_hook() = std::move(hook); }

int win32_track_menu(HWND owner, const std::vector<MenuItem>& items, POINT where) {
    if (menu_hook()) return menu_hook()(items);
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return 0;
    for (const MenuItem& item : items) {
        // An item with command 0 becomes a separator.
        if (item.command == 0) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED) | (item.checked ? MF_CHECKED : MF_UNCHECKED);
        AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.command), win_wide(item.text).c_str());
    }
    // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
    SetForegroundWindow(owner);
    // TPM_RETURNCMD makes the call return the chosen command, or 0 when the menu is dismissed,
    // instead of posting WM_COMMAND to the owner.
    int command = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, where.x, where.y, 0, owner,
                                 nullptr);
    // The posted null message makes the owner's queue process a message after the menu, which the
    // popup menu needs to behave on its next use.
    PostMessageW(owner, WM_NULL, 0, 0);
    DestroyMenu(menu);
    return command;
}

void ByteLimitedEdits::Limit(HWND dialog, int id, size_t bytes) {
    // operator[] creates the field on the first call; the text already in the edit becomes the
    // first accepted text, with the caret at 0.
    Field& f = fields_[id];
    f.limit = bytes;
    f.accepted = win_wide(win32_dlg_text(dialog, id));
}

void ByteLimitedEdits::Set(HWND dialog, int id, const std::string& text) {
    // The text change sends EN_UPDATE; setting_ keeps OnUpdate from checking the program's own
    // text against the limit.
    setting_ = true;
    win32_set_dlg_text(dialog, id, text);
    setting_ = false;
    auto it = fields_.find(id);
    if (it != fields_.end()) {
        it->second.accepted = win_wide(text);
        it->second.caret = 0;
    }
}

void ByteLimitedEdits::OnUpdate(HWND dialog, int id) {
    auto it = fields_.find(id);
    // Edits without a Limit, and changes made by Set or by the take-back below, pass unchecked.
    if (it == fields_.end() || setting_) return;
    Field& f = it->second;
    HWND edit = GetDlgItem(dialog, id);
    std::string text = win32_get_text(edit);
    DWORD start = 0, end = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    // The limit counts the bytes of the code page as gbk_length measures them, not UTF-8 bytes or
    // characters.
    if (gbk_length(text) <= f.limit) {
        f.accepted = win_wide(text);
        // The end of the selection is where the caret returns if a later change is taken back.
        f.caret = end;
        return;
    }
    // Over the limit: the field takes back the typing (or the paste) that went past it.
    setting_ = true;
    SetWindowTextW(edit, f.accepted.c_str());
    setting_ = false;
    SendMessageW(edit, EM_SETSEL, f.caret, f.caret);
    MessageBeep(MB_OK);
}
