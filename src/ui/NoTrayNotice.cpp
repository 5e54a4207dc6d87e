/*
 * Shows a window explaining the absent tray, but only if a grace timer runs out before stop() is
 * called. start() arms the timer, its timeout calls show(), and stop() cancels the timer and
 * closes a window that is already open. The window deletes itself on closing, and the QPointer to
 * it then becomes null, which lets a later start() begin again.
 */
#include "ui/NoTrayNotice.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

NoTrayNotice::NoTrayNotice(QObject *parent) : QObject(parent)
{
    // Each start() leads to at most one timeout, and so to one attempt to show the window.
    m_grace.setSingleShot(true);
    m_grace.setInterval(graceMs);
    connect(&m_grace, &QTimer::timeout, this, &NoTrayNotice::show);
}

NoTrayNotice::~NoTrayNotice()
{
    // The window has no parent widget, so nothing else deletes it if it is still open here. After
    // it has deleted itself the pointer is null and this does nothing.
    delete m_window;
}

void NoTrayNotice::start()
{
    // Nobody would see it without a display.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    // Repeated calls neither restart a running grace period, which would put the window off, nor
    // lead to a second window.
    if (!m_window && !m_grace.isActive())
        m_grace.start();
}

void NoTrayNotice::stop()
{
    // Stopped first so that a pending timeout can't open the window after the tray has appeared.
    m_grace.stop();
    if (m_window)
        m_window->close();
}

QString NoTrayNotice::explanation(const QString &desktop)
{
    const QString gnome = QStringLiteral(
        "On GNOME: install the package gnome-shell-extension-appindicator "
        "(sudo apt install gnome-shell-extension-appindicator), log out and back in, then "
        "turn on \u201cAppIndicator and KStatusNotifierItem Support\u201d in the Extensions "
        "app.");
    const QString others = QStringLiteral(
        "On Xfce, LXQt, MATE or another panel: add its \u201cStatus Tray\u201d, "
        "\u201cStatus Notifier\u201d or \u201cNotification Area\u201d item to the panel. "
        "With sway, waybar's \u201ctray\u201d module shows them.");
    // The variable can hold a list such as "ubuntu:GNOME", so a substring is looked for. The
    // result only decides which advice comes first; both are always included, and an empty value
    // puts the other desktops first.
    const bool onGnome = desktop.contains(QLatin1String("GNOME"), Qt::CaseInsensitive);
    return QStringLiteral("Nookling shows you and your friends as icons in the desktop's tray, "
                          "and this desktop has no tray running, so they can't appear.\n\n") +
           (onGnome ? gnome + QStringLiteral("\n\n") + others
                    : others + QStringLiteral("\n\n") + gnome) +
           QStringLiteral("\n\nThis window closes by itself as soon as a tray appears.");
}

void NoTrayNotice::show()
{
    if (m_window)
        return;
    auto *window = new QWidget(nullptr, Qt::Dialog);
    window->setObjectName(QStringLiteral("noTrayNotice"));
    // Closing by OK, Quit, the title bar or stop() therefore also frees the window and the widgets
    // in it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Nookling"));

    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(10);
    auto *headline = new QLabel(QStringLiteral("This desktop shows no tray icons"), window);
    headline->setObjectName(QStringLiteral("headline"));
    headline->setTextFormat(Qt::PlainText);
    QFont bold = headline->font();
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    bold.setWeight(QFont::DemiBold);
    headline->setFont(bold);
    layout->addWidget(headline);

    auto *body = new QLabel(explanation(qEnvironmentVariable("XDG_CURRENT_DESKTOP")), window);
    body->setObjectName(QStringLiteral("explanation"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    // Lets the user copy the install command out of the text.
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->setMinimumWidth(420);
    layout->addWidget(body);

    auto *buttons = new QDialogButtonBox(window);
    QPushButton *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    QPushButton *quit =
        buttons->addButton(QStringLiteral("Quit Nookling"), QDialogButtonBox::DestructiveRole);
    quit->setObjectName(QStringLiteral("quit"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, window, &QWidget::close);
    // The destructive role triggers neither accepted() nor rejected() of the button box, so the
    // click is handled directly. close() leaves the deletion to the event loop, so the clicked
    // button still exists while quitRequested() is emitted.
    connect(quit, &QPushButton::clicked, this, [this, window] {
        window->close();
        emit quitRequested();
    });
    layout->addWidget(buttons);

    // Set before shown() is emitted, so that a slot connected to it can already use window() or
    // stop().
    m_window = window;
    window->adjustSize();
    window->show();
    window->raise();
    emit shown();
}
