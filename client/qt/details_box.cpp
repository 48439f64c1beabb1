/*
 * Implements a modeless box that shows one block of plain text above an OK button, laid out in
 * dialog units from its own font. SetText and Text convert between std::string and the label's
 * QString through qs and ss.
 */
#include "client/qt/details_box.h"

#include <QLabel>
#include <QPushButton>

#include "client/qt/ui_common.h"

DetailsBox::DetailsBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("连接详情"));
    setFont(ui_font());
    setModal(false);
    DialogUnits du(font());
    setFixedSize(du.X(220), du.Y(150));
    text_ = new QLabel(this);
    text_->setGeometry(du.Rect(7, 7, 206, 118));
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text, so characters that look like markup are shown as typed rather than read as rich
    // text.
    text_->setTextFormat(Qt::PlainText);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // read-only, but can be copied
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(du.Rect(163, 131, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void DetailsBox::SetText(const std::string& text) { text_->setText(qs(text)); }

// Reads back from the label, so the result is whatever SetText last stored, after its round trip
// through QString.
std::string DetailsBox::Text() const { return ss(text_->text()); }
