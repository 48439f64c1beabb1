/*
 * Shared Qt helpers: the common font, the dialog units that place controls, drawn shield icons, a
 * framed picture of a window for the test observer, message boxes, and a validator that caps edits
 * by byte length. Boxes and questions first report their text to the observer, then are skipped
 * once end_session_dialogs marks the session as ending. Program-set text in a limited edit goes
 * through set_program_text so that the validator allows it.
 */
#include "client/qt/ui_common.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPainter>
#include <QWidget>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

#include "client/text_codec.h"
#include "client/qt/ui_capture.h"

QFont ui_font() {
    QFont font(QStringLiteral("Noto Sans CJK SC"), 9);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

void apply_ui_font() { QApplication::setFont(ui_font()); }

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetrics fm(font);
    // Average width over the Latin letters, rounded, as dialog templates define it.
    int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // width / 26 is twice the average letter width, so (x + 1) / 2 rounds the average: a width of
    // 350 gives 13, then 7, for an average of about 6.73.
    base_x_ = (width / 26 + 1) / 2;
    base_y_ = fm.height();
    if (base_x_ < 1) base_x_ = 1;
    if (base_y_ < 1) base_y_ = 1;
}

namespace {

// A shield with a white link, a tunnel into a remote network; optionally a round badge in its
// lower right corner.
QIcon shield_icon(const QColor& shield_color, const QColor& badge) {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shield;
        // Every coordinate is a fraction of the side, so the same shape comes out at each size: at
        // 32 the top point is at (16, 1.28).
        double w = size, h = size;
        shield.moveTo(w * 0.5, h * 0.04);
        shield.lineTo(w * 0.92, h * 0.2);
        shield.cubicTo(w * 0.92, h * 0.62, w * 0.72, h * 0.84, w * 0.5, h * 0.97);
        shield.cubicTo(w * 0.28, h * 0.84, w * 0.08, h * 0.62, w * 0.08, h * 0.2);
        shield.closeSubpath();
        p.fillPath(shield, shield_color);
        // The stroke grows with the size but never drops below 1.5 pixels: at 16, 16/11 is about
        // 1.45, so 1.5 is used; at 64 it is about 5.8.
        QPen pen(Qt::white, qMax(1.5, size / 11.0), Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(w * 0.38, h * 0.46), w * 0.13, h * 0.13);
        p.drawEllipse(QPointF(w * 0.62, h * 0.46), w * 0.13, h * 0.13);
        // A default-constructed, invalid QColor means no badge; window_icon and the idle tray icon
        // pass one.
        if (badge.isValid()) {
            p.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
            p.setBrush(badge);
            p.drawEllipse(QPointF(w * 0.76, h * 0.76), w * 0.22, h * 0.22);
        }
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

QIcon window_icon() { return shield_icon(QColor(0x1f, 0x5f, 0xbf), QColor()); }

QIcon tray_icon(TrayIcon state) {
    switch (state) {
        case TrayIcon::Connected: return shield_icon(QColor(0x1f, 0x5f, 0xbf), QColor(0x2e, 0xa0, 0x43));
        case TrayIcon::Connecting: return shield_icon(QColor(0x1f, 0x5f, 0xbf), QColor(0xe8, 0x9a, 0x1a));
        case TrayIcon::Idle: break;
    }
    return shield_icon(QColor(0x8a, 0x93, 0x9e), QColor());
}

QImage window_picture(QWidget& w) {
    QPixmap client = w.grab();
    const int bar = 26, border = 1;
    // grab() gives only the client area, so a 26-pixel title bar and a 1-pixel border are added
    // around it: a 300×200 client gives a 302×227 image.
    QImage image(client.width() + 2 * border, client.height() + bar + border, QImage::Format_ARGB32);
    image.fill(QColor(0x5a, 0x6b, 0x80));
    QPainter p(&image);
    p.fillRect(QRect(border, border, client.width(), bar - border), QColor(0xe8, 0xec, 0xf2));
    QIcon icon = w.windowIcon().isNull() ? window_icon() : w.windowIcon();
    p.drawPixmap(border + 6, (bar - 16) / 2, icon.pixmap(16, 16));
    p.setFont(ui_font());
    p.setPen(QColor(0x20, 0x20, 0x20));
    p.drawText(QRect(border + 28, border, client.width() - 40, bar - border), Qt::AlignVCenter | Qt::AlignLeft,
               w.windowTitle());
    p.drawPixmap(border, bar, client);
    return image;
}

QString program_caption() {
    QString path = QCoreApplication::applicationFilePath();
    // Falls back to a fixed name when Qt has no executable path; completeBaseName drops only the
    // last suffix, so "a.b.c" gives "a.b".
    return path.isEmpty() ? QStringLiteral("tarnwick") : QFileInfo(path).completeBaseName();
}

namespace {

bool g_session_ending = false;

void note_message(const std::string& text) {
    if (UiCapture* capture = ui_capture()) capture->message_shown(text);
}

// Prefers the open modal dialog, then the active window, and takes the fallback only when it is
// visible; a window hidden in the tray yields a null parent, so the box stands alone.
QWidget* box_parent(QWidget* fallback) {
    QWidget* active = QApplication::activeModalWidget();
    if (active == nullptr) active = QApplication::activeWindow();
    if (active == nullptr && fallback != nullptr && fallback->isVisible()) active = fallback;
    return active;
}

}  // namespace

void set_session_ending(bool ending) { g_session_ending = ending; }
bool session_ending() { return g_session_ending; }

void close_dialogs_except(QWidget* keep) {
    // Their runs return once the current event has been handled.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog != nullptr && dialog != keep && dialog->isVisible()) dialog->reject();
    }
}

void end_session_dialogs(QWidget* keep) {
    // The flag is set before the dialogs close, so any box that their returning callers try to
    // show next is skipped instead of waiting.
    set_session_ending(true);
    close_dialogs_except(keep);
}

void show_message_box(QWidget* fallback_parent, const std::string& text, MessageIcon icon) {
    // The observer hears the text even when the box is skipped, so a test still sees messages
    // during session end.
    note_message(text);
    if (g_session_ending) return;
    QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Warning, program_caption(),
                    qs(text), QMessageBox::Ok, box_parent(fallback_parent));
    box.exec();
}

