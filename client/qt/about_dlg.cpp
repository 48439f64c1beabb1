/*
 * Builds the fixed-size About dialog. The font is set first so the dialog units are measured from
 * it. The label and the OK button are then placed in those units, and OK accepts the dialog.
 */
#include "client/qt/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "client/qt/ui_common.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("关于"));
    setFont(ui_font());
    // Measured after setFont, so every size and position below scales with this dialog's own font.
    DialogUnits du(font());
    setFixedSize(du.X(170), du.Y(62));
    auto* label = new QLabel(QStringLiteral("QuenthalVPN客户端 V1.2.4"), this);
    label->setGeometry(du.Rect(42, 14, 114, 8));
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(du.Rect(113, 41, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
