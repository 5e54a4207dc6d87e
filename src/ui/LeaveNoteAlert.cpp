/*
 * Builds a modal dialog for typing a short note and turns its outcome into an optional string. A
 * caller normally goes through ask(), which creates the dialog on the stack, blocks in exec() and
 * then reads the field through note(). Cancelling and sending only white space both come back as
 * nullopt, so a caller can't tell them apart.
 */
#include "ui/LeaveNoteAlert.h"

#include "model/DisplayText.h"
#include "ui/PanelWidgets.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

LeaveNoteAlert::LeaveNoteAlert(const QString &friendName, QWidget *parent) : QDialog(parent)
{
    // exec() makes the dialog modal by itself; this also covers an alert that is shown with
    // show().
    setModal(true);

    // The name comes from the friend's profile: shown as typed, never as markup.
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setText(QStringLiteral("Leave a message for ") +
                       displayText(friendName, displayNameLength));
    QFont bold = m_message->font();
    bold.setBold(true);
    m_message->setFont(bold);

    m_informative = new QLabel(this);
    m_informative->setObjectName(QStringLiteral("informative"));
    m_informative->setTextFormat(Qt::PlainText);
    m_informative->setWordWrap(true);
    m_informative->setText(QStringLiteral("They'll see it as a notification when they return."));

    m_field = new QLineEdit(this);
    // 250 × 24 points at the design's text size; larger text makes it larger.
    m_field->setFixedSize(PanelStyle::scaled(250), PanelStyle::scaled(24));
    m_field->setPlaceholderText(QStringLiteral("Type your message..."));
    m_field->setAccessibleName(QStringLiteral("Your message"));

    auto *buttons = new QDialogButtonBox(this);
    m_send = buttons->addButton(QStringLiteral("Send"), QDialogButtonBox::AcceptRole);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // Return in the text field presses Send, so a note can be sent without the mouse.
    m_send->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_message);
    layout->addWidget(m_informative);
    layout->addSpacing(4);
    layout->addWidget(m_field);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    // Keeps the dialog at its layout's size hint, so the user can't resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Taken over as the window's focus widget when the alert is shown.
    m_field->setFocus();
}

// Reads the field anew on each call and doesn't look at which button was pressed; ask() checks
// that first. For example, "  hi  " gives "hi", and "   " gives nullopt.
std::optional<QString> LeaveNoteAlert::note() const
{
    // QString::trimmed drops every Unicode space, tabs and line breaks.
    const QString text = m_field->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QString LeaveNoteAlert::messageText() const
{
    return m_message->text();
}

QString LeaveNoteAlert::informativeText() const
{
    return m_informative->text();
}

std::optional<QString> LeaveNoteAlert::ask(const QString &friendName, QWidget *parent)
{
    // exec() only hides the dialog when it ends, so the field can still be read below; the alert
    // is destroyed on return.
    LeaveNoteAlert alert(friendName, parent);
    if (alert.exec() != QDialog::Accepted)
        return std::nullopt;
    return alert.note();
}
