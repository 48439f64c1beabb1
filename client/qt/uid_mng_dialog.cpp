/*
 * Builds the two gateway dialogs as Qt widgets placed in dialog units of the interface font, and
 * lets CUidMng and CUidAdd drive them through the view interfaces. Each widget is filed in
 * controls_ under its control id, which is also its object name, so the logic and other code reach
 * fields by id. The manager forwards list clicks from an event filter and opens the add dialog
 * modally when the logic asks; the add dialog closes through OK only when the logic's OnOK
 * accepts.
 */
#include "client/qt/uid_mng_dialog.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

#include "client/qt/ui_common.h"

namespace {

// A title bar with system menu and close button only: CustomizeWindowHint keeps Qt from adding
// title-bar buttons beyond the hints listed.
constexpr Qt::WindowFlags kDialogFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

}  // namespace

AddGatewayDialog::AddGatewayDialog(CUidAdd& logic, QWidget* parent) : QDialog(parent, kDialogFlags), logic_(logic) {
    setWindowTitle(QStringLiteral("添加网关"));
    setFont(ui_font());
    DialogUnits du(font());
    // Dialog units scale with the font: with an average character width of 6 px,
    // X(219)=(219*6+2)/4=329 pixels.
    setFixedSize(du.X(219), du.Y(133));

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    // Rect converts both edges and takes their difference, so controls that meet in dialog units
    // also meet in pixels, without rounding gaps.
    ok->setGeometry(du.Rect(51, 109, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] {
        // When OnOK returns false the dialog stays open with its fields as typed.
        if (logic_.OnOK(*this)) accept();
    });
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setGeometry(du.Rect(117, 109, 50, 14));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Ids 1 and 2 match the object names set on the two buttons.
    controls_[1] = ok;
    controls_[2] = cancel;

    (new QLabel(QStringLiteral("网关序列号："), this))->setGeometry(du.Rect(29, 39, 58, 8));
    (new QLabel(QStringLiteral("客户端帐号："), this))->setGeometry(du.Rect(29, 61, 59, 8));
    (new QLabel(QStringLiteral("客户端密码："), this))->setGeometry(du.Rect(29, 84, 58, 8));
    (new QLabel(QStringLiteral("名称备注："), this))->setGeometry(du.Rect(36, 17, 41, 8));
    const struct {
        int id;
        QRect rect;
    } edits[] = {{IDC_ADD_NAME, du.Rect(83, 16, 105, 14)},
                 {IDC_ADD_SERIAL, du.Rect(83, 36, 105, 14)},
                 {IDC_ADD_ACCOUNT, du.Rect(83, 57, 105, 14)},
                 {IDC_ADD_PASSWORD, du.Rect(83, 81, 105, 14)}};  // the password shows in clear here
    // The tab chain runs OK, Cancel, then the four fields in the order of the table, the name
    // first.
    QWidget* previous = cancel;
    setTabOrder(ok, cancel);
    for (const auto& e : edits) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(e.id));
        edit->setGeometry(e.rect);
        controls_[e.id] = edit;
        setTabOrder(previous, edit);
        previous = edit;
    }
    // Focus starts on OK rather than on the first field.
    ok->setFocus();
}

// An unknown id, or one whose control is not a line edit such as the two buttons, yields an empty
// string.
std::string AddGatewayDialog::GetText(int id) {
    auto* edit = qobject_cast<QLineEdit*>(controls_.value(id));
    return edit == nullptr ? std::string() : ss(edit->text());
}

// This dialog is the parent used when no window is active.
void AddGatewayDialog::ShowMessage(const std::string& text, MessageIcon icon) { show_message_box(this, text, icon); }

GatewayManagerDialog::GatewayManagerDialog(CUidMng& logic, CUidAdd& add_logic, QWidget* parent)
    : QDialog(parent, kDialogFlags), logic_(logic), add_logic_(add_logic) {
    setWindowTitle(QStringLiteral("网关管理"));
    setFont(ui_font());
    DialogUnits du(font());
    setFixedSize(du.X(355), du.Y(178));

    list_ = new QTreeWidget(this);
    list_->setObjectName(QString::number(IDC_MNG_LIST));
    // The list takes the left 282 of the 355 units at full height; the buttons sit in the column
    // to its right.
    list_->setGeometry(du.Rect(0, 0, 282, 178));
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setAllColumnsShowFocus(true);
    list_->setColumnCount(3);
    list_->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("序列号"), QStringLiteral("帐号")});
    list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->header()->setStretchLastSection(false);
    // Widths come from the logic as pixels and are not converted through dialog units.
    for (int c = 0; c < 3; ++c) list_->setColumnWidth(c, CUidMng::kColumnWidths[c]);
    // Clicks reach the logic, which inverts the row's mark (or clears all marks when no row
    // was hit); the view itself never toggles a mark.
    list_->viewport()->installEventFilter(this);
    controls_[IDC_MNG_LIST] = list_;

    auto* add = new QPushButton(QStringLiteral("添加"), this);
    add->setObjectName(QString::number(IDC_MNG_ADD));
    add->setGeometry(du.Rect(293, 15, 50, 14));
    connect(add, &QPushButton::clicked, this, [this] { logic_.OnAdd(*this); });
    auto* remove = new QPushButton(QStringLiteral("删除"), this);
    remove->setObjectName(QString::number(IDC_MNG_REMOVE));
    remove->setGeometry(du.Rect(293, 35, 50, 14));
    connect(remove, &QPushButton::clicked, this, [this] { logic_.OnRemove(*this); });
    controls_[IDC_MNG_ADD] = add;
    controls_[IDC_MNG_REMOVE] = remove;

    // Called last, once list_ and the buttons exist, since the logic works on the dialog through
    // the view methods.
    logic_.OnInitDialog(*this);
}

// On a left-button release inside the list viewport the logic receives the hit row's index, or -1
// for empty space; the event then goes on, so the view still selects rows as usual.
bool GatewayManagerDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            QTreeWidgetItem* item = list_->itemAt(mouse->position().toPoint());
            logic_.OnListClick(*this, item == nullptr ? -1 : list_->indexOfTopLevelItem(item));
        }
    }
    return QDialog::eventFilter(watched, event);
}

void GatewayManagerDialog::DeleteAllRows() { list_->clear(); }

void GatewayManagerDialog::InsertRowAtTop(const std::string& name, const std::string& serial,
                                          const std::string& account) {
    auto* item = new QTreeWidgetItem({qs(name), qs(serial), qs(account)});
    // Without ItemIsUserCheckable the view never changes the mark itself; it changes only through
    // SetRowChecked.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setCheckState(0, Qt::Unchecked);
    // Each insert goes to row 0 and pushes earlier rows down: inserting A and then B shows B above
    // A.
    list_->insertTopLevelItem(0, item);
}

int GatewayManagerDialog::RowCount() { return list_->topLevelItemCount(); }

// Rows outside the list read as unmarked; SetRowChecked ignores them and RowText gives an empty
// string for them.
bool GatewayManagerDialog::RowChecked(int row) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    return item != nullptr && item->checkState(0) == Qt::Checked;
}

void GatewayManagerDialog::SetRowChecked(int row, bool checked) {
    if (QTreeWidgetItem* item = list_->topLevelItem(row)) item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

std::string GatewayManagerDialog::RowText(int row, int column) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    return item == nullptr ? std::string() : ss(item->text(column));
}

// Runs the add dialog modally as a local object; true only when OK was pressed and the logic
// accepted.
bool GatewayManagerDialog::RunAddDialog() {
    AddGatewayDialog add(add_logic_, this);
    return add.exec() == QDialog::Accepted;
}
