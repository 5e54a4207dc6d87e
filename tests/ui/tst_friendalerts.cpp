/*
 * Tests the two modal friend dialogs, one that takes a note and one that confirms a removal, both
 * as plain objects and through their blocking static calls. For a blocking call, a callback is
 * handed to whenModal first; it then works the dialog as a user would while ask() or confirm()
 * waits. The callback leaves what it saw in captured locals, which are compared once the call has
 * returned. The fit under larger desktop text is checked by showing each alert under LargerText
 * and gathering faults with layoutFaults.
 */
#include "ui/LeaveNoteAlert.h"
#include "ui/RemoveFriendAlert.h"

#include "LayoutChecks.h"
#include "ModalSupport.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>

namespace {

// The ways a user can end either dialog. ClickAffirmative means the send button in the note tests
// and the remove button in the removal tests.
enum class Answer { ClickAffirmative, PressEnter, ClickCancel, PressEscape, Close };

} // namespace

// Lets the data tables carry an Answer in a column. The macro specialises a Qt template, so it has
// to stand at global scope, after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Answer)

class TestFriendAlerts : public QObject
{
    Q_OBJECT

private slots:
    void leaveNoteContent();
    void leaveNoteAnswer_data();
    void leaveNoteAnswer();
    void leaveNoteFieldHasFocus();

    void removeContent_data();
    void removeContent();
    void removeAnswer_data();
    void removeAnswer();

    void alertsFitLargerText_data();
    void alertsFitLargerText();
};

void TestFriendAlerts::leaveNoteContent()
{
    // The name holds markup on purpose: if it were read as rich text, the tags would vanish and
    // Robin would turn italic.
    LeaveNoteAlert alert(QStringLiteral("<i>Robin</i>"));
    QCOMPARE(alert.messageText(), QStringLiteral("Leave a message for <i>Robin</i>"));
    QCOMPARE(alert.findChild<QLabel *>(QStringLiteral("message"))->textFormat(), Qt::PlainText);
    QCOMPARE(alert.informativeText(),
             QStringLiteral("They'll see it as a notification when they return."));
    QCOMPARE(alert.lineEdit()->size(), QSize(250, 24));
    QCOMPARE(alert.lineEdit()->placeholderText(), QStringLiteral("Type your message..."));
    QVERIFY(alert.lineEdit()->text().isEmpty());
    QCOMPARE(alert.sendButton()->text(), QStringLiteral("Send"));
    QCOMPARE(alert.cancelButton()->text(), QStringLiteral("Cancel"));
    // The default button is the one that Enter presses, so Enter sends and never cancels.
    QVERIFY(alert.sendButton()->isDefault());
    QVERIFY(!alert.cancelButton()->isDefault());
    QVERIFY(alert.isModal());
    // Exactly the two buttons.
    QCOMPARE(alert.findChildren<QPushButton *>().size(), 2);
}

void TestFriendAlerts::alertsFitLargerText_data()
{
    QTest::addColumn<bool>("note"); // else the removal's alert
    QTest::addColumn<qreal>("factor");
    QTest::newRow("note, 150 %") << true << 1.5;
    QTest::newRow("note, 200 %") << true << 2.0;
    QTest::newRow("remove, 150 %") << false << 1.5;
    QTest::newRow("remove, 200 %") << false << 2.0;
}

// With larger desktop text each alert grows: every text, the field and the
// buttons have their room, inside the window and over no other.
void TestFriendAlerts::alertsFitLargerText()
{
    QFETCH(bool, note);
    QFETCH(qreal, factor);
    // Set before the alert is built, so the alert is laid out with the larger font from the start.
    // As it is declared first it is also destroyed last, and the old font returns only after the
    // alert is gone.
    const LargerText larger(factor);
    // A long name makes the message wide, which puts more strain on the layout than a short one.
    const QString name = QStringLiteral("Robin Goodfellow of the Long Name");
    std::unique_ptr<QDialog> alert;
    if (note)
        alert = std::make_unique<LeaveNoteAlert>(name);
    else
        alert = std::make_unique<RemoveFriendAlert>(name);
    alert->show();
    // Geometry is measured only once the window is really on screen, when its layout has been
    // applied.
    QVERIFY(QTest::qWaitForWindowExposed(alert.get()));
    // The dialog is both the window that bounds the widgets and the parent whose children are
    // searched.
    const QStringList faults = layoutFaults(alert.get(), alert.get());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
    if (note) {
        // The cast is sound because `note` decided above which class was created.
        const QLineEdit *field = static_cast<LeaveNoteAlert *>(alert.get())->lineEdit();
        QVERIFY(field->height() >= field->fontMetrics().height());
        // The field must widen with the text: at 1.5 it needs 375 - 1 = 374 pixels, at 2.0 it
        // needs 499. The one pixel allows for rounding.
        QVERIFY(field->width() >= qRound(250 * factor) - 1);
    }
}

