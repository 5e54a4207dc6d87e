// The application as a screen reader and a keyboard user meet it: on a
// desktop with the accessibility bus (at-spi2-core) and the toolkit's bridge
// switched on, the first start's popover, the panel, the menus and their
// alerts are read through AT-SPI (pyatspi: the tree in atspi-tree.py, what a
// reader hears in atspi-events.py), never through the automation interface,
// and walked with keys alone (xdotool, wtype) once the pointer has opened
// them on the tray, which offers no keyboard way to its icons.
#include "BackendTestEnvironment.h"
#include "E2eInstance.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

using e2e::Instance;
using e2e::waitMs;

const QString notifications = QStringLiteral("org.freedesktop.Notifications");

struct Node
{
    QString role;
    QString name;
    QString description;
    bool focusable = false;
    bool focused = false;
};

// One thing a screen reader heard: a control taking the keyboard, or a name
// or description changing.
struct Heard
{
    QString type;
    QString role;
    QString name;
    QString description;
};

} // namespace

class TestAccessibilityE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void welcomeIsReadOut();
    void keysWalkToThePhotoStep();
    void keysChooseAndCropAPhoto();
    void keysFinishTheOnboarding();
    void panelIsReadOut();
    void tabGoesRoundThePanel();
    void keysEditTheCard();
    void keysOpenThePanelsMenus();
    void anAddErrorIsReadOut();
    void escapeClosesThePopover();
    void keysWalkTheApplicationMenu();
    void keysAddAFriendByPhoto();
    void keysWalkAFriendsMenu();

private:
    // What AT-SPI shows of the application now.
    QList<Node> tree();
    bool shows(const QString &role, const QString &name);
    // The first of `expected` (role, or any role when empty, and name) the
    // tree does not show, as "role name"; empty when it shows them all.
    QString firstNotShown(const QList<std::pair<QString, QString>> &expected);
    // Every showing control a keyboard can reach has a name.
    QStringList unnamedControls();
    std::optional<Node> focused();
    // Waits until the control called `name` (and of `role`, when given) has
    // the keyboard.
    bool waitForFocus(const QString &name, const QString &role = QString());
    // Presses `key` until the control called `name` has the keyboard, at most
    // `presses` times.
    bool pressUntilFocused(const QString &key, const QString &name, int presses = 8);
    // Waits until the reader has heard something `matches` takes, since the
    // last call; what it heard before is dropped.
    bool waitToHear(const std::function<bool(const Heard &)> &matches);
    // Adds what the listener has printed since to m_heard.
    void readHeard();
    // Presses Down in an open menu until the reader hears the entry
    // `title`, at most `presses` times.
    bool downTo(const QString &title, int presses = 14);
    // Moves the keyboard to the entry `title` of a menu the tray's host
    // draws from the exported one (a StatusNotifierItem host's, whose
    // reading is the host's own), by `downs` presses of Down, or of Up when
    // negative; on a tray where the application draws its menus, as downTo.
    bool moveTo(const QString &title, int downs);
    // Whether the tray draws the items' menus itself (StatusNotifierItem).
    static bool hostDrawsMenus();
    // waybar's menus never get the keyboard: its bar is a layer surface that
    // takes none, and so are the menus it opens from it.
    static bool hostMenusTakeNoKeys();
    // Waits until `condition` holds on the tree, reading it again and again.
    bool waitForTree(const std::function<bool()> &condition);

    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<Instance> m_ann;
    QList<Node> m_tree;
    // What a screen reader hears (atspi-events.py).
    std::unique_ptr<QProcess> m_listener;
    QList<Heard> m_heard;
};

