// The gateway manager "网关管理" and the add dialog "添加网关" as Qt dialogs over CUidMng and
// CUidAdd.
#pragma once

#include <QDialog>
#include <QMap>

#include "client/uid_dialogs.h"

class QTreeWidget;
class QLineEdit;

// Qt form of the add dialog; CUidAdd drives it through AddGatewayView and reads its fields by
// control id.
class AddGatewayDialog : public QDialog, public AddGatewayView {
    Q_OBJECT

public:
    AddGatewayDialog(CUidAdd& logic, QWidget* parent = nullptr);
    // Null for an id that has no control.
    QWidget* control(int id) const { return controls_.value(id); }

    std::string GetText(int id) override;
    void ShowMessage(const std::string& text, MessageIcon icon) override;

private:
    // Referenced, not owned: the logic must outlive the dialog.
    CUidAdd& logic_;
    // Filled in the constructor; the widgets belong to the dialog as their Qt parent.
    QMap<int, QWidget*> controls_;
};

// Qt form of the gateway manager: a three-column list with mark boxes, and Add and Remove buttons,
// driven by CUidMng.
class GatewayManagerDialog : public QDialog, public GatewayManagerView {
    Q_OBJECT

public:
    GatewayManagerDialog(CUidMng& logic, CUidAdd& add_logic, QWidget* parent = nullptr);
    QTreeWidget* list() const { return list_; }
    QWidget* control(int id) const { return controls_.value(id); }

    void DeleteAllRows() override;
    void InsertRowAtTop(const std::string& name, const std::string& serial, const std::string& account) override;
    int RowCount() override;
    bool RowChecked(int row) override;
    void SetRowChecked(int row, bool checked) override;
    std::string RowText(int row, int column) override;
    bool RunAddDialog() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CUidMng& logic_;
    // Handed to each add dialog that RunAddDialog opens.
    CUidAdd& add_logic_;
    QTreeWidget* list_ = nullptr;
    QMap<int, QWidget*> controls_;
};
