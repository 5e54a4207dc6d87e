#include "DesktopInput.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

namespace DesktopInput {

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, arguments);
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
        pointer({"move", QString::number(at.x()), QString::number(at.y()), "sleep", "50"});
    else
        run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())});
}

void click(const QPoint &at, int button)
{
    if (isWayland())
        pointer({"move", QString::number(at.x()), QString::number(at.y()), "sleep", "80", "click",
                 waylandButton(button)});
    else
        run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
                        xButton(button)});
}

bool keys(const QStringList &names)
{
    if (!isWayland())
        return run("xdotool", QStringList{"key"} + names);
    QStringList arguments;
    for (const QString &name : names)
        arguments << "-k" << name << "-s"
                  << "30";
    return run("wtype", arguments);
}

bool type(const QString &text)
{
    if (isWayland())
        return run("wtype", {"-d", "10", text});
    return run("xdotool", {"type", "--delay", "20", text});
}

QImage screen(const QRect &area)
{
    if (!isWayland())
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage();
    QTemporaryDir folder;
    const QString file = folder.filePath("screen.png");
    const QString geometry = QStringLiteral("%1,%2 %3x%4")
                                 .arg(area.x())
                                 .arg(area.y())
                                 .arg(area.width())
                                 .arg(area.height());
    if (!run("grim", {"-g", geometry, file}))
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

} // namespace DesktopInput