void TestAccessibilityE2e::initTestCase()
{
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import pyatspi, dbusmock")}) != 0)
        QFAIL("python3-pyatspi or python3-dbusmock is missing (scripts/install-deps --tests)");
    // The toolkit's AT-SPI bridge, as a running screen reader would switch it on.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    m_home = std::make_unique<TemporaryHome>();
    const QString store = m_home->path() + QStringLiteral("/store/backend.sqlite3");
    QVERIFY(QDir().mkpath(QFileInfo(store).path()));
    m_ann =
        std::make_unique<Instance>(QStringLiteral("Ann"), QStringLiteral("ann"), m_home->path());
    QString error;
    QVERIFY2(m_ann->startDesktop(&error), qPrintable(error));
    QVERIFY(m_ann->startAccessibilityBus());
    QVERIFY(m_ann->startMock(QStringLiteral("notification_daemon"), notifications));
    m_listener =
        m_ann->startOnDesktop(QStringLiteral("/usr/bin/python3"),
                              {QStringLiteral(NOOKLING_ATSPI_EVENTS), QStringLiteral("Nookling")});
    QVERIFY(m_listener);
    QVERIFY(waitToHear([](const Heard &heard) { return heard.type == "listening"; }));
    QVERIFY(m_ann->start(QStringLiteral("sqlite:") + store));
    // sway gives the keyboard to each window it maps, the log window that
    // opens at start too: a popover opened before the log window is up
    // would lose the keyboard to it. The first click waits for it, as a
    // person would.
    if (m_ann->isWayland())
        QVERIFY(waitForFocus(QStringLiteral("Debug log")));
}

void TestAccessibilityE2e::cleanupTestCase()
{
    const bool quit = !m_ann || m_ann->quit();
    if (m_listener) {
        m_listener->kill();
        m_listener->waitForFinished();
    }
    m_listener.reset();
    m_ann.reset();
    m_home.reset();
    QVERIFY(quit);
}

QList<Node> TestAccessibilityE2e::tree()
{
    const std::optional<QByteArray> output =
        m_ann->runOnDesktop(QStringLiteral("/usr/bin/python3"),
                            {QStringLiteral(NOOKLING_ATSPI_TREE), QStringLiteral("Nookling")});
    QList<Node> nodes;
    for (const QJsonValue &value : QJsonDocument::fromJson(output.value_or("[]")).array()) {
        const QJsonObject object = value.toObject();
        nodes.append({object.value("role").toString(), object.value("name").toString(),
                      object.value("description").toString(), object.value("focusable").toBool(),
                      object.value("focused").toBool()});
    }
    m_tree = nodes;
    return nodes;
}

bool TestAccessibilityE2e::shows(const QString &role, const QString &name)
{
    return std::any_of(m_tree.cbegin(), m_tree.cend(), [&](const Node &node) {
        return (role.isEmpty() || node.role == role) && node.name == name;
    });
}

QString TestAccessibilityE2e::firstNotShown(const QList<std::pair<QString, QString>> &expected)
{
    for (const auto &[role, name] : expected) {
        if (!shows(role, name))
            return role + QLatin1Char(' ') + name;
    }
    return {};
}

QStringList TestAccessibilityE2e::unnamedControls()
{
    QStringList unnamed;
    for (const Node &node : std::as_const(m_tree)) {
        if (node.focusable && node.name.trimmed().isEmpty() && node.role != QLatin1String("frame"))
            unnamed << node.role;
    }
    return unnamed;
}

std::optional<Node> TestAccessibilityE2e::focused()
{
    for (const Node &node : std::as_const(m_tree)) {
        if (node.focused && node.focusable)
            return node;
    }
    return std::nullopt;
}

bool TestAccessibilityE2e::waitToHear(const std::function<bool(const Heard &)> &matches)
{
    QElapsedTimer clock;
    clock.start();
    do {
        readHeard();
        for (qsizetype at = 0; at < m_heard.size(); ++at) {
            if (matches(m_heard.at(at))) {
                m_heard.remove(0, at + 1);
                return true;
            }
        }
    } while (clock.elapsed() < waitMs && (m_listener->waitForReadyRead(200) || true));
    for (const Heard &heard : std::as_const(m_heard))
        qWarning().noquote() << "heard" << heard.type << heard.role << heard.name
                             << heard.description;
    m_heard.clear();
    return false;
}

void TestAccessibilityE2e::readHeard()
{
    while (m_listener->canReadLine()) {
        const QJsonObject line = QJsonDocument::fromJson(m_listener->readLine()).object();
        m_heard.append({line.value("type").toString(), line.value("role").toString(),
                        line.value("name").toString(), line.value("description").toString()});
    }
}

bool TestAccessibilityE2e::downTo(const QString &title, int presses)
{
    QStringList passed;
    for (int press = 0; press < presses; ++press) {
        if (!m_ann->keys({QStringLiteral("Down")}))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 600) {
            m_listener->waitForReadyRead(100);
            readHeard();
        }
        // The entry under the keyboard is the last one heard.
        QString last;
        for (const Heard &heard : std::as_const(m_heard)) {
            if (heard.type.endsWith(QLatin1String(":focused")))
                last = heard.name;
        }
        m_heard.clear();
        if (last == title)
            return true;
        passed << last;
    }
    qWarning().noquote() << "the keyboard went through" << passed;
    return false;
}

