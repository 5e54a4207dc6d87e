/*
 * Asks whether a friend should really be removed and turns the button pressed into a yes or no for
 * the caller.
 */
#include "ui/RemoveFriendAlert.h"
#include "model/DisplayText.h"

#include <QPushButton>

RemoveFriendAlert::RemoveFriendAlert(const std::optional<QString> &friendName, QWidget *parent)
    : QMessageBox(parent)
{
    setIcon(QMessageBox::Warning);
    // The name comes from the friend's profile: shown as typed, never as markup.
    setTextFormat(Qt::PlainText);
    setText(
        QStringLiteral("Remove ") +
        (friendName ? displayText(*friendName, displayNameLength) : QStringLiteral("this friend")) +
        QStringLiteral("?"));
    setInformativeText(QStringLiteral("This will remove them from your menu bar and end the "
                                      "friendship. They'll no longer be able to see your status "
                                      "or poke you."));
    m_remove = addButton(QStringLiteral("Remove"), QMessageBox::AcceptRole);
    m_cancel = addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    setDefaultButton(m_remove);
    // Escape and closing the window both count as Cancel, so dismissing the box removes nobody.
    setEscapeButton(m_cancel);
}

bool RemoveFriendAlert::confirm(const std::optional<QString> &friendName, QWidget *parent)
{
    // exec() blocks in its own event loop until the box closes. The clicked button is read while
    // the alert still exists, as its buttons die with it.
    RemoveFriendAlert alert(friendName, parent);
    alert.exec();
    return alert.clickedButton() == alert.removeButton();
}
