/*
 * Checks displayText() against a table: each row of shown_data() gives a text, a length limit,
 * whether line breaks may stay and the exact string expected back, and shown() runs once per row.
 * The rows with a limit of 0 come back uncut. No application object is created, so the function
 * has to work without one.
 */
#include "model/DisplayText.h"

#include <QTest>

class TestDisplayText : public QObject
{
    Q_OBJECT

private slots:
    void shown_data();
    void shown();
};

void TestDisplayText::shown_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<bool>("multiline");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << "Ann & <b>Bob</b>" << 0 << false << "Ann & <b>Bob</b>";
    QTest::newRow("empty") << "" << 10 << false << "";
    QTest::newRow("overrides and isolates dropped")
        << QStringLiteral("a\u202Eb\u202Dc\u2066d\u2069e\u202Af") << 0 << false << "abcdef";
    QTest::newRow("controls become spaces")
        << QStringLiteral("a\u0000b\u0007c\u001Bd\u007Fe\u0085f") << 0 << false << "a b c d e f";
    // Each of the three break characters turns into a space of its own: the \r\n at the end leaves
    // two, neither merged nor trimmed.
    QTest::newRow("line breaks in one line") << "one\ntwo\r\n" << 0 << false << "one two  ";
    QTest::newRow("line breaks kept where asked") << "one\ntwo" << 0 << true << "one\ntwo";
    QTest::newRow("cut with an ellipsis") << "abcdef" << 3 << false << QStringLiteral("abc\u2026");
    QTest::newRow("exactly the length") << "abc" << 3 << false << "abc";
    QTest::newRow("dropped characters do not count")
        << QStringLiteral("\u202E\u202Eabc") << 3 << false << "abc";
    // The text is five UTF-16 units long and a cut after two would split the first emoji; the
    // expected text keeps it whole.
    QTest::newRow("no half of a surrogate pair") << QStringLiteral("a\U0001F600\U0001F600") << 2
                                                 << false << QStringLiteral("a\U0001F600\u2026");
    QTest::newRow("right-to-left isolated")
        << QStringLiteral("\u05E9\u05DC\u05D5\u05DD abc") << 0 << false
        << QStringLiteral("\u2068\u05E9\u05DC\u05D5\u05DD abc\u2069");
    QTest::newRow("arabic isolated")
        << QStringLiteral("\u0645\u0631\u062D\u0628\u0627") << 0 << false
        << QStringLiteral("\u2068\u0645\u0631\u062D\u0628\u0627\u2069");
}

void TestDisplayText::shown()
{
    QFETCH(QString, text);
    QFETCH(int, maxLength);
    QFETCH(bool, multiline);
    QFETCH(QString, shown);
    QCOMPARE(displayText(text, maxLength, multiline), shown);
}

QTEST_APPLESS_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
