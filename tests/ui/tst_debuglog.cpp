/*
 * Checks the debug log and its window: the text of a formatted line, when and in what order logged
 * lines appear, and the window's look, place and contents. The log and the window are reached
 * through shared(), so lines logged by one test are still there in the next; checks on new lines
 * therefore look only past a remembered size or at the end of the text. A logged line appears only
 * once the event loop has run, so the tests process events or retry before they expect it.
 */
#include "diagnostics/DebugLog.h"
#include "ui/DebugLogWindow.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

class TestDebugLog : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void linesAppearInCallOrderAfterTheCallReturns();
    void windowShowsEarlierLinesAndFollowsNewOnes();
    void windowTitle_data();
    void windowTitle();
};

void TestDebugLog::lineFormat_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");
    QTest::newRow("zero") << 0.0 << "Debug window opened"
                          << "[0.00s] Debug window opened\n";
    QTest::newRow("one and a half") << 1.5 << "x"
                                    << "[1.50s] x\n";
    // Shows both halves of the number format: .456 rounds up to .46, and the three digits before
    // the point are neither padded nor cut.
    QTest::newRow("rounded, no fixed width") << 123.456 << "late"
                                             << "[123.46s] late\n";
    QTest::newRow("line feeds kept as they are") << 2.0 << "a\nb"
                                                 << "[2.00s] a\nb\n";
    QTest::newRow("empty message") << 0.004 << ""
                                   << "[0.00s] \n";
    QTest::newRow("non-ASCII") << 0.25 << "FriendStore \u2013 \u00e9\U0001F600"
                               << "[0.25s] FriendStore \u2013 \u00e9\U0001F600\n";
}

void TestDebugLog::lineFormat()
{
    QFETCH(double, seconds);
    QFETCH(QString, message);
    QFETCH(QString, line);
    QCOMPARE(DebugLog::formatLine(seconds, message), line);
}

// The whole round trip of a line: log() returns with the text unchanged, the event loop then
// delivers the appends, and the new tail holds them in the order of the calls.
void TestDebugLog::linesAppearInCallOrderAfterTheCallReturns()
{
    DebugLog &log = DebugLog::shared();
    // Delivers lines still queued from earlier, which would otherwise land after `before` is taken
    // and spoil both the count and the pattern.
    QCoreApplication::processEvents();
    const qsizetype before = log.text().size();

    DebugLog::log(QStringLiteral("first"));
    DebugLog::log(QStringLiteral("second"));
    DebugLog::log(QStringLiteral("third"));
    // The appends are queued to the main thread: nothing is there yet.
    QCOMPARE(log.text().size(), before);

    // The spy is attached before the event loop runs again, so none of the three queued appends
    // can slip past it.
    QSignalSpy appended(&log, &DebugLog::lineAppended);
    QTRY_COMPARE(appended.size(), 3);
    const QString added = log.text().mid(before);
    // The seconds differ from run to run and are matched by shape alone; the anchors at both ends
    // rule out a stray line before, between or after the three.
    static const QRegularExpression pattern(
        QStringLiteral("^\\[\\d+\\.\\d\\ds\\] first\n\\[\\d+\\.\\d\\ds\\] second\n"
                       "\\[\\d+\\.\\d\\ds\\] third\n$"));
    QVERIFY2(pattern.match(added).hasMatch(), qPrintable(added));
}

void TestDebugLog::windowShowsEarlierLinesAndFollowsNewOnes()
{
    DebugLog::log(QStringLiteral("logged before the window"));
    // Puts the line into the log before the window is shown, so the window can have it only by
    // taking over earlier text.
    QCoreApplication::processEvents();

    DebugLogWindow &window = DebugLogWindow::shared();
    window.showWindow();
    QWidget *shown = window.window();
    QVERIFY(shown);
    QVERIFY(shown->isVisible());
    QCOMPARE(shown->size(), QSize(500, 400));
    // Not above Nookling's other windows, and away from the tray's corner:
    // the bottom left of the screen's available area.
    QVERIFY(!shown->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    const QRect available = shown->screen()->availableGeometry();
    QVERIFY(available.contains(shown->geometry()));
    QVERIFY(shown->geometry().center().x() < available.center().x());
    // Screen y grows downwards, so a larger y than the centre's means the lower half.
    QVERIFY(shown->geometry().center().y() > available.center().y());
    // A tool window: no taskbar entry.
    QCOMPARE(shown->windowFlags() & Qt::WindowType_Mask, Qt::Tool);

    QPlainTextEdit *view = window.textView();
    QVERIFY(view->isReadOnly());
    QCOMPARE(view->palette().color(QPalette::Base), QColor(Qt::black));
    QCOMPARE(view->palette().color(QPalette::Text), QColor(Qt::green));
    // Monospaced as a person sees it: every character of a log line takes
    // the same width (fontconfig may give a font that Qt does not flag as
    // fixed pitch, such as Noto Sans Mono, though all its glyphs are).
    const QFontMetricsF metrics(view->font());
    // Mixes narrow characters such as i and l with wide ones such as W and M, which a proportional
    // font would give different widths.
    for (const QChar c : QStringLiteral("il.[]0WM: m"))
        QCOMPARE(metrics.horizontalAdvance(c), metrics.horizontalAdvance(QLatin1Char('x')));
    QCOMPARE(view->font().pointSizeF(), 11.0);

    QVERIFY(view->toPlainText().contains(QStringLiteral("] logged before the window\n")));
    // Opening restarts the clock just before its own line.
    QTRY_VERIFY(view->toPlainText().endsWith(QStringLiteral("s] Debug window opened\n")));
    // Accepts 0.00 to 0.09 seconds, which leaves a slow machine some time yet fails if the clock
    // had kept running from the start.
    static const QRegularExpression opened(
        QStringLiteral("\\[0\\.0\\ds\\] Debug window opened\n$"));
    QVERIFY2(opened.match(view->toPlainText()).hasMatch(),
             qPrintable(view->toPlainText().right(60)));

    DebugLog::log(QStringLiteral("after the window"));
    QTRY_VERIFY(view->toPlainText().endsWith(QStringLiteral("s] after the window\n")));
    // The view must hold the complete log, not merely end with the right line.
    QCOMPARE(view->toPlainText(), DebugLog::shared().text());

    // A second window replaces the reference; the first stays open.
    window.showWindow();
    // `shown` still points to the first window, while window() and textView() now answer for the
    // second.
    QVERIFY(window.window() != shown);
    QVERIFY(shown->isVisible());
    QTRY_VERIFY(
        window.textView()->toPlainText().endsWith(QStringLiteral("s] Debug window opened\n")));
}

void TestDebugLog::windowTitle_data()
{
    QTest::addColumn<QString>("build");
    QTest::addColumn<QString>("title");
    QTest::newRow("number") << "42"
                            << "Nookling Debug Log (build 42)";
    QTest::newRow("missing") << ""
                             << "Nookling Debug Log (build ?)";
}

void TestDebugLog::windowTitle()
{
    QFETCH(QString, build);
    QFETCH(QString, title);
    QCOMPARE(DebugLogWindow::windowTitle(build), title);
}

QTEST_MAIN(TestDebugLog)
#include "tst_debuglog.moc"