bool TestAccessibilityE2e::hostDrawsMenus()
{
    const QString tray = qEnvironmentVariable("NOOKLING_TEST_TRAY");
    return !tray.isEmpty() && tray != QLatin1String("trayer");
}

bool TestAccessibilityE2e::hostMenusTakeNoKeys()
{
    return qEnvironmentVariable("NOOKLING_TEST_TRAY") == QLatin1String("sway-waybar");
}

bool TestAccessibilityE2e::moveTo(const QString &title, int downs)
{
    if (!hostDrawsMenus())
        return downTo(title);
    QTest::qWait(500); // the host's menu takes the keyboard once it is shown
    for (int press = 0; press < std::abs(downs); ++press) {
        if (!m_ann->keys({downs > 0 ? QStringLiteral("Down") : QStringLiteral("Up")}))
            return false;
        QTest::qWait(150);
    }
    return true;
}

bool TestAccessibilityE2e::waitForFocus(const QString &name, const QString &role)
{
    return waitForTree([&] {
        const std::optional<Node> node = focused();
        return node && node->name == name && (role.isEmpty() || node->role == role);
    });
}

bool TestAccessibilityE2e::pressUntilFocused(const QString &key, const QString &name, int presses)
{
    tree();
    for (int press = 0; press < presses && !(focused() && focused()->name == name); ++press) {
        if (!m_ann->keys({key}))
            return false;
        QTest::qWait(200);
        tree();
    }
    return waitForFocus(name);
}

bool TestAccessibilityE2e::waitForTree(const std::function<bool()> &condition)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < waitMs) {
        tree();
        if (condition())
            return true;
        QTest::qWait(200);
    }
    // What was there instead, for the log.
    for (const Node &node : std::as_const(m_tree)) {
        qWarning().noquote() << node.role << node.name << node.description
                             << (node.focused ? "(focused)" : "");
    }
    return false;
}

void TestAccessibilityE2e::welcomeIsReadOut()
{
    QRect ownItem;
    QVERIFY(waitForTree([&] { return !(ownItem = m_ann->mainItemPlace()).isEmpty(); }));
    QVERIFY(m_ann->click(ownItem));
    QVERIFY2(waitForTree([&] { return shows("push button", "Get Started"); }),
             qPrintable(QString::number(m_tree.size()) + " objects"));
    // What a reader says of the welcome, role by role.
    const QList<std::pair<QString, QString>> expected{
        {"label", "Nookling"},
        {"label", "Your friends, in your menu bar."},
        {"", "Step 1 of 7"},
        {"push button", "Get Started"},
    };
    const QString missing = firstNotShown(expected);
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
    // The keyboard starts on the step's button.
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Get Started"; }));
}

void TestAccessibilityE2e::keysWalkToThePhotoStep()
{
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return shows("", "Step 2 of 7"); }));
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Your name"; }));
    QCOMPARE(focused()->role, QString("text"));
    QVERIFY(m_ann->type(QStringLiteral("Ann")));
    // Tab goes on to the next control and back.
    QVERIFY(m_ann->keys({QStringLiteral("Tab")}));
    QVERIFY(waitForTree([&] { return focused() && focused()->name != "Your name"; }));
    const Node next = *focused();
    QVERIFY2(!next.name.isEmpty(), qPrintable(next.role));
    QVERIFY(m_ann->keys({QStringLiteral("shift+Tab")}));
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Your name"; }));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
    // Return in the field goes online and on.
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return shows("", "Step 3 of 7"); }));
    QVERIFY(shows("push button", "Choose a Photo\u2026"));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
}

// "Choose a Photo…" by Return, the path typed into the file dialog, and the
// square moved and resized in the crop window before Return uses it.
void TestAccessibilityE2e::keysChooseAndCropAPhoto()
{
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Choose a Photo\u2026"; }));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return focused() && focused()->role == "text"; }));
    QVERIFY(m_ann->type(QFileInfo(testDataPath(QStringLiteral("coffee.png"))).absoluteFilePath()));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Crop square"; }));
    QVERIFY(shows("push button", "Use This Crop"));
    QVERIFY(shows("push button", "Retake"));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
    QVERIFY(
        m_ann->keys({QStringLiteral("Right"), QStringLiteral("plus"), QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return shows("", "Step 4 of 7"); }));
}

