// Two people who have never used the application, each on a desktop of their
// own (Xvfb, a tray host, private session and system buses and a notification
// server), on one shared store (the embedded SQLite file or the throwaway
// PostgreSQL server, NOOKLING_TEST_ENGINE). The tray host is desktop.sh's
// choice by NOOKLING_TEST_TRAY: trayer, an XEmbed tray that says where each
// item is, or xfce4-panel or waybar in a sway session, StatusNotifierItem
// hosts that do not, where the items are found on the screen by their
// pictures (E2eInstance.h). Both start
// with empty home folders and walk the onboarding from the first click on their
// own tray icon (through the darkening, under the arrow that points at it) to
// "Done": a name, a photo from a file cropped in the crop window, the invite
// code copied, and Bob typing Ann's code. Then each tray shows the other, and a
// poke chosen in Ann's menu for Bob plays on Ann's item at Bob's. Everything
// the users do is real pointer and key input (xdotool, or in the Wayland
// session a mouse on the compositor's seat and wtype); the automation
// interface only reads state and takes screenshots.
//
// NOOKLING_DOCS_SCREENSHOTS=DIR saves a picture of every onboarding step
// (the popover, or the window in front of it) to DIR.
#include "BackendTestEnvironment.h"
#include "E2eInstance.h"
#include "HostMenuRows.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <functional>
#include <memory>

namespace {

using e2e::geometryOf;
using e2e::Instance;
using e2e::rectOf;
using e2e::waitMs;

const QString notifications = QStringLiteral("org.freedesktop.Notifications");

// The onboarding's steps, as the popover reports them.
enum Step { welcome, name, photo, shareCode, enterCode, enableNotifications, done };

QJsonObject popoverOf(Instance &instance)
{
    return instance.state().value(QStringLiteral("popover")).toObject();
}

QJsonObject onboardingOf(Instance &instance)
{
    return popoverOf(instance).value(QStringLiteral("onboarding")).toObject();
}

int stepOf(Instance &instance)
{
    return onboardingOf(instance).value(QStringLiteral("step")).toInt(-1);
}

// Where a control of the shown step is, empty while it is hidden.
QRect partOf(Instance &instance, const QString &part)
{
    return rectOf(
        onboardingOf(instance).value(QStringLiteral("parts")).toObject().value(part).toArray());
}

bool partEnabled(Instance &instance, const QString &part)
{
    return onboardingOf(instance)
        .value(QStringLiteral("parts"))
        .toObject()
        .value(part + QStringLiteral("Enabled"))
        .toBool();
}

QJsonObject windowOf(Instance &instance, const QString &which)
{
    return instance.state().value(which).toObject();
}

QRect placeIn(const QJsonObject &object, const QString &key)
{
    return rectOf(object.value(key).toArray());
}

// The entry titled `title` among `entries` of a menu description.
QJsonObject entryTitled(const QJsonArray &entries, const QString &title)
{
    for (const QJsonValue &value : entries) {
        if (value.toObject().value(QStringLiteral("title")).toString() == title)
            return value.toObject();
    }
    return {};
}

} // namespace

class TestOnboardingE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void firstClickOnTheOwnIconShowsTheWelcome();
    void getStartedAndANameGoOnline();
    void photoChosenFromAFileAndCropped();
    void inviteCodeCopied();
    void secondTypesTheFirstsCodeAndAdds();
    void notificationsEnabledAndDone();
    void eachBarShowsTheOther();
    void pokeChosenByClicksPlaysAtTheFriends();
    void nameChangedInTheCardReachesTheFriend();
    void quitChosenFromTheOwnItemsMenu();

private:
    bool applicationsRunning() const;
    QString endedApplications();
    void waitUntil(const std::function<bool()> &condition);
    // Saves the popover (or `area` of the screen) as `name`.png when
    // NOOKLING_DOCS_SCREENSHOTS names a folder.
    void screenshot(Instance &instance, const QString &name, QRect area = {});

    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<Instance> m_ann;
    std::unique_ptr<Instance> m_bob;
    QString m_annCode;
};

