// How quickly the popover shows the user's panel, and whether typing in the
// status field ever holds up the interface:
//
//   popover_bench [--rounds N] [--prepared]
//
// 1. Show → painted: from the call the tray icon's left click makes
//    (PopoverWindow::showAnchoredTo) to the end of the last paint of the
//    popover's widgets, over N openings of an online panel with a photo and a
//    status. The click's way from the X server to the application is not in it.
//    The first opening is printed apart; with --prepared the popover is
//    prepared ahead first, as the application does after start.
// 2. Typing: for each of 200 keys typed into the status field, the time from
//    the key event to the end of the field's repaint.
//
// Runs on the platform Qt picks (an X display when DISPLAY is set, else
// QT_QPA_PLATFORM, e.g. offscreen). Uses a private temporary home.
#include "model/FriendStore.h"
#include "model/OnboardingState.h"
#include "model/Preferences.h"
#include "ui/InlineStatusField.h"
#include "ui/PopoverWindow.h"
#include "ui/RootPopoverView.h"
#include "ui/SettingsView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(qMin(values.size() - 1, qsizetype(p * double(values.size()))));
}

// Notes the end of every paint of a widget inside `window`.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *window) : m_window(window) { qApp->installEventFilter(this); }
    qint64 lastPaintNs = 0;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget && (widget == m_window || m_window->isAncestorOf(widget))) {
                // Let the paint run, then take the time.
                widget->removeEventFilter(this);
                qApp->removeEventFilter(this);
                QCoreApplication::sendEvent(widget, event);
                qApp->installEventFilter(this);
                lastPaintNs = clock.nsecsElapsed();
                return true;
            }
        }
        return false;
    }

private:
    QWidget *m_window;
};

// Handles events until nothing has been painted for `quietMs`.
void settle(PaintWatch &watch, int quietMs)
{
    qint64 seen = -1;
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < quietMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (watch.lastPaintNs != seen) {
            seen = watch.lastPaintNs;
            quiet.restart();
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int rounds = 50;
    const QStringList arguments = app.arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--rounds"));
    if (at > 0 && at + 1 < arguments.size())
        rounds = qMax(1, arguments.at(at + 1).toInt());

    QTemporaryDir home;
    Preferences preferences(home.path() + QStringLiteral("/settings.ini"));
    FriendStore store(home.path() + QStringLiteral("/Perchly"), preferences);
    OnboardingState onboarding(preferences);
    onboarding.setIsCompleted(true);
    preferences.setString(PreferenceKey::profileName, QStringLiteral("Ann"));
    preferences.setString(PreferenceKey::inviteCode, QStringLiteral("ANN234"));
    preferences.setBoolean(PreferenceKey::isOnline, true);
    QFile photo(QStringLiteral(NOOKLING_BENCH_PHOTO));
    if (photo.open(QIODevice::ReadOnly))
        store.setUserPhoto(photo.readAll());
    store.setUserStatus(QStringLiteral("Baking bread"));
    preferences.setString(PreferenceKey::userStatus, QStringLiteral("Baking bread"));

    PopoverWindow popover;
    popover.setContentSize(QSize(300, 500));
    popover.setBehavior(PopoverWindow::Behavior::ApplicationDefined);
    auto *root = new RootPopoverView(onboarding, store, preferences, nullptr);
    popover.setContentView(root);
    PaintWatch watch(&popover);
    watch.clock.start();

    // As the application does once it has started, before the first click.
    const bool prepared = arguments.contains(QStringLiteral("--prepared"));
    if (prepared) {
        QElapsedTimer preparing;
        preparing.start();
        popover.prepare();
        std::printf("prepared ahead in %.2f ms\n", preparing.nsecsElapsed() / 1e6);
        settle(watch, 100);
    }

    QList<double> openings;
    for (int round = 0; round < rounds; ++round) {
        popover.hide();
        settle(watch, 30);
        watch.lastPaintNs = 0;
        const qint64 start = watch.clock.nsecsElapsed();
        popover.showAnchoredTo(QRect(400, 0, 22, 22));
        settle(watch, 60);
        if (watch.lastPaintNs > start)
            openings.append(double(watch.lastPaintNs - start) / 1e6);
    }

    QList<double> keys;
    InlineStatusField *field = root->settingsView()->statusField();
    root->settingsView()->beginStatusEdit();
    field->setFocus();
    settle(watch, 50);
    const QString text = QStringLiteral("Typing a status in the field, one key at a time. ");
    for (int i = 0; i < 200; ++i) {
        const QChar c = text.at(i % text.size());
        watch.lastPaintNs = 0;
        const qint64 start = watch.clock.nsecsElapsed();
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &release);
        settle(watch, 20);
        const qint64 end = qMax(watch.lastPaintNs, start);
        keys.append(double(end - start) / 1e6);
    }

    std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));
    if (!openings.isEmpty())
        std::printf("first opening%s: %.2f ms\n", prepared ? " (prepared ahead)" : "",
                    openings.first());
    std::printf("show -> panel painted (%lld openings): median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                static_cast<long long>(openings.size()), percentile(openings, 0.5),
                percentile(openings, 0.9), percentile(openings, 1.0));
    std::printf("typing in the status field (200 keys): median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile(keys, 0.5), percentile(keys, 0.99), percentile(keys, 1.0));
    return 0;
}