// The code step, the friend's code step (skipped: Tab to "Skip"), the
// notifications and "Done", each by Return on the focused button.
void TestAccessibilityE2e::keysFinishTheOnboarding()
{
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Next \u203A"; }));
    QVERIFY(std::any_of(m_tree.cbegin(), m_tree.cend(), [](const Node &node) {
        return node.name.startsWith(QLatin1String("Copy your invite code "));
    }));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return shows("", "Step 5 of 7"); }));
    QVERIFY(
        waitForTree([&] { return focused() && focused()->name == "Your friend's invite code"; }));
    for (int tab = 0; tab < 6 && !(focused() && focused()->name == "Skip"); ++tab) {
        QVERIFY(m_ann->keys({QStringLiteral("Tab")}));
        QTest::qWait(200);
        tree();
    }
    QVERIFY(focused() && focused()->name == "Skip");
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return shows("", "Step 6 of 7"); }));
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Enable Notifications"; }));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return shows("", "Step 7 of 7"); }));
    // The switch, a control of its own beside its label.
    QVERIFY(std::any_of(m_tree.cbegin(), m_tree.cend(), [](const Node &node) {
        return node.focusable && node.name == QLatin1String("Launch at login");
    }));
    QVERIFY(waitForTree([&] { return focused() && focused()->name == "Done"; }));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    // The panel: the card's status field, by its name.
    QVERIFY(waitForTree([&] { return shows("", "Your status") || shows("", "Set a status..."); }));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
}