bool TestOnboardingE2e::applicationsRunning() const
{
    return e2e::allRunning({m_ann.get(), m_bob.get()});
}

QString TestOnboardingE2e::endedApplications()
{
    return e2e::endedApplications({m_ann.get(), m_bob.get()});
}

void TestOnboardingE2e::waitUntil(const std::function<bool()> &condition)
{
    e2e::waitWhileRunning({m_ann.get(), m_bob.get()}, condition);
}

void TestOnboardingE2e::screenshot(Instance &instance, const QString &name, QRect area)
{
    const QString folder = qEnvironmentVariable("NOOKLING_DOCS_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QVERIFY(QDir().mkpath(folder));
    // Only for the pictures: the step's cross-fade (0.2 s) has ended.
    QTest::qWait(400);
    const bool popover = area.isEmpty();
    if (popover)
        area = rectOf(geometryOf(popoverOf(instance)));
    const QImage screen = instance.grab(m_home->path() + QStringLiteral("/grab.png"));
    QVERIFY(!screen.isNull());
    QImage picture = screen.copy(area & screen.rect());
    if (popover) {
        // The popover without the empty space below its step.
        const QRgb background = picture.pixel(0, picture.height() - 1);
        int bottom = picture.height() - 1;
        const auto blank = [&](int y) {
            for (int x = 0; x < picture.width(); ++x) {
                if (picture.pixel(x, y) != background)
                    return false;
            }
            return true;
        };
        while (bottom > 0 && blank(bottom))
            --bottom;
        picture = picture.copy(0, 0, picture.width(), qMin(picture.height(), bottom + 20));
    } else {
        // Other windows at half their size.
        picture = picture.scaled(picture.size() / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    QVERIFY(picture.save(file));
    qInfo("saved %s", qPrintable(file));
}

void TestOnboardingE2e::initTestCase()
{
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0)
        QFAIL("python3-dbusmock is missing (scripts/install-deps --tests installs it)");
    m_home = std::make_unique<TemporaryHome>();

    const BackendConfig config = BackendTestEnvironment::config(m_home->path());
    QString backendUrl;
    if (config.kind == BackendConfig::Kind::Sqlite) {
        QVERIFY(QDir().mkpath(QFileInfo(config.sqlitePath).path()));
        backendUrl = QStringLiteral("sqlite:") + config.sqlitePath;
    } else {
        backendUrl = config.postgresUrl;
        QVERIFY2(!backendUrl.isEmpty(), "no PostgreSQL fixture (NOOKLING_TEST_POSTGRES_ENV)");
    }
    qInfo("store: %s", qPrintable(BackendTestEnvironment::engine()));

    m_ann =
        std::make_unique<Instance>(QStringLiteral("Ann"), QStringLiteral("ann"), m_home->path());
    m_bob =
        std::make_unique<Instance>(QStringLiteral("Bob"), QStringLiteral("bob"), m_home->path());
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        QString error;
        QVERIFY2(instance->startDesktop(&error), qPrintable(error));
        QVERIFY(instance->startMock(QStringLiteral("notification_daemon"), notifications));
        // Nothing prepared: empty home folders, a first start.
        QVERIFY2(instance->start(backendUrl),
                 qPrintable(instance->name() + QStringLiteral("'s application did not come up")));
    }
}

void TestOnboardingE2e::cleanupTestCase()
{
    // Both end through the normal quit path, having run the whole test
    // without a crash.
    QStringList failed;
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        if (instance && !instance->quit())
            failed << instance->name() + QStringLiteral(" (status %1, code %2)")
                                             .arg(int(instance->application().exitStatus()))
                                             .arg(instance->application().exitCode());
    }
    m_ann.reset();
    m_bob.reset();
    m_home.reset();
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral(", "))));
}

void TestOnboardingE2e::init()
{
    // Each step builds on the one before, with both applications running.
    QVERIFY2(applicationsRunning(), qPrintable(endedApplications()));
}