// An invalid QVariant in `expected` stands for an answer without a note, which is not the same as
// a note without text.
void TestFriendAlerts::leaveNoteAnswer_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QVariant>("expected"); // invalid: nothing

    QTest::newRow("send") << "See you at six" << Answer::ClickAffirmative
                          << QVariant("See you at six");
    QTest::newRow("enter sends") << "On my way" << Answer::PressEnter << QVariant("On my way");
    QTest::newRow("send trims spaces")
        << "   hi there  " << Answer::ClickAffirmative << QVariant("hi there");
    // Tabs, line breaks and the U+2028 line separator go from both ends, while the line feed
    // between the two words stays.
    QTest::newRow("send trims tabs and line breaks")
        << "\t\n hi\nthere \r\n\u2028" << Answer::ClickAffirmative << QVariant("hi\nthere");
    QTest::newRow("send keeps inner spaces")
        << "a  b" << Answer::ClickAffirmative << QVariant("a  b");
    QTest::newRow("send nothing") << "" << Answer::ClickAffirmative << QVariant();
    // Nothing is left after trimming, so the click on the send button counts as no note.
    QTest::newRow("send only spaces") << "     " << Answer::ClickAffirmative << QVariant();
    QTest::newRow("send only spaces and line breaks")
        << " \n \t\r\n " << Answer::ClickAffirmative << QVariant();
    QTest::newRow("cancel") << "Hello" << Answer::ClickCancel << QVariant();
    QTest::newRow("escape") << "Hello" << Answer::PressEscape << QVariant();
    QTest::newRow("closed") << "Hello" << Answer::Close << QVariant();
}

// Runs one row: the callback types the text and answers the dialog, then the value that ask()
// returns is held against the row.
void TestFriendAlerts::leaveNoteAnswer()
{
    QFETCH(QString, typed);
    QFETCH(Answer, answer);
    QFETCH(QVariant, expected);

    QString seenMessage;
    bool wasLeaveNoteAlert = false;
    // Has to be registered before ask(), which does not return until the dialog has been answered.
    whenModal([&](QWidget *modal) {
        auto *alert = qobject_cast<LeaveNoteAlert *>(modal);
        wasLeaveNoteAlert = alert != nullptr;
        // A dialog of another kind is closed so that ask() can return. The flag then fails the
        // test below, since a QVERIFY in here would leave only the lambda.
        if (!alert) {
            modal->close();
            return;
        }
        seenMessage = alert->messageText();
        QLineEdit *field = alert->lineEdit();
        // Typed where a user types: into the focused field. Line breaks cannot
        // be typed into a one-line field, so text holding them is pasted in.
        if (typed.contains(QLatin1Char('\n')) || typed.contains(QLatin1Char('\r')))
            field->insert(typed);
        else
            QTest::keyClicks(field, typed);
        switch (answer) {
        case Answer::ClickAffirmative:
            QTest::mouseClick(alert->sendButton(), Qt::LeftButton);
            break;
        case Answer::PressEnter:
            // Return goes to the field, where a user's focus is, and must travel from there to the
            // dialog's default button.
            QTest::keyClick(field, Qt::Key_Return);
            break;
        case Answer::ClickCancel:
            QTest::mouseClick(alert->cancelButton(), Qt::LeftButton);
            break;
        case Answer::PressEscape:
            QTest::keyClick(field, Qt::Key_Escape);
            break;
        case Answer::Close:
            alert->close();
            break;
        }
    });
    const std::optional<QString> note = LeaveNoteAlert::ask(QStringLiteral("Robin"));

    QVERIFY(wasLeaveNoteAlert);
    QCOMPARE(seenMessage, QStringLiteral("Leave a message for Robin"));
    // Whether there is a note at all is compared first; the text is read only when there is one.
    QCOMPARE(note.has_value(), expected.isValid());
    if (note)
        QCOMPARE(*note, expected.toString());
}