// A new user starts in the status field; Return keeps the status and leaves
// the keyboard on the status line, now a button that reads it.
void TestAccessibilityE2e::panelIsReadOut()
{
    QVERIFY(waitForFocus("Your status", "text"));
    QVERIFY(m_ann->type(QStringLiteral("Reading")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForFocus("Your status", "push button"));
    QCOMPARE(focused()->description, QString("Reading"));
    const QList<std::pair<QString, QString>> expected{
        {"push button", "Your photo"},
        {"push button", "Your name"},
        {"push button", "Your status"},
        {"label", "Gifts received"},
        {"label", "None...yet!"},
        {"label", "Invite friends"},
        {"push button", "I have a friend\u2019s code"},
    };
    const QString missing = firstNotShown(expected);
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
    const auto name = std::find_if(m_tree.cbegin(), m_tree.cend(),
                                   [](const Node &node) { return node.name == "Your name"; });
    QCOMPARE(name->description, QString("Ann"));
    QVERIFY(std::any_of(m_tree.cbegin(), m_tree.cend(), [](const Node &node) {
        return node.role == "push button" &&
               node.name.startsWith(QLatin1String("Copy your invite code "));
    }));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
}

// Tab goes through every control in reading order and round again.
void TestAccessibilityE2e::tabGoesRoundThePanel()
{
    QStringList order;
    for (int tab = 0; tab < 5; ++tab) {
        QVERIFY(m_ann->keys({QStringLiteral("Tab")}));
        const QString before = order.isEmpty() ? QString("Your status") : order.last();
        QVERIFY(waitForTree([&] { return focused() && focused()->name != before; }));
        const QString name = focused()->name;
        order << (name.startsWith(QLatin1String("Copy your invite code ")) ? name.left(21) : name);
    }
    QCOMPARE(order, QStringList({"Copy your invite code", "I have a friend\u2019s code",
                                 "Your photo", "Your name", "Your status"}));
}

// The name by Return on it, typed, and kept by Return.
void TestAccessibilityE2e::keysEditTheCard()
{
    QVERIFY(pressUntilFocused(QStringLiteral("shift+Tab"), QStringLiteral("Your name")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForFocus("Your name", "text"));
    QVERIFY(m_ann->keys({QStringLiteral("End")}));
    QVERIFY(m_ann->type(QStringLiteral("e")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForFocus("Your name", "push button"));
    QVERIFY(waitForTree([&] { return focused() && focused()->description == "Anne"; }));
}

// The photo's menu and the code's share menu open by Return, are read as
// menus and close by Escape, the popover staying open.
void TestAccessibilityE2e::keysOpenThePanelsMenus()
{
    QVERIFY(pressUntilFocused(QStringLiteral("shift+Tab"), QStringLiteral("Your photo")));
    m_heard.clear();
    QVERIFY(m_ann->keys({QStringLiteral("Return"), QStringLiteral("Down")}));
    QVERIFY(waitToHear([](const Heard &heard) {
        return heard.role == "menu item" && heard.name == "Open Camera";
    }));
    QVERIFY(m_ann->keys({QStringLiteral("Down")}));
    QVERIFY(waitToHear([](const Heard &heard) {
        return heard.role == "menu item" && heard.name == "Choose a Photo\u2026";
    }));
    QVERIFY(m_ann->keys({QStringLiteral("Escape")}));
    QVERIFY(waitToHear([](const Heard &heard) { return heard.name == "Your photo"; }));
    QVERIFY(waitForFocus("Your photo"));

    const auto code = std::find_if(m_tree.cbegin(), m_tree.cend(), [](const Node &node) {
        return node.name.startsWith(QLatin1String("Copy your invite code "));
    });
    QVERIFY(code != m_tree.cend());
    const QString codeName = code->name;
    QVERIFY(pressUntilFocused(QStringLiteral("Tab"), codeName));
    m_heard.clear();
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitToHear([](const Heard &heard) {
        return heard.type.endsWith("accessible-description") &&
               heard.name.startsWith(QLatin1String("Copy your invite code ")) &&
               heard.description == "\u2713 Copied";
    }));
    QVERIFY(m_ann->keys({QStringLiteral("Down")}));
    QVERIFY(waitToHear(
        [](const Heard &heard) { return heard.role == "menu item" && heard.name == "Email"; }));
    QVERIFY(m_ann->keys({QStringLiteral("Escape")}));
    QVERIFY(waitForTree([&] {
        return focused() && focused()->name.startsWith(QLatin1String("Copy your invite code "));
    }));
}

// An unknown code: the field the keyboard is on says so.
void TestAccessibilityE2e::anAddErrorIsReadOut()
{
    QVERIFY(
        pressUntilFocused(QStringLiteral("Tab"), QStringLiteral("I have a friend\u2019s code")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForFocus("Your friend's invite code", "text"));
    QVERIFY(shows("push button", "Add friend"));
    QVERIFY(m_ann->type(QStringLiteral("ZZZZZZ")));
    m_heard.clear();
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitToHear([](const Heard &heard) {
        return heard.type.endsWith("accessible-description") &&
               heard.name == "Your friend's invite code" && heard.description == "Code not found";
    }));
    QVERIFY(waitForFocus("Your friend's invite code", "text"));
    // "Cancel" closes the entry; back to the status.
    QVERIFY(pressUntilFocused(QStringLiteral("shift+Tab"), QStringLiteral("Cancel")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return !shows("", "Your friend's invite code"); }));
    QVERIFY(pressUntilFocused(QStringLiteral("shift+Tab"), QStringLiteral("Your status")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
}

// In the status field the first Escape drops the edit, the next one closes
// the popover.
void TestAccessibilityE2e::escapeClosesThePopover()
{
    QVERIFY(waitForFocus("Your status", "text"));
    QVERIFY(m_ann->keys({QStringLiteral("Escape")}));
    QVERIFY(waitForFocus("Your status", "push button"));
    QVERIFY(m_ann->keys({QStringLiteral("Escape")}));
    QVERIFY(waitForTree([&] { return !shows("", "Your status"); }));
    QVERIFY(!m_ann->state()
                 .value(QStringLiteral("popover"))
                 .toObject()
                 .value(QStringLiteral("visible"))
                 .toBool());
}

// The own item's menu, opened on the tray, is walked with the arrows; its
// update check answers in an alert a reader reads and Return closes.
void TestAccessibilityE2e::keysWalkTheApplicationMenu()
{
    if (hostMenusTakeNoKeys())
        QSKIP("waybar's menus take no keys");
    QVERIFY(m_ann->click(m_ann->mainItemPlace(), 3));
    // After "Launch at Login" and "Poke Notifications".
    QVERIFY(moveTo(QStringLiteral("Check for Updates..."), 3));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitToHear([](const Heard &heard) {
        return heard.type.endsWith(":focused") && heard.role == "push button" && heard.name == "OK";
    }));
    QVERIFY(waitForTree([&] { return shows("label", "No update feed is configured"); }));
    QVERIFY(shows("push button", "OK"));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return !shows("label", "No update feed is configured"); }));
}

