#include "client/qt/ui_capture.h"

namespace {
UiCapture* installed = nullptr;  // the GUI thread's only
}

void ui_capture_install(UiCapture* capture) { installed = capture; }

UiCapture* ui_capture() { return installed; }