// Proves the focus twice: by asking Qt which widget has it, and by typing into the window without
// naming a widget.
void TestFriendAlerts::leaveNoteFieldHasFocus()
{
    QWidget *focused = nullptr;
    QLineEdit *field = nullptr;
    whenModal([&](QWidget *modal) {
        auto *alert = qobject_cast<LeaveNoteAlert *>(modal);
        // Must be read while the dialog is open, because the focus moves on when it closes.
        focused = QApplication::focusWidget();
        field = alert ? alert->lineEdit() : nullptr;
        // Keys sent to the window reach the field without clicking it first.
        QWindow *window = modal->windowHandle();
        for (const char key : QByteArrayLiteral("typed"))
            QTest::keyClick(window, key);
        QTest::keyClick(window, Qt::Key_Return);
    });
    const std::optional<QString> note = LeaveNoteAlert::ask(QStringLiteral("Robin"));
    // Checked first because two null pointers would pass the comparison that follows.
    QVERIFY(field);
    QCOMPARE(focused, field);
    QCOMPARE(note, std::optional<QString>(QStringLiteral("typed")));
}

void TestFriendAlerts::removeContent_data()
{
    QTest::addColumn<QVariant>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("named") << QVariant(QStringLiteral("Robin")) << "Remove Robin?";
    QTest::newRow("vanished") << QVariant() << "Remove this friend?";
    QTest::newRow("markup shown as typed")
        << QVariant(QStringLiteral("<b>Eve</b>")) << "Remove <b>Eve</b>?";
}

void TestFriendAlerts::removeContent()
{
    QFETCH(QVariant, name);
    QFETCH(QString, message);
    // Turns the table's invalid QVariant into an absent name, the case in which the alert words
    // its question without one.
    const std::optional<QString> friendName =
        name.isValid() ? std::optional<QString>(name.toString()) : std::nullopt;

    RemoveFriendAlert alert(friendName);
    QCOMPARE(alert.text(), message);
    QCOMPARE(alert.textFormat(), Qt::PlainText);
    QCOMPARE(alert.informativeText(),
             QStringLiteral("This will remove them from your menu bar and end the friendship. "
                            "They'll no longer be able to see your status or poke you."));
    QCOMPARE(alert.icon(), QMessageBox::Warning);
    QCOMPARE(alert.buttons().size(), 2);
    // The remove button comes first in the list; with the size checked above, at(0) is within
    // range.
    QCOMPARE(alert.buttons().at(0), alert.removeButton());
    QCOMPARE(alert.removeButton()->text(), QStringLiteral("Remove"));
    QCOMPARE(alert.cancelButton()->text(), QStringLiteral("Cancel"));
    QCOMPARE(alert.defaultButton(), alert.removeButton());
    // Escape and closing the window both count as this button, which is why those rows expect
    // false.
    QCOMPARE(alert.escapeButton(), alert.cancelButton());
}

void TestFriendAlerts::removeAnswer_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("remove") << Answer::ClickAffirmative << true;
    QTest::newRow("enter takes the default") << Answer::PressEnter << true;
    QTest::newRow("cancel") << Answer::ClickCancel << false;
    QTest::newRow("escape") << Answer::PressEscape << false;
    QTest::newRow("closed") << Answer::Close << false;
}

void TestFriendAlerts::removeAnswer()
{
    QFETCH(Answer, answer);
    QFETCH(bool, confirmed);

    QString seenMessage;
    whenModal([&](QWidget *modal) {
        auto *alert = qobject_cast<RemoveFriendAlert *>(modal);
        // Closing a wrong dialog lets confirm() return; `seenMessage` is then never filled in, so
        // the last comparison fails.
        if (!alert) {
            modal->close();
            return;
        }
        seenMessage = alert->text();
        switch (answer) {
        case Answer::ClickAffirmative:
            QTest::mouseClick(alert->removeButton(), Qt::LeftButton);
            break;
        case Answer::PressEnter:
            // There is no text field here, so the key goes to the alert itself and reaches its
            // default button.
            QTest::keyClick(alert, Qt::Key_Return);
            break;
        case Answer::ClickCancel:
            QTest::mouseClick(alert->cancelButton(), Qt::LeftButton);
            break;
        case Answer::PressEscape:
            QTest::keyClick(alert, Qt::Key_Escape);
            break;
        case Answer::Close:
            alert->close();
            break;
        }
    });
    // Without a name the alert asks about "this friend", which the next line checks as seen in the
    // open dialog.
    QCOMPARE(RemoveFriendAlert::confirm(std::nullopt), confirmed);
    QCOMPARE(seenMessage, QStringLiteral("Remove this friend?"));
}

QTEST_MAIN(TestFriendAlerts)
#include "tst_friendalerts.moc"
