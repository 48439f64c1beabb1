// Pieces shared by the Qt dialogs: the font and dialog-unit layout, text conversion, the
// window icon, message boxes, and typing limits counted in code-page bytes.
#pragma once

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QRect>
#include <QString>
#include <QValidator>
#include <string>

#include "client/views.h"

// The interface font: a CJK font, so that every Chinese text renders.
QFont ui_font();
// Makes ui_font the application's font.
void apply_ui_font();

// Dialog units of a font: a quarter of its average character width horizontally and an
// eighth of its height vertically.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int X(int du) const { return (du * base_x_ + 2) / 4; }
    int Y(int du) const { return (du * base_y_ + 4) / 8; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(x + w) - X(x), Y(y + h) - Y(y)); }

private:
    int base_x_;
    int base_y_;
};

inline QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string ss(const QString& s) { return s.toUtf8().toStdString(); }

// Sets a field's text from the program: never cut by the field's typing limit.
void set_program_text(QLineEdit* edit, const QString& text);

// The window icon.
QIcon window_icon();
// The tray icon: grey while not connected, with an amber dot while connecting, a green one
// while connected.
QIcon tray_icon(TrayIcon state);

// A picture of a window as the user sees it. grab() gives the client area only (the offscreen
// platform draws no frame, a window manager's frame is not the program's): a plain title bar
// with the window's icon and caption is painted above it.
QImage window_picture(QWidget& window);

// Caption of every message box: the program file's name without its extension.
QString program_caption();

// Once the log-on session ends no message box waits for an answer: show_message_box returns
// at once and ask_ok_cancel answers Cancel.
void set_session_ending(bool ending);
bool session_ending();
// Closes (rejects) every open dialog and box but `keep`.
void close_dialogs_except(QWidget* keep);
// The session ends: set_session_ending(true) and close every open dialog and box but `keep`.
void end_session_dialogs(QWidget* keep);

// Modal message box with OK over the active window. Its text also goes to the test build's
// observer (ui_capture.h), when one is installed.
void show_message_box(QWidget* fallback_parent, const std::string& text, MessageIcon icon);
// Modal OK/Cancel box with the warning icon; true on OK.
bool ask_ok_cancel(QWidget* fallback_parent, const std::string& text);

// Limits what the user types to a number of bytes of the Chinese code page. Texts that the
// program sets are not cut, and a text already over the limit may still shrink.
class ByteLimitValidator : public QValidator {
public:
    ByteLimitValidator(QLineEdit* edit, size_t max_bytes);
    State validate(QString& input, int& pos) const override;
    // Lets the program put a text of any length into the field (call before setText).
    void AllowText(const QString& text);

private:
    size_t max_bytes_;
    size_t current_bytes_ = 0;  // of the text as it stands before the edit being validated
};
