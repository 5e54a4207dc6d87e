#include "TraySupport.h"

#include "app/StatusItem.h"

#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextDocument>

QRect settledGeometry(const StatusItem *item)
{
    QRect last = item->geometry();
    QElapsedTimer stable, overall;
    stable.start();
    overall.start();
    while (stable.elapsed() < 500 && overall.elapsed() < 10000) {
        QTest::qWait(50);
        const QRect now = item->geometry();
        if (now != last || now.isEmpty()) {
            last = now;
            stable.restart();
        }
    }
    return last;
}

QString toolTipAsShown(const StatusItem *item)
{
    const QString sent = item->trayIcon()->toolTip();
    if (!Qt::mightBeRichText(sent))
        return sent;
    QTextDocument document;
    document.setHtml(sent);
    return document.toPlainText();
}