void TestOnboardingE2e::cleanup()
{
    // What the applications said, to see why a step failed.
    if (!QTest::currentTestFailed())
        return;
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        qInfo("%s's output:\n%s\nstate: %s", qPrintable(instance->name()),
              qPrintable(instance->output()),
              qPrintable(instance->call(QStringLiteral("State")).toString()));
    }
}

void TestOnboardingE2e::firstClickOnTheOwnIconShowsTheWelcome()
{
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        QRect ownItem;
        E2E_TRY_VERIFY(!(ownItem = instance->mainItemPlace()).isEmpty());
        QVERIFY(instance->friends().isEmpty());
        // The arrow points at the own icon over darkened screens; the click
        // passes through the darkening to the icon and takes it all away.
        const auto overlay = [&] { return windowOf(*instance, "arrowOverlay"); };
        E2E_TRY_VERIFY(!placeIn(overlay(), "arrow").isEmpty());
        QVERIFY(overlay().value("dimWindows").toInt() > 0);
        qInfo("%s's own item at %d,%d (%dx%d)", qPrintable(instance->name()), ownItem.x(),
              ownItem.y(), ownItem.width(), ownItem.height());
        QVERIFY(instance->click(ownItem));
        E2E_TRY_VERIFY(popoverOf(*instance).value("visible").toBool());
        E2E_TRY_VERIFY(placeIn(overlay(), "arrow").isEmpty());
        QCOMPARE(overlay().value("dimWindows").toInt(), 0);
        QCOMPARE(stepOf(*instance), int(welcome));
        E2E_TRY_VERIFY(!partOf(*instance, "getStarted").isEmpty());
    }
    screenshot(*m_ann, QStringLiteral("1-welcome"));
}

void TestOnboardingE2e::getStartedAndANameGoOnline()
{
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        QVERIFY(instance->click(partOf(*instance, "getStarted")));
        E2E_TRY_COMPARE(stepOf(*instance), int(name));
        E2E_TRY_VERIFY(!partOf(*instance, "nameField").isEmpty());
        QVERIFY(!partEnabled(*instance, "next"));
        QVERIFY(instance->click(partOf(*instance, "nameField")));
        QVERIFY(instance->type(instance->name()));
        E2E_TRY_COMPARE(onboardingOf(*instance).value("profileName").toString(), instance->name());
        E2E_TRY_VERIFY(partEnabled(*instance, "next"));
    }
    screenshot(*m_ann, QStringLiteral("2-name"));
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        QVERIFY(instance->click(partOf(*instance, "next")));
        E2E_TRY_COMPARE(stepOf(*instance), int(photo));
        QCOMPARE(onboardingOf(*instance).value("inviteCode").toString().size(), 6);
    }
    m_annCode = onboardingOf(*m_ann).value("inviteCode").toString();
    QVERIFY(m_annCode != onboardingOf(*m_bob).value("inviteCode").toString());
}

