#pragma once

#include <QPointer>
#include <QString>

#include <QPlainTextEdit>
#include <QWidget>

// The floating window that shows the debug log. The log itself (DebugLog)
// collects lines whether or not this window was ever opened; opening it shows
// everything logged so far and follows new lines.
class DebugLogWindow
{
public:
    static DebugLogWindow &shared();

    // Restarts the log clock, builds and shows the window (replacing, not
    // closing, a previously shown one), then logs "Debug window opened".
    void showWindow();

    QWidget *window() const { return m_window; }
    QPlainTextEdit *textView() const { return m_textView; }

    // "Nookling Debug Log (build N)", with "?" when the build number is empty.
    static QString windowTitle(const QString &buildNumber);

private:
    DebugLogWindow() = default;
    QPointer<QWidget> m_window;
    QPointer<QPlainTextEdit> m_textView;
};
