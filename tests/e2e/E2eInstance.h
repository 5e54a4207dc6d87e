// One user's desktop for end-to-end tests: an Xvfb server with a tray host
// and private buses (desktop.sh), the real nookling executable on it with
// its own home folders and profile, real pointer and key input (xdotool),
// the desktop's clipboard (xclip) and the application's automation
// interface, which the tests use to read state and take screenshots.
//
// With NOOKLING_TEST_TRAY=sway-waybar the desktop is a Wayland session
// instead (headless sway, Xwayland, waybar): the application picks its way
// onto it as it does for a person, the pointer is a mouse on the
// compositor's seat (wl-pointer, NOOKLING_TEST_WL_POINTER), keys go through
// its virtual keyboard (wtype) and screenshots come from the compositor
// (grim), which alone holds the bar and the overlays.
//
// Where an item of the application is in the tray: XEmbed trays say, and the
// automation interface reports it; StatusNotifierItem hosts (xfce4-panel,
// lxqt-panel) never do, so the item is found on a screenshot of the tray by
// the picture the application gives the host (itemPlace, findIcon).
#pragma once

#include "TestPaths.h"
#include "TestSupport.h"
#include "WaylandInput.h"

#include "model/Preferences.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

// Waits, polling, until the expression holds, then checks it as QVERIFY /
// QCOMPARE would; gives up at once when either application has ended. For
// test classes with waitUntil, applicationsRunning and endedApplications.
#define E2E_TRY_VERIFY(expr)                                                                       \
    do {                                                                                           \
        waitUntil([&] { return bool(expr); });                                                     \
        QVERIFY2(applicationsRunning(), qPrintable(endedApplications()));                          \
        QVERIFY(expr);                                                                             \
    } while (false)
#define E2E_TRY_COMPARE(expr, expected)                                                            \
    do {                                                                                           \
        waitUntil([&] { return (expr) == (expected); });                                           \
        QVERIFY2(applicationsRunning(), qPrintable(endedApplications()));                          \
        QCOMPARE(expr, expected);                                                                  \
    } while (false)