void TestOnboardingE2e::photoChosenFromAFileAndCropped()
{
    struct Choice
    {
        Instance *instance;
        QString file;
    };
    for (const Choice &choice : {Choice{m_ann.get(), QStringLiteral("astronaut.png")},
                                 Choice{m_bob.get(), QStringLiteral("coffee.png")}}) {
        Instance &instance = *choice.instance;
        E2E_TRY_VERIFY(partEnabled(instance, "choosePhoto"));
        if (&instance == m_ann.get())
            screenshot(instance, QStringLiteral("3-photo"));
        const QImage beforeDialog = instance.screen();
        QVERIFY(instance.click(partOf(instance, "choosePhoto")));

        // The file dialog: the path typed into its file name field.
        const auto fileNameField = [&] {
            const QJsonObject dialog = windowOf(instance, "fileDialog");
            return instance.shownPlace(dialog, placeIn(dialog, "fileNameField"));
        };
        E2E_TRY_VERIFY(!fileNameField().isEmpty());
        QVERIFY(instance.waitUntilShown(beforeDialog, fileNameField()));
        QVERIFY(instance.click(fileNameField()));
        E2E_TRY_VERIFY(windowOf(instance, "fileDialog").value("fileNameFocused").toBool());
        // A first start has no Pictures folder: the dialog opens in the home
        // folder with nothing in the field.
        QCOMPARE(windowOf(instance, "fileDialog").value("fileName").toString(), QString());
        const QString path = QFileInfo(testDataPath(choice.file)).absoluteFilePath();
        QVERIFY(instance.type(path));
        E2E_TRY_COMPARE(windowOf(instance, "fileDialog").value("fileName").toString(), path);
        const QImage beforeCrop = instance.screen();
        QVERIFY(instance.keys({"Return"}));
        E2E_TRY_VERIFY(instance.state().value("fileDialog").isNull());

        // The crop window, its square placed; "Use This Crop".
        const auto useButton = [&] {
            const QJsonObject crop = windowOf(instance, "cropWindow");
            return instance.shownPlace(crop, placeIn(crop, "useButton"));
        };
        E2E_TRY_VERIFY(!useButton().isEmpty());
        QVERIFY(instance.waitUntilShown(beforeCrop, useButton()));
        if (&instance == m_ann.get())
            screenshot(instance, QStringLiteral("3-crop"),
                       placeIn(windowOf(instance, "cropWindow"), "geometry"));
        QVERIFY(instance.click(useButton()));
        E2E_TRY_VERIFY(instance.state().value("cropWindow").isNull());

        // With the photo stored the flow moves on to the invite code.
        E2E_TRY_COMPARE(stepOf(instance), int(shareCode));
    }
}

void TestOnboardingE2e::inviteCodeCopied()
{
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        E2E_TRY_VERIFY(!partOf(*instance, "codeButton").isEmpty());
        QVERIFY(instance->click(partOf(*instance, "codeButton")));
        E2E_TRY_VERIFY(onboardingOf(*instance).value("showCopied").toBool());
        E2E_TRY_COMPARE(instance->clipboard(),
                        onboardingOf(*instance).value("inviteCode").toString());
        if (instance == m_ann.get()) {
            E2E_TRY_VERIFY(!partOf(*instance, "copiedBadge").isEmpty());
            screenshot(*instance, QStringLiteral("4-share-code"));
        }
        QVERIFY(instance->click(partOf(*instance, "next")));
        E2E_TRY_COMPARE(stepOf(*instance), int(enterCode));
    }
}

void TestOnboardingE2e::secondTypesTheFirstsCodeAndAdds()
{
    // Ann's code reaches Bob by word of mouth: he types it.
    E2E_TRY_VERIFY(!partOf(*m_bob, "friendCodeField").isEmpty());
    QVERIFY(!partEnabled(*m_bob, "add"));
    QVERIFY(m_bob->click(partOf(*m_bob, "friendCodeField")));
    QVERIFY(m_bob->type(m_annCode));
    E2E_TRY_COMPARE(onboardingOf(*m_bob).value("friendCode").toString(), m_annCode);
    E2E_TRY_VERIFY(partEnabled(*m_bob, "add"));
    screenshot(*m_bob, QStringLiteral("5-enter-code"));
    QVERIFY(m_bob->click(partOf(*m_bob, "add")));
    // The field empties once she is added, without an error.
    E2E_TRY_VERIFY(!onboardingOf(*m_bob).value("isAddingFriend").toBool() &&
                   onboardingOf(*m_bob).value("friendCode").toString().isEmpty());
    QVERIFY(onboardingOf(*m_bob).value("addFriendError").isNull());

    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        E2E_TRY_COMPARE(instance->friends().size(), 1);
        QVERIFY(instance->click(partOf(*instance, "next")));
        E2E_TRY_COMPARE(stepOf(*instance), int(enableNotifications));
    }
}

