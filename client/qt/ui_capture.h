// A test hook: what the window shows (the status line with a picture of the window, the text of
// every message box), handed to an observer that only a test build installs. The shipped
// program installs none, so it writes nothing anywhere for it.
#pragma once

#include <QImage>
#include <QString>

#include <string>

class UiCapture {
public:
    virtual ~UiCapture() = default;
    virtual void status_changed(const QString& status, const QImage& window) = 0;
    virtual void message_shown(const std::string& text) = 0;
};

// Installs the observer (null removes it). Call before the window opens.
void ui_capture_install(UiCapture* capture);
// The installed observer, or null.
UiCapture* ui_capture();
