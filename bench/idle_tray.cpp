// The smallest Qt tray program: one QSystemTrayIcon and the event loop. The
// idle benchmark (run-idle-bench.sh) measures it beside Nookling as the
// baseline of what a tray program costs while nothing happens.
//
// `--tick-ms N` adds a repeating timer that does nothing, every N ms: the
// cost of waking alone, without any work.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap picture(22, 22);
    picture.fill(Qt::darkCyan);
    QSystemTrayIcon icon{QIcon(picture)};
    icon.setToolTip(QStringLiteral("idle baseline"));
    icon.show();

    QTimer tick;
    const QStringList arguments = QApplication::arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--tick-ms"));
        at >= 0 && at + 1 < arguments.size()) {
        tick.setInterval(arguments.at(at + 1).toInt());
        QObject::connect(&tick, &QTimer::timeout, &tick, [] {});
        tick.start();
    }
    return app.exec();
}
