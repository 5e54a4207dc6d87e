#include "ui/DebugLogWindow.h"

#include "ui/ToolWindow.h"

#include "BuildInfo.h"
#include "diagnostics/DebugLog.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

DebugLogWindow &DebugLogWindow::shared()
{
    static DebugLogWindow instance;
    return instance;
}

QString DebugLogWindow::windowTitle(const QString &buildNumber)
{
    return QStringLiteral("Nookling Debug Log (build ") +
           (buildNumber.isEmpty() ? QStringLiteral("?") : buildNumber) + QStringLiteral(")");
}

namespace {

void scrollToEnd(QPlainTextEdit *view)
{
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}

void appendText(QPlainTextEdit *view, const QString &text)
{
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    scrollToEnd(view);
}

// Where a window of `size` opens: the bottom left corner, away from the
// tray's (trays sit at the top or at the bottom right), inside the primary
// screen's available area.
QRect placement(const QSize &size)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    constexpr int margin = 24;
    const QSize fitted = size.boundedTo(available.size() - QSize(2 * margin, 2 * margin));
    return QRect(
        QPoint(available.left() + margin, available.bottom() + 1 - margin - fitted.height()),
        fitted);
}

} // namespace

void DebugLogWindow::showWindow()
{
    DebugLog &log = DebugLog::shared();
    log.restartClock();

    // A tool window: no taskbar entry. Not kept above other windows: it
    // would hide Nookling's own (the crop square, the update dialog).
    auto *window = new QWidget(nullptr, Qt::Tool);
    window->setAttribute(Qt::WA_DeleteOnClose);
    keepOutOfTaskbar(window);
    window->setWindowTitle(windowTitle(QString::fromUtf8(BuildInfo::buildNumber)));

    auto *view = new QPlainTextEdit(window);
    view->setAccessibleName(QStringLiteral("Debug log"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(11);
    font.setWeight(QFont::Normal);
    view->setFont(font);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Qt::black);
    palette.setColor(QPalette::Text, Qt::green);
    view->setPalette(palette);
    view->setFrameShape(QFrame::NoFrame);
    view->setPlainText(log.text());

    QObject::connect(&log, &DebugLog::lineAppended, view,
                     [view](const QString &line) { appendText(view, line); });

    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);

    window->setGeometry(placement(QSize(500, 400)));
    window->show();
    window->raise();
    scrollToEnd(view);

    // A window shown earlier stays open; only the reference moves on.
    m_window = window;
    m_textView = view;

    DebugLog::log(QStringLiteral("Debug window opened"));
}
