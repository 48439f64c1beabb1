// What the Win32 dialogs share: texts through the wide API, message boxes captioned with the
// program's name, menus built from the window logic's items, and edits that take only as many
// bytes of the gateway's code page as their field may hold.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/views.h"

// The module whose resources the dialogs come from (the program, or a test program that links
// the resources).
HINSTANCE win32_instance();

// The message boxes' caption: the program file's name without its extension.
std::wstring win32_caption();

// A modal box with the given buttons (MB_OK, MB_OKCANCEL); a Warning box has the exclamation
// icon, an Error box the stop icon. Returns the button pressed. Tests replace the box with a
// function of their own (nullptr: the real box again).
using Win32MessageHook = std::function<int(const std::string& text, UINT type)>;
int win32_message_box(HWND owner, const std::string& text, MessageIcon icon, UINT buttons);
void win32_set_message_hook(Win32MessageHook hook);

std::string win32_get_text(HWND window);
std::string win32_dlg_text(HWND dialog, int id);
void win32_set_dlg_text(HWND dialog, int id, const std::string& text);

// A popup menu of the items at `where`, modal; the command chosen, 0 when none. Tests answer
// in place of the user through the menu hook, which receives the items shown.
using Win32MenuHook = std::function<int(const std::vector<MenuItem>& items)>;
int win32_track_menu(HWND owner, const std::vector<MenuItem>& items, POINT where);
void win32_set_menu_hook(Win32MenuHook hook);

// Edits of one dialog limited by the byte count of the code page (gbk_length). What the user
// types beyond the limit is taken back; texts the program sets (Set) are kept whole.
class ByteLimitedEdits {
public:
    void Limit(HWND dialog, int id, size_t bytes);
    void Set(HWND dialog, int id, const std::string& text);
    // From the dialog's EN_UPDATE of the edit.
    void OnUpdate(HWND dialog, int id);

private:
    struct Field {
        size_t limit = 0;
        std::wstring accepted;
        DWORD caret = 0;
    };
    std::map<int, Field> fields_;
    bool setting_ = false;
};
