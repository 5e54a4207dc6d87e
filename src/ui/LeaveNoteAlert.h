#pragma once

#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

// The modal alert that asks for a note to leave an absent friend: a message,
// an explanation, a one-line field that has the keyboard focus, and the
// buttons "Send" (the default) and "Cancel".
class LeaveNoteAlert : public QDialog
{
    Q_OBJECT

public:
    explicit LeaveNoteAlert(const QString &friendName, QWidget *parent = nullptr);

    // Runs the alert. The typed text without white space and line breaks at
    // either end; nothing for "Cancel", a closed alert or an empty result.
    static std::optional<QString> ask(const QString &friendName, QWidget *parent = nullptr);

    // The field's text trimmed as ask() returns it; nothing when empty.
    std::optional<QString> note() const;

    QString messageText() const;
    QString informativeText() const;
    QLineEdit *lineEdit() const { return m_field; }
    QPushButton *sendButton() const { return m_send; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QLabel *m_message = nullptr;
    QLabel *m_informative = nullptr;
    QLineEdit *m_field = nullptr;
    QPushButton *m_send = nullptr;
    QPushButton *m_cancel = nullptr;
};