// A friend from a photo, all by keys: the menu entry, the file dialog, the
// crop window and the name alert.
void TestAccessibilityE2e::keysAddAFriendByPhoto()
{
    if (hostMenusTakeNoKeys())
        QSKIP("waybar's menus take no keys");
    QVERIFY(m_ann->click(m_ann->mainItemPlace(), 3));
    // Just above "Quit", the last entry.
    QVERIFY(moveTo(QStringLiteral("Debug: Add Photo Friend Manually..."), -2));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return focused() && focused()->role == "text"; }));
    QVERIFY(m_ann->type(QFileInfo(testDataPath(QStringLiteral("coffee.png"))).absoluteFilePath()));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForFocus("Crop square"));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForFocus("Friend's name", "text"));
    QVERIFY(shows("label", "Name Your Friend"));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
    QVERIFY(m_ann->type(QStringLiteral("Robin")));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(
        waitForTree([&] { return !m_ann->friendItemPlace(QStringLiteral("Robin")).isEmpty(); }));
}

// A friend's menu, opened on the tray: the arrows reach its entries (the
// header read as who and where), Right opens the pokes and Left closes them,
// Left and Right move along the colours and Return chooses one. The other
// button's menu holds the removal, whose alert is read and cancelled.
void TestAccessibilityE2e::keysWalkAFriendsMenu()
{
    if (hostMenusTakeNoKeys())
        QSKIP("the friend comes from a menu of waybar's, which takes no keys");
    QVERIFY(m_ann->click(m_ann->friendItemPlace(QStringLiteral("Robin"))));
    QVERIFY(downTo(QStringLiteral("Robin, Offline")));
    QVERIFY(downTo(QStringLiteral("\U0001F449 Poke"), 1));
    QVERIFY(m_ann->keys({QStringLiteral("Right")}));
    QVERIFY(waitToHear([](const Heard &heard) {
        return heard.type.endsWith(":focused") && heard.role == "menu item" &&
               heard.name != "\U0001F449 Poke";
    }));
    // Back in the friend's menu, the next entry is the gifts'.
    QVERIFY(m_ann->keys({QStringLiteral("Left")}));
    QVERIFY(downTo(QStringLiteral("\U0001F381 Gift"), 1));
    QVERIFY(downTo(QStringLiteral("Red"), 1));
    QVERIFY(m_ann->keys({QStringLiteral("Right")}));
    QVERIFY(waitToHear([](const Heard &heard) {
        return heard.type.endsWith(":focused") && heard.role == "push button" &&
               heard.name == "Orange";
    }));
    QVERIFY(m_ann->keys({QStringLiteral("Return"), QStringLiteral("Escape")}));
    QVERIFY(waitForTree([&] {
        return m_ann->friendNamed(QStringLiteral("Robin")).value("bgColor").toString() == "orange";
    }));
    // Opened again, the menu's colours start on the one chosen.
    QTest::qWait(500);
    QVERIFY(m_ann->click(m_ann->friendItemPlace(QStringLiteral("Robin"))));
    QVERIFY(downTo(QStringLiteral("Orange")));
    QVERIFY(m_ann->keys({QStringLiteral("Escape")}));

    QTest::qWait(500);
    QVERIFY(m_ann->click(m_ann->friendItemPlace(QStringLiteral("Robin")), 3));
    // The last entry (on a StatusNotifierItem host, after the whole friend's
    // menu).
    QVERIFY(moveTo(QStringLiteral("Remove Robin..."), -1));
    QVERIFY(m_ann->keys({QStringLiteral("Return")}));
    QVERIFY(waitForTree([&] { return shows("label", "Remove Robin?"); }));
    QVERIFY(waitForFocus("Remove", "push button"));
    QVERIFY(shows("push button", "Cancel"));
    QVERIFY2(unnamedControls().isEmpty(), qPrintable(unnamedControls().join(", ")));
    QVERIFY(m_ann->keys({QStringLiteral("Escape")}));
    QVERIFY(waitForTree([&] { return !shows("label", "Remove Robin?"); }));
    QVERIFY(!m_ann->friendNamed(QStringLiteral("Robin")).isEmpty());
}

QTEST_MAIN(TestAccessibilityE2e)
#include "tst_accessibility_e2e.moc"
