// The details box "连接详情": a small read-only window of its own beside the main window, not
// modal, whose text the window logic refreshes while it is open.
#pragma once

#include <QDialog>
#include <string>

class QLabel;

class DetailsBox : public QDialog {
    Q_OBJECT

public:
    explicit DetailsBox(QWidget* parent = nullptr);
    void SetText(const std::string& text);
    std::string Text() const;

private:
    QLabel* text_ = nullptr;
};
