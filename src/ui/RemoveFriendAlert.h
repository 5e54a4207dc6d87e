#pragma once

#include <QMessageBox>
#include <QString>

#include <optional>

class QPushButton;

// The modal warning that asks before a friend is removed: "Remove <name>?"
// (or "Remove this friend?" when the friend is gone), with the buttons
// "Remove" (the default) and "Cancel".
class RemoveFriendAlert : public QMessageBox
{
    Q_OBJECT

public:
    explicit RemoveFriendAlert(const std::optional<QString> &friendName, QWidget *parent = nullptr);

    // Runs the alert; true only when "Remove" was chosen.
    static bool confirm(const std::optional<QString> &friendName, QWidget *parent = nullptr);

    QPushButton *removeButton() const { return m_remove; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QPushButton *m_remove = nullptr;
    QPushButton *m_cancel = nullptr;
};