void TestOnboardingE2e::notificationsEnabledAndDone()
{
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        E2E_TRY_VERIFY(!partOf(*instance, "enableNotifications").isEmpty());
        if (instance == m_ann.get())
            screenshot(*instance, QStringLiteral("6-notifications"));
        // The desktop's notification server answers: enabled, on to the end.
        QVERIFY(instance->click(partOf(*instance, "enableNotifications")));
        E2E_TRY_COMPARE(stepOf(*instance), int(done));
        E2E_TRY_VERIFY(!partOf(*instance, "done").isEmpty());
        if (instance == m_ann.get())
            screenshot(*instance, QStringLiteral("7-done"));
        QVERIFY(instance->click(partOf(*instance, "done")));
        E2E_TRY_VERIFY(popoverOf(*instance).value("onboarding").isNull());
    }
}

void TestOnboardingE2e::eachBarShowsTheOther()
{
    struct Side
    {
        Instance *instance;
        Instance *other;
    };
    for (const Side &side : {Side{m_ann.get(), m_bob.get()}, Side{m_bob.get(), m_ann.get()}}) {
        // The friend's photo arrives: the item shows a picture, not the
        // placeholder without one.
        E2E_TRY_VERIFY(side.instance->friendNamed(side.other->name())
                           .value(QStringLiteral("photoURL"))
                           .isString());
        const QString emptySha1 = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha1).toHex());
        E2E_TRY_VERIFY(side.instance->friendNamed(side.other->name())
                           .value(QStringLiteral("imageSha1"))
                           .toString() != emptySha1);
        E2E_TRY_VERIFY(!side.instance->friendItemPlace(side.other->name()).isEmpty());
        const QJsonArray friends = side.instance->friends();
        QCOMPARE(friends.size(), 1);
        const QJsonObject record = friends.first().toObject();
        QCOMPARE(record.value(QStringLiteral("tooltip")).toString(), side.other->name());
        QCOMPARE(record.value(QStringLiteral("remoteUserId")).toString(),
                 side.other->call(QStringLiteral("UserId")).toString());
    }
}

void TestOnboardingE2e::pokeChosenByClicksPlaysAtTheFriends()
{
    // A click on Bob's item in Ann's bar opens his menu.
    QRect bobItem;
    E2E_TRY_VERIFY(!(bobItem = m_ann->friendItemPlace(QStringLiteral("Bob"))).isEmpty());
    qInfo("Bob's item in Ann's tray at %d,%d (%dx%d)", bobItem.x(), bobItem.y(), bobItem.width(),
          bobItem.height());
    const QImage beforeMenu = m_ann->screen();
    QVERIFY(m_ann->click(bobItem));
    E2E_TRY_VERIFY(!m_ann->state().value("menu").isNull());
    QVERIFY(m_ann->waitUntilShown(beforeMenu, rectOf(geometryOf(m_ann->menu()))));
    const QRect poke = rectOf(geometryOf(entryTitled(
        m_ann->menu().value(QStringLiteral("entries")).toArray(), QStringLiteral("👉 Poke"))));
    QVERIFY(!poke.isEmpty());
    const QImage beforeSubmenu = m_ann->screen();
    QVERIFY(m_ann->move(poke.center()));
    const auto pokeEntries = [&] {
        return entryTitled(m_ann->menu().value(QStringLiteral("entries")).toArray(),
                           QStringLiteral("👉 Poke"));
    };
    E2E_TRY_VERIFY(pokeEntries().value(QStringLiteral("open")).toBool());
    const QRect wiggle = rectOf(geometryOf(
        entryTitled(pokeEntries().value(QStringLiteral("entries")).toArray(), "Wiggle")));
    QVERIFY(!wiggle.isEmpty());
    QVERIFY(m_ann->waitUntilShown(beforeSubmenu, wiggle));
    // Along the entry into the submenu, then a click on "Wiggle".
    QVERIFY(m_ann->move(QPoint(wiggle.left() + 10, poke.center().y())));
    QVERIFY(m_ann->click(wiggle));
    E2E_TRY_VERIFY(m_ann->state().value("menu").isNull());

    // Bob sees it played on Ann's item.
    E2E_TRY_COMPARE(m_bob->friendNamed(QStringLiteral("Ann"))
                        .value(QStringLiteral("lastAnimation"))
                        .toObject()
                        .value(QStringLiteral("key"))
                        .toString(),
                    QStringLiteral("wiggle"));
    QVERIFY(m_bob->friendNamed(QStringLiteral("Ann"))
                .value(QStringLiteral("lastAnimation"))
                .toObject()
                .value(QStringLiteral("frames"))
                .toInt() > 0);
}