namespace e2e {

inline constexpr int waitMs = 30000;
inline const QString automationService = QStringLiteral("app.nookling.Nookling.Automation");
inline const QString automationPath = QStringLiteral("/Automation");

inline QJsonArray geometryOf(const QJsonObject &object)
{
    return object.value(QStringLiteral("geometry")).toArray();
}

inline QRect rectOf(const QJsonArray &geometry)
{
    return QRect(geometry.at(0).toInt(), geometry.at(1).toInt(), geometry.at(2).toInt(),
                 geometry.at(3).toInt());
}

// The tray hosts of desktop.sh sit along the top edge of the screen, none
// higher than this.
inline constexpr int trayStripHeight = 32;

// The output of the Wayland desktop and the height of its bar
// (sway-session.sh).
inline constexpr QSize waylandScreen(1280, 800);
inline constexpr int waylandBarHeight = 26;

// Where `screenshot` shows one of `icons` (the same picture at several sizes)
// drawn at 16 to 32 pixels within its top `stripHeight` rows: the box of the
// place whose pixels are nearest to the picture's opaque ones (the host
// blends only the edges, against its own background), empty when no place
// is near enough. Rows that are mostly pure black are left out: without a
// compositing manager the onboarding's darkening covers the screen, the
// panel too, with every other line black.
inline QRect findIcon(const QImage &screenshot, const QList<QImage> &icons,
                      int stripHeight = trayStripHeight)
{
    if (screenshot.isNull() || icons.isEmpty())
        return {};
    const QImage screen = screenshot.convertToFormat(QImage::Format_RGB32);
    const int rows = qMin(stripHeight, screen.height());
    std::vector<const QRgb *> lines(rows);
    std::vector<bool> covered(rows);
    for (int y = 0; y < rows; ++y) {
        lines[y] = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        int black = 0;
        for (int x = 0; x < screen.width(); ++x)
            black += (lines[y][x] & 0xffffff) == 0 ? 1 : 0;
        covered[y] = black * 4 >= screen.width() * 3;
    }

    struct Pixel
    {
        int x, y, red, green, blue;
    };
    // The largest mean of |Δred| + |Δgreen| + |Δblue| over the compared
    // pixels that still counts as the picture.
    constexpr double tolerance = 24;
    double bestScore = tolerance;
    QRect best;
    for (int side = 16; side <= qMin(32, rows); ++side) {
        // The smallest size given that is at least as large, else the largest.
        QImage source = icons.last();
        for (const QImage &icon : icons) {
            if (icon.width() >= side && icon.height() >= side) {
                source = icon;
                break;
            }
        }
        const QImage picture =
            (source.size() == QSize(side, side)
                 ? source
                 : source.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))
                .convertToFormat(QImage::Format_ARGB32);
        std::vector<Pixel> opaque;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const QRgb pixel = picture.pixel(x, y);
                if (qAlpha(pixel) >= 250)
                    opaque.push_back({x, y, qRed(pixel), qGreen(pixel), qBlue(pixel)});
            }
        }
        // Too little of it is solid to tell it from its surroundings.
        if (opaque.size() * 4 < size_t(side * side))
            continue;
        const int least = int(opaque.size() * 2 / 5);
        for (int top = 0; top + side <= rows; ++top) {
            for (int left = 0; left + side <= screen.width(); ++left) {
                const long limit = long(bestScore * double(opaque.size()));
                long error = 0;
                int compared = 0;
                for (const Pixel &pixel : opaque) {
                    const int y = top + pixel.y;
                    if (covered[y])
                        continue;
                    const QRgb shown = lines[y][left + pixel.x];
                    error += std::abs(qRed(shown) - pixel.red) +
                             std::abs(qGreen(shown) - pixel.green) +
                             std::abs(qBlue(shown) - pixel.blue);
                    ++compared;
                    if (error > limit)
                        break;
                }
                if (error > limit || compared < least)
                    continue;
                const double score = double(error) / compared;
                if (score < bestScore) {
                    bestScore = score;
                    best = QRect(left, top, side, side);
                }
            }
        }
    }
    return best;
}

// One user: a desktop, the desktop services the test stands in for, and the
// application with its own home folders and profile.
class Instance
{
public:
    Instance(const QString &name, const QString &profile, const QString &root)
        : m_name(name), m_profile(profile), m_root(root + QLatin1Char('/') + profile)
    {
    }

    ~Instance() { stop(); }

    QString name() const { return m_name; }
    QString display() const { return m_display; }
    bool isWayland() const { return !m_waylandDisplay.isEmpty(); }
    QDBusConnection bus() const { return m_bus; }
    QString configHome() const { return m_root + QStringLiteral("/config"); }
    QProcess &application() { return m_application; }

    // Xvfb, trayer and the session and system buses, through desktop.sh.
    bool startDesktop(QString *error)
    {
        for (const QString &folder :
             {QStringLiteral("/home"), QStringLiteral("/config"), QStringLiteral("/data"),
              QStringLiteral("/cache"), QStringLiteral("/runtime")}) {
            if (!QDir().mkpath(m_root + folder)) {
                *error = QStringLiteral("cannot create ") + m_root + folder;
                return false;
            }
        }
        QFile::setPermissions(m_root + QStringLiteral("/runtime"), QFileDevice::ReadOwner |
                                                                       QFileDevice::WriteOwner |
                                                                       QFileDevice::ExeOwner);

        m_desktop.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_desktop.start(QStringLiteral(NOOKLING_E2E_DESKTOP), {});
        if (!m_desktop.waitForStarted(10000)) {
            *error = QStringLiteral("desktop.sh did not start");
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000) {
            if (!m_desktop.canReadLine() && !m_desktop.waitForReadyRead(1000)) {
                if (m_desktop.state() != QProcess::Running)
                    break;
                continue;
            }
            while (m_desktop.canReadLine()) {
                const QString line = QString::fromUtf8(m_desktop.readLine()).trimmed();
                if (line.startsWith(QLatin1String("DISPLAY=")))
                    m_display = line.mid(8);
                else if (line.startsWith(QLatin1String("WAYLAND_DISPLAY=")))
                    m_waylandDisplay = line.mid(16);
                else if (line.startsWith(QLatin1String("DBUS_SESSION_BUS_ADDRESS=")))
                    m_busAddress = line.mid(25);
                else if (line.startsWith(QLatin1String("DBUS_SYSTEM_BUS_ADDRESS=")))
                    m_systemBusAddress = line.mid(24);
                else if (line == QLatin1String("READY"))
                    return connectBus(error);
            }
        }
        *error = QStringLiteral("the desktop of ") + m_name + QStringLiteral(" did not start");
        return false;
    }

