// The smallest Qt tray program: one QSystemTrayIcon and the event loop. The
// idle benchmark (run-idle-bench.sh) measures it beside Nookling as the
// baseline of what a tray program costs while nothing happens.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap picture(22, 22);
    picture.fill(Qt::darkCyan);
    QSystemTrayIcon icon{QIcon(picture)};
    icon.setToolTip(QStringLiteral("idle baseline"));
    icon.show();
    return app.exec();
}