void TestOnboardingE2e::nameChangedInTheCardReachesTheFriend()
{
    // Ann opens her popover from her own item, clicks her name in the card
    // and types another one.
    const auto panel = [&] { return popoverOf(*m_ann).value(QStringLiteral("panel")).toObject(); };
    if (!popoverOf(*m_ann).value("visible").toBool()) {
        QRect ownItem;
        E2E_TRY_VERIFY(!(ownItem = m_ann->mainItemPlace()).isEmpty());
        const QImage before = m_ann->screen();
        QVERIFY(m_ann->click(ownItem));
        E2E_TRY_VERIFY(popoverOf(*m_ann).value("visible").toBool());
        QVERIFY(m_ann->waitUntilShown(before, rectOf(geometryOf(popoverOf(*m_ann)))));
    }
    QRect name;
    E2E_TRY_VERIFY(!(name = rectOf(panel().value("nameLabel").toArray())).isEmpty());
    QCOMPARE(panel().value("profileName").toString(), QStringLiteral("Ann"));
    // On the name's first letters.
    QVERIFY(m_ann->click(QRect(name.left() + 4, name.top(), 8, name.height())));
    E2E_TRY_VERIFY(panel().value("editingName").toBool());
    QVERIFY(m_ann->type(QStringLiteral("Annie")));
    QVERIFY(m_ann->keys({"Return"}));
    E2E_TRY_VERIFY(!panel().value("editingName").toBool());
    QCOMPARE(panel().value("profileName").toString(), QStringLiteral("Annie"));
    screenshot(*m_ann, QStringLiteral("8-name-changed"));

    // Bob's bar knows her by it: his record of her and her item's tooltip.
    E2E_TRY_VERIFY(!m_bob->friendNamed(QStringLiteral("Annie")).isEmpty());
    E2E_TRY_COMPARE(m_bob->friendNamed(QStringLiteral("Annie")).value("tooltip").toString(),
                    QStringLiteral("Annie"));
}

void TestOnboardingE2e::quitChosenFromTheOwnItemsMenu()
{
    // Bob right-clicks his own item: the application menu (the tray's own
    // drawing of it on StatusNotifierItem hosts); "Quit", its last entry,
    // chosen with the keys (with the pointer in waybar, whose menus get no
    // keyboard from sway), ends the application normally.
    QRect ownItem;
    E2E_TRY_VERIFY(!(ownItem = m_bob->mainItemPlace()).isEmpty());
    // In sway the open popover would take the clicks meant for the bar's
    // menu over it (sway finds Xwayland's own windows first): a click on the
    // item closes it first.
    if (m_bob->isWayland() && popoverOf(*m_bob).value("visible").toBool()) {
        QVERIFY(m_bob->click(ownItem));
        E2E_TRY_VERIFY(!popoverOf(*m_bob).value("visible").toBool());
    }
    QVERIFY(m_bob->click(ownItem, 3));
    QTest::qWait(800);
    if (m_bob->isWayland()) {
        const QList<QRect> rows =
            hostMenuRowsOn(m_bob->screen(), ownItem.center(), e2e::waylandBarHeight);
        QVERIFY2(!rows.isEmpty(), "no menu drawn by the bar");
        QVERIFY(m_bob->move(rows.last().center() + QPoint(0, 1)));
        QTest::qWait(200);
        QVERIFY(m_bob->click(rows.last()));
    } else {
        QVERIFY(m_bob->keys({"Up", "Return"}));
    }
    QVERIFY(m_bob->application().waitForFinished(15000));
    QCOMPARE(m_bob->application().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_bob->application().exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestOnboardingE2e)
#include "tst_onboarding_e2e.moc"
