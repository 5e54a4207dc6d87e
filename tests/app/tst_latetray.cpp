// A desktop whose tray starts after the application (as at login), or shows
// none: run on a real X server where the tray host (NOOKLING_TEST_TRAY,
// xfce4-panel or trayer) starts NOOKLING_TEST_TRAY_DELAY seconds late. Until
// then a window says that no tray shows the icons; once the tray runs the
// window goes, the items are in the tray, the first-launch arrow points at
// the own item and a real click on it opens the popover.
#include "app/AppDelegate.h"
#include "app/ArrowOverlay.h"
#include "app/StatusItem.h"
#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/StoreSession.h"
#include "model/Preferences.h"
#include "platform/Notifier.h"
#include "platform/StatusNotifierItem.h"
#include "platform/SystemActivityPlatform.h"
#include "ui/NoTrayNotice.h"
#include "ui/PopoverWindow.h"

#include "TestSupport.h"
#include "TraySupport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

class SilentNotifier : public Notifier
{
public:
    void requestAuthorization() override { setAuthorization(Authorization::Authorized); }
    void post(const NotificationRequest &) override {}
};

} // namespace

class TestLateTray : public QObject
{
    Q_OBJECT

private slots:
    void noTrayThenATray();
};

void TestLateTray::noTrayThenATray()
{
    const bool notifierHost = qEnvironmentVariable("NOOKLING_TEST_TRAY") != QLatin1String("trayer");
    TemporaryHome home;
    BackendConfig config;
    config.sqlitePath = home.path() + QStringLiteral("/store/backend.sqlite3");
    const Profile profile(QStringLiteral("ann"));
    auto session = std::make_unique<StoreSession>(Backend::create(config, profile.backendDir()),
                                                  &systemActivityPlatform);
    AppDelegate app(profile, std::move(session), std::make_unique<SilentNotifier>());
    app.applicationDidFinishLaunching();
    StatusItem *own = app.mainStatusItem();
    QVERIFY(own);
    QCOMPARE(own->trayIcon()->kind(), TrayHostWatcher::Kind::None);

    // No tray yet: after a moment, a window says so and what to install.
    NoTrayNotice &notice = app.noTrayNotice();
    QVERIFY(eventually([&] { return notice.window() && notice.window()->isVisible(); }, 8000));
    const QString text = notice.window()->findChild<QLabel *>("explanation")->text();
    QVERIFY(text.contains("gnome-shell-extension-appindicator"));
    QVERIFY(!app.arrowOverlay().arrowWindow());

    // The tray starts: the window goes and the item is in it.
    const TrayHostWatcher::Kind expected =
        notifierHost ? TrayHostWatcher::Kind::Notifier : TrayHostWatcher::Kind::Embedded;
    QVERIFY(eventually([&] { return own->trayIcon()->kind() == expected; }, 20000));
    QVERIFY(eventually([&] { return !notice.window(); }));
    QRect place;
    if (notifierHost) {
        QVERIFY(eventually([&] { return isRegisteredWithWatcher(own); }));
        // The panel shows the item at its left end (the only one in it).
        QVERIFY(eventually([&] {
            const QImage panel =
                QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 40, 26).toImage();
            for (int x = 0; x < panel.width(); ++x)
                if (panel.pixelColor(x, 12) != QColor(0x20, 0x28, 0x30))
                    return true;
            return false;
        }));
        place = QRect(1, 2, 22, 22);
    } else {
        place = settledGeometry(own);
        QVERIFY(!place.isEmpty());
    }

    // The arrow that waited for a tray points at the item now.
    QVERIFY(eventually([&] {
        return app.arrowOverlay().arrowWindow() && app.arrowOverlay().arrowWindow()->isVisible();
    }));

    // A real click on the item opens the popover.
    QCOMPARE(QProcess::execute("xdotool", {"mousemove", QString::number(place.center().x()),
                                           QString::number(place.center().y()), "click", "1"}),
             0);
    QVERIFY(eventually([&] { return app.popover().isVisible(); }));
}

QTEST_MAIN(TestLateTray)
#include "tst_latetray.moc"