    // python-dbusmock with `name`'s template on this desktop's bus, once its
    // service is on the bus.
    bool startMock(const QString &templateName, const QString &busName)
    {
        auto mock = std::make_unique<QProcess>();
        mock->setProcessEnvironment(desktopEnvironment());
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock->setStandardOutputFile(QProcess::nullDevice());
        mock->start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                     templateName});
        m_mocks.push_back(std::move(mock));
        return waitForName(busName);
    }

    // The accessibility bus of this desktop (at-spi2-core's launcher, which
    // starts the bus and its registry), as a desktop session has it.
    bool startAccessibilityBus()
    {
        auto launcher = std::make_unique<QProcess>();
        launcher->setProcessEnvironment(desktopEnvironment());
        launcher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        launcher->setStandardOutputFile(QProcess::nullDevice());
        launcher->start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                        {QStringLiteral("--launch-immediately")});
        m_mocks.push_back(std::move(launcher));
        return waitForName(QStringLiteral("org.a11y.Bus"));
    }

    // Runs `program` with this desktop's display and buses; its standard
    // output, or nothing when it fails.
    std::optional<QByteArray> runOnDesktop(const QString &program, const QStringList &arguments)
    {
        QProcess tool;
        tool.setProcessEnvironment(desktopEnvironment());
        tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tool.start(program, arguments);
        if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit ||
            tool.exitCode() != 0)
            return std::nullopt;
        return tool.readAllStandardOutput();
    }

    // Starts `program` with this desktop's display and buses, its standard
    // output read through the returned process; it is ended with it.
    std::unique_ptr<QProcess> startOnDesktop(const QString &program, const QStringList &arguments)
    {
        auto tool = std::make_unique<QProcess>();
        tool->setProcessEnvironment(desktopEnvironment());
        tool->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tool->start(program, arguments);
        return tool->waitForStarted() ? std::move(tool) : nullptr;
    }

    // The application on this desktop with the given store, once its
    // automation interface answers. The profile is a returning user's who
    // has finished onboarding and taken a photo (tests/data/`photo`) but has
    // not gone online yet.
    bool launch(const QString &backendUrl, const QString &photo)
    {
        Preferences preferences(configHome() + QStringLiteral("/Nookling/profiles/") + m_profile +
                                QStringLiteral(".conf"));
        preferences.setBoolean(QString::fromLatin1(PreferenceKey::onboardingCompleted), true);
        const QString dataFolder = m_root + QStringLiteral("/data/Nookling/profiles/") + m_profile +
                                   QStringLiteral("/Perchly");
        if (!QDir().mkpath(dataFolder) ||
            !QFile::copy(testDataPath(photo), dataFolder + QStringLiteral("/userPhoto.png")))
            return false;
        return start(backendUrl);
    }

    // The application on this desktop with the given store and the profile as
    // it is, once its automation interface answers: a first start when
    // nothing was prepared.
    bool start(const QString &backendUrl)
    {
        m_application.setProcessEnvironment(environment(backendUrl));
        m_application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_application.setStandardOutputFile(m_root + QStringLiteral("/stdout.log"));
        m_application.start(QString::fromUtf8(TestPaths::nooklingExecutable),
                            {QStringLiteral("--profile"), m_profile});
        return m_application.waitForStarted(10000) && waitForName(automationService);
    }

    // Clicks the middle of `rect` (global coordinates) with the pointer
    // (button 1 left, 3 right).
    bool click(const QRect &rect, int button = 1)
    {
        if (rect.isEmpty())
            return false;
        const QPoint at = rect.center();
        if (isWayland())
            return pointer(pointerApproach(at, 80) +
                           QStringList{QStringLiteral("click"), button == 3
                                                                    ? QStringLiteral("right")
                                                                    : QStringLiteral("left")});
        return xdotool({QStringLiteral("mousemove"), QString::number(at.x()),
                        QString::number(at.y()), QStringLiteral("click"), QString::number(button)});
    }

    // Moves the pointer to `at` (global coordinates).
    bool move(const QPoint &at)
    {
        if (isWayland())
            return pointer(pointerApproach(at, 50));
        return xdotool(
            {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    }

    // Types `text` on the keyboard, into whatever has the keyboard.
    bool type(const QString &text)
    {
        if (isWayland())
            return runTool(QStringLiteral("wtype"), keyboardText(text, 15));
        return xdotool(
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text});
    }

    // Presses and releases the named keys one after another (X keysym
    // names: "Return", "Up", ...).
    bool keys(const QStringList &names)
    {
        if (!isWayland())
            return xdotool(QStringList{QStringLiteral("key")} + names);
        return runTool(QStringLiteral("wtype"), keyboardKeys(names));
    }

    // The whole screen as this desktop shows it: through the application on
    // X11, from the compositor in the Wayland session (Xwayland's root window
    // holds nothing there).
    QImage screen()
    {
        const QString file = m_root + QStringLiteral("/screen.png");
        QFile::remove(file);
        if (!isWayland())
            return grab(file);
        if (!runTool(QStringLiteral("grim"), {file}))
            return {};
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    // Where the screen shows `part`, a place the application reports inside
    // `window` (a window of its own that the compositor manages, as the
    // automation interface describes it, with "geometry" and "title"). On
    // X11 the reported place. sway 1.7 may show a floating Xwayland window
    // centred without telling Xwayland, and the application's places are
    // then off by as much: its own tree says where the window is. Empty
    // while the compositor does not show the window.
    QRect shownPlace(const QJsonObject &window, const QRect &part)
    {
        if (!isWayland() || part.isEmpty())
            return part;
        const QRect shown = composedWindow(window.value(QStringLiteral("title")).toString());
        if (shown.isEmpty())
            return {};
        return part.translated(shown.topLeft() - rectOf(geometryOf(window)).topLeft());
    }

    // Waits until the screen shows something new over most of `area`
    // compared with `before` (a screen taken before the window was asked
    // for), as a person waits to see a menu before choosing in it. In the
    // Wayland session a window reaches the compositor a little after the
    // application counts it as shown, and a pointer that comes before it goes
    // to what was there. Immediate on X11.
    bool waitUntilShown(const QImage &before, const QRect &area)
    {
        if (!isWayland())
            return true;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            const QImage now = screen();
            const QRect inside = area & now.rect() & before.rect();
            int changed = 0;
            int total = 0;
            for (int y = inside.top(); y <= inside.bottom(); y += 2)
                for (int x = inside.left(); x <= inside.right(); x += 2) {
                    ++total;
                    changed += now.pixel(x, y) != before.pixel(x, y) ? 1 : 0;
                }
            if (total > 0 && changed * 2 > total)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    // The CLIPBOARD selection of this desktop, or what xclip puts into it.
    QString clipboard()
    {
        QProcess tool;
        tool.setProcessEnvironment(xEnvironment());
        tool.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                             QStringLiteral("clipboard")});
        if (!tool.waitForFinished(10000))
            return {};
        return QString::fromUtf8(tool.readAllStandardOutput());
    }
    // xclip keeps serving the selection in the background until another
    // program takes it or the X server ends.
    bool setClipboard(const QString &text)
    {
        QProcess tool;
        tool.setProcessEnvironment(xEnvironment());
        tool.setStandardOutputFile(QProcess::nullDevice());
        tool.start(QStringLiteral("xclip"), {QStringLiteral("-i"), QStringLiteral("-selection"),
                                             QStringLiteral("clipboard")});
        if (!tool.waitForStarted(10000))
            return false;
        tool.write(text.toUtf8());
        tool.closeWriteChannel();
        return tool.waitForFinished(10000) && tool.exitCode() == 0;
    }

    // Runs xdotool on this desktop.
    bool xdotool(const QStringList &arguments)
    {
        return runTool(QStringLiteral("xdotool"), arguments);
    }

    // A method of the automation interface; an invalid QVariant when the call
    // fails.
    QVariant call(const QString &method, const QVariantList &arguments = {}, int timeoutMs = 20000)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(automationService, automationPath,
                                                              automationService, method);
        message.setArguments(arguments);
        // An ended application is reported once by the test, not at every call.
        if (m_application.state() != QProcess::Running)
            return {};
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, timeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            qWarning("%s.%s failed: %s", qPrintable(m_name), qPrintable(method),
                     qPrintable(reply.errorMessage()));
            return {};
        }
        return reply.arguments().constFirst();
    }

    bool callBool(const QString &method, const QVariantList &arguments = {})
    {
        return call(method, arguments).toBool();
    }

    QJsonArray friends()
    {
        return QJsonDocument::fromJson(call(QStringLiteral("Friends")).toString().toUtf8()).array();
    }

    // The friend named `name`; an empty object when there is none.
    QJsonObject friendNamed(const QString &name)
    {
        for (const QJsonValue &value : friends()) {
            if (value.toObject().value(QStringLiteral("name")).toString() == name)
                return value.toObject();
        }
        return {};
    }

    QJsonObject state()
    {
        return QJsonDocument::fromJson(call(QStringLiteral("State")).toString().toUtf8()).object();
    }

    // Where the tray shows the user's own item, or a friend's: the place the
    // tray reports, or on a StatusNotifierItem host, which never does, where
    // its picture is on the screen (itemPlace). Empty while neither is known.
    QRect mainItemPlace()
    {
        const QJsonObject now = state();
        return itemPlace(now.value(QStringLiteral("mainItem")).toArray(),
                         now.value(QStringLiteral("mainItemService")).toString());
    }
    QRect friendItemPlace(const QString &name)
    {
        const QJsonObject record = friendNamed(name);
        return itemPlace(geometryOf(record), record.value(QStringLiteral("service")).toString());
    }

    // An item's `geometry` as the automation interface reports it, or, when
    // that is empty and the item is the StatusNotifierItem `service`, the
    // place of the picture it gives the host on a screenshot of the tray's
    // strip (with the pointer away from it: the host frames the item under
    // the pointer). Empty when neither finds it; the picture may be changing,
    // so callers try again.
    QRect itemPlace(const QJsonArray &geometry, const QString &service)
    {
        const QRect reported = rectOf(geometry);
        if (!reported.isEmpty() || service.isEmpty())
            return reported;
        const QList<QImage> icons = notifierIcons(service);
        if (icons.isEmpty() || !movePointerOffTray())
            return {};
        return findIcon(screen(), icons);
    }

    // The pictures the StatusNotifierItem `service` gives its host (its
    // IconPixmap property: ARGB32 in network byte order), smallest first;
    // none when it does not answer.
    QList<QImage> notifierIcons(const QString &service)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(
            service, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
        const QDBusMessage reply = m_bus.call(get, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        const QVariant value =
            qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
        if (!value.canConvert<QDBusArgument>())
            return {};
        const QDBusArgument argument = value.value<QDBusArgument>();
        QList<QImage> icons;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray bytes;
            argument.beginStructure();
            argument >> width >> height >> bytes;
            argument.endStructure();
            if (width <= 0 || height <= 0 || bytes.size() != qsizetype(width) * height * 4)
                continue;
            QImage icon(width, height, QImage::Format_ARGB32);
            const auto *in = reinterpret_cast<const uchar *>(bytes.constData());
            for (int y = 0; y < height; ++y) {
                auto *line = reinterpret_cast<QRgb *>(icon.scanLine(y));
                for (int x = 0; x < width; ++x, in += 4)
                    line[x] = qFromBigEndian<quint32>(in);
            }
            icons.append(icon);
        }
        argument.endArray();
        std::sort(icons.begin(), icons.end(),
                  [](const QImage &a, const QImage &b) { return a.width() < b.width(); });
        return icons;
    }

    QJsonObject menu() { return state().value(QStringLiteral("menu")).toObject(); }
    QString modal() { return state().value(QStringLiteral("modal")).toString(); }

    // The whole screen of this desktop, through the application.
    QImage grab(const QString &scratchFile)
    {
        if (!callBool(QStringLiteral("Grab"), {scratchFile}))
            return {};
        return QImage(scratchFile);
    }

    // Ends the application through its normal quit path; true when it ended
    // normally.
    bool quit()
    {
        if (m_application.state() == QProcess::NotRunning)
            return m_application.exitStatus() == QProcess::NormalExit &&
                   m_application.exitCode() == 0;
        m_application.terminate();
        if (!m_application.waitForFinished(15000)) {
            m_application.kill();
            m_application.waitForFinished();
            return false;
        }
        return m_application.exitStatus() == QProcess::NormalExit && m_application.exitCode() == 0;
    }

    void stop()
    {
        if (m_application.state() != QProcess::NotRunning)
            quit();
        for (auto &mock : m_mocks) {
            mock->terminate();
            if (!mock->waitForFinished(5000)) {
                mock->kill();
                mock->waitForFinished();
            }
        }
        m_mocks.clear();
        QDBusConnection::disconnectFromBus(connectionName());
        if (m_desktop.state() != QProcess::NotRunning) {
            m_desktop.closeWriteChannel();
            if (!m_desktop.waitForFinished(10000)) {
                m_desktop.terminate();
                m_desktop.waitForFinished();
            }
        }
    }

    // The last lines the application wrote to its standard output.
    QString output() const
    {
        QFile file(m_root + QStringLiteral("/stdout.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        return lines.mid(qMax(0, lines.size() - 60)).join(QLatin1Char('\n'));
    }

private:
    QString connectionName() const { return QStringLiteral("e2e-") + m_profile; }

    // Moves the pointer down out of the tray's strip when it is there, as a
    // person glancing at the tray would, and gives the host a moment to take
    // its hover frame away.
    bool movePointerOffTray()
    {
        // The compositor says nowhere where the pointer is: down it goes.
        if (isWayland()) {
            if (!move(QPoint(waylandScreen.width() / 2, trayStripHeight + 200)))
                return false;
            QTest::qWait(300);
            return true;
        }
        QProcess tool;
        tool.setProcessEnvironment(xEnvironment());
        tool.start(QStringLiteral("xdotool"),
                   {QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
        if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
            return false;
        int x = 0;
        int y = 0;
        for (const QByteArray &line : tool.readAllStandardOutput().split('\n')) {
            if (line.startsWith("X="))
                x = line.mid(2).toInt();
            else if (line.startsWith("Y="))
                y = line.mid(2).toInt();
        }
        if (y >= trayStripHeight)
            return true;
        if (!xdotool({QStringLiteral("mousemove"), QString::number(x),
                      QString::number(trayStripHeight + 200)}))
            return false;
        QTest::qWait(300);
        return true;
    }

    QProcessEnvironment xEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_display);
        if (isWayland())
            environment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
        else
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return environment;
    }

    // xEnvironment() with this desktop's session and system buses.
    QProcessEnvironment desktopEnvironment() const
    {
        QProcessEnvironment environment = xEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemBusAddress);
        return environment;
    }

    // The place of the content of the Xwayland window titled `title` in the
    // compositor's tree of windows (sway's IPC socket beside its Wayland
    // socket); empty when it has none.
    QRect composedWindow(const QString &title)
    {
        const QDir runtime = QFileInfo(m_waylandDisplay).dir();
        const QStringList sockets =
            runtime.entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
        if (title.isEmpty() || sockets.isEmpty())
            return {};
        QProcess tool;
        tool.start(QStringLiteral("swaymsg"),
                   {QStringLiteral("-s"), runtime.filePath(sockets.constFirst()),
                    QStringLiteral("-t"), QStringLiteral("get_tree")});
        if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
            return {};
        QRect found;
        const std::function<void(const QJsonObject &)> visit = [&](const QJsonObject &node) {
            if (node.value(QStringLiteral("name")).toString() == title &&
                node.value(QStringLiteral("shell")).toString() == QLatin1String("xwayland")) {
                const QJsonObject outer = node.value(QStringLiteral("rect")).toObject();
                const QJsonObject inner = node.value(QStringLiteral("window_rect")).toObject();
                found = QRect(outer.value(QStringLiteral("x")).toInt() +
                                  inner.value(QStringLiteral("x")).toInt(),
                              outer.value(QStringLiteral("y")).toInt() +
                                  inner.value(QStringLiteral("y")).toInt(),
                              inner.value(QStringLiteral("width")).toInt(),
                              inner.value(QStringLiteral("height")).toInt());
            }
            for (const char *children : {"nodes", "floating_nodes"})
                for (const QJsonValue &child : node.value(QLatin1String(children)).toArray())
                    visit(child.toObject());
        };
        visit(QJsonDocument::fromJson(tool.readAllStandardOutput()).object());
        return found;
    }

    bool runTool(const QString &program, const QStringList &arguments)
    {
        QProcess tool;
        tool.setProcessEnvironment(xEnvironment());
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(program, arguments);
        return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit &&
               tool.exitCode() == 0;
    }

    // The mouse on the compositor's seat.
    bool pointer(const QStringList &commands)
    {
        return runTool(qEnvironmentVariable("NOOKLING_TEST_WL_POINTER"),
                       QStringList{QString::number(waylandScreen.width()),
                                   QString::number(waylandScreen.height())} +
                           commands);
    }

    bool connectBus(QString *error)
    {
        m_bus = QDBusConnection::connectToBus(m_busAddress, connectionName());
        if (!m_bus.isConnected()) {
            *error = QStringLiteral("cannot reach the bus of ") + m_name;
            return false;
        }
        return true;
    }

    bool waitForName(const QString &busName)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < waitMs) {
            if (m_bus.interface()->isServiceRegistered(busName).value())
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    QProcessEnvironment environment(const QString &backendUrl) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_root + QStringLiteral("/home"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_root + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_root + QStringLiteral("/cache"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("DISPLAY"), m_display);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemBusAddress);
        if (isWayland()) {
            // The application chooses between Xwayland and Wayland itself.
            environment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
            environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        } else {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        }
        environment.remove(QStringLiteral("NOOKLING_PROFILE"));
        environment.insert(QStringLiteral("NOOKLING_BACKEND_URL"), backendUrl);
        environment.insert(QStringLiteral("NOOKLING_AUTOMATION"), QStringLiteral("1"));
        return environment;
    }

    QString m_name;
    QString m_profile;
    QString m_root;
    QProcess m_desktop;
    QString m_display;
    QString m_waylandDisplay;
    QString m_busAddress;
    QString m_systemBusAddress;
    QDBusConnection m_bus{QStringLiteral("none")};
    std::vector<std::unique_ptr<QProcess>> m_mocks;
    QProcess m_application;
};

// The applications of one test: whether all still run, what the ended ones
// printed, and waiting for a condition while they all run (at most waitMs).
inline bool allRunning(std::initializer_list<Instance *> instances)
{
    for (Instance *instance : instances) {
        if (!instance || instance->application().state() != QProcess::Running)
            return false;
    }
    return true;
}

inline QString endedApplications(std::initializer_list<Instance *> instances)
{
    QString text;
    for (Instance *instance : instances) {
        if (instance && instance->application().state() != QProcess::Running)
            text += instance->name() +
                    QStringLiteral("'s application has ended (status %1, code %2); output:\n")
                        .arg(int(instance->application().exitStatus()))
                        .arg(instance->application().exitCode()) +
                    instance->output() + QLatin1Char('\n');
    }
    return text;
}

inline void waitWhileRunning(std::initializer_list<Instance *> instances,
                             const std::function<bool()> &condition)
{
    QElapsedTimer clock;
    clock.start();
    while (allRunning(instances) && !condition() && clock.elapsed() < waitMs)
        QTest::qWait(20);
}

} // namespace e2e