bool ask_ok_cancel(QWidget* fallback_parent, const std::string& text) {
    note_message(text);
    // While the session ends the answer is Cancel, so callers take the refusing path.
    if (g_session_ending) return false;
    QMessageBox box(QMessageBox::Warning, program_caption(), qs(text), QMessageBox::Ok | QMessageBox::Cancel,
                    box_parent(fallback_parent));
    return box.exec() == QMessageBox::Ok;
}

ByteLimitValidator::ByteLimitValidator(QLineEdit* edit, size_t max_bytes) : QValidator(edit), max_bytes_(max_bytes) {
    current_bytes_ = gbk_length(ss(edit->text()));
    // Follows every change, also the texts the program sets, which are never validated.
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { current_bytes_ = gbk_length(ss(text)); });
}

void ByteLimitValidator::AllowText(const QString& text) {
    current_bytes_ = std::max(current_bytes_, gbk_length(ss(text)));
}

void set_program_text(QLineEdit* edit, const QString& text) {
    if (auto* limit = dynamic_cast<ByteLimitValidator*>(const_cast<QValidator*>(edit->validator()))) {
        limit->AllowText(text);
    }
    edit->setText(text);
}

// With a limit of 16, a 20-byte text that the program set may be shortened to 18 (18 ≤ 20) but not
// grown to 21; after that, textChanged lowers the allowance to 18.
QValidator::State ByteLimitValidator::validate(QString& input, int&) const {
    size_t bytes = gbk_length(ss(input));
    if (bytes <= max_bytes_) return Acceptable;
    // Over the limit: accept only what does not grow the text (deleting from a long text that
    // the program put there).
    return bytes <= current_bytes_ ? Acceptable : Invalid;
}
