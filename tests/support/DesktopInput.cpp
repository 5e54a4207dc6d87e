/*
 * Drives the desktop by starting one external tool per action and waiting for it to end. Public
 * functions choose their route by asking isWayland() at the time of the call, and every tool goes
 * through run(), pointer actions on Wayland by way of pointer(). Pictures come from Qt on X11 and
 * from a file written by grim on Wayland; waitUntilShown() compares those with the widget's own
 * rendering. Nothing is remembered between calls.
 */
#include "DesktopInput.h"

#include "WaylandInput.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

namespace DesktopInput {

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, arguments);
    // True only for a tool that ended by itself with code 0 within 20 seconds. One still running
    // after that is killed when the QProcess is destroyed.
    return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

bool pointer(const QStringList &commands)
{
    const QRect layout = QGuiApplication::primaryScreen()->geometry();
    return run(qEnvironmentVariable("NOOKLING_TEST_WL_POINTER"),
               QStringList{QString::number(layout.width()), QString::number(layout.height())} +
                   commands);
}

const char *xButton(int button)
{
    // Any number other than 2 or 3 counts as the left button, as in waylandButton().
    return button == 3 ? "3" : button == 2 ? "2" : "1";
}

QString waylandButton(int button)
{
    return button == 3   ? QStringLiteral("right")
           : button == 2 ? QStringLiteral("middle")
                         : QStringLiteral("left");
}

} // namespace

bool isWayland()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void move(const QPoint &at)
{
    if (isWayland())
        pointer(pointerApproach(at, 50));
    else
        run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())});
}

void click(const QPoint &at, int button)
{
    // Approach and click go to the tool in a single run, so the click follows at the place just
    // reached.
    if (isWayland())
        pointer(pointerApproach(at, 80) + QStringList{"click", waylandButton(button)});
    else
        run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
                        xButton(button)});
}

bool keys(const QStringList &names)
{
    if (!isWayland())
        return run("xdotool", QStringList{"key"} + names);
    return run("wtype", keyboardKeys(names));
}

bool type(const QString &text)
{
    if (isWayland())
        return run("wtype", keyboardText(text, 10));
    return run("xdotool", {"type", "--delay", "20", text});
}

QImage screen(const QRect &area)
{
    if (!isWayland())
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage();
    // The folder and its picture are deleted on return, so the image has to be loaded before that.
    QTemporaryDir folder;
    const QString file = folder.filePath("screen.png");
    // QRect(10, 20, 300, 200) becomes "10,20 300x200".
    const QString geometry = QStringLiteral("%1,%2 %3x%4")
                                 .arg(area.x())
                                 .arg(area.y())
                                 .arg(area.width())
                                 .arg(area.height());
    if (!run("grim", {"-g", geometry, file}))
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

bool waitUntilShown(QWidget *window, int timeoutMs)
{
    if (!isWayland())
        return true;
    QElapsedTimer clock;
    clock.start();
    do {
        // Read anew in each round, since the window may move, resize or repaint while events are
        // handled.
        const QRect area = window->geometry();
        const QImage drawn = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage shown = screen(area);
        // Equal sizes make a coordinate mean the same point in both pictures and keep pixel()
        // within bounds.
        if (!drawn.isNull() && shown.size() == area.size() && drawn.size() == area.size()) {
            // Most of the inside alike (the edges may be shaded by the
            // compositor or rounded).
            int alike = 0;
            int total = 0;
            // Every second pixel of the middle three quarters: a 160 by 80 window is sampled at x
            // 20 to 138 and y 10 to 68, which is 1800 points, of which 1620 must be alike.
            for (int y = area.height() / 8; y < area.height() * 7 / 8; y += 2)
                for (int x = area.width() / 8; x < area.width() * 7 / 8; x += 2) {
                    const QRgb a = drawn.pixel(x, y);
                    const QRgb b = shown.pixel(x, y);
                    ++total;
                    if (qAbs(qRed(a) - qRed(b)) < 12 && qAbs(qGreen(a) - qGreen(b)) < 12 &&
                        qAbs(qBlue(a) - qBlue(b)) < 12)
                        ++alike;
                }
            // A window one pixel wide yields no samples, and 0 >= 0 would pass as a match without
            // the first test.
            if (total > 0 && alike * 10 >= total * 9)
                return true;
        }
        QTest::qWait(30);
    } while (clock.elapsed() < timeoutMs);
    return false;
}

} // namespace DesktopInput
