#include "ui/PopoverWindow.h"

#include "platform/WaylandSession.h"
#include "ui/PanelWidgets.h"
#include "ui/SystemColors.h"
#include "ui/ToolWindow.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {

Qt::WindowFlags popoverFlags()
{
    const Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    // Where the compositor would centre the window wherever it asks to be,
    // it is left out of the compositor's management and sits beside the item.
    // Such a window gets the keyboard from the compositor when it is clicked
    // only as a dialog: a utility window (a tool window's X11 type) never
    // does, and its fields could not be typed in.
    if (WaylandSession::compositorPlacesWindows())
        return flags | Qt::Dialog | Qt::X11BypassWindowManagerHint;
    return flags | Qt::Tool;
}

} // namespace

PopoverWindow::PopoverWindow(QWidget *parent) : QWidget(parent, popoverFlags())
{
    setPalette(SystemColors::darkPalette());
    setAutoFillBackground(true);
    keepOutOfTaskbar(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void PopoverWindow::setContentSize(const QSize &size)
{
    // Larger desktop text makes a larger window, never a cut one.
    setFixedSize(size * PanelStyle::textScale());
}

void PopoverWindow::setContentView(QWidget *view)
{
    if (m_content)
        m_content->deleteLater();
    m_content = view;
    view->setParent(this);
    view->setPalette(SystemColors::darkPalette());
    layout()->addWidget(view);
}

QPoint PopoverWindow::placement(const QRect &anchor, const QSize &size, const QRect &available)
{
    // Centred under the anchor, and above it when the item sits at the bottom
    // of the screen.
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 1;
    if (y + size.height() > available.bottom() + 1 &&
        anchor.top() - size.height() >= available.top())
        y = anchor.top() - size.height();
    x = qBound(available.left(), x, qMax(available.left(), available.right() + 1 - size.width()));
    y = qBound(available.top(), y, qMax(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

void PopoverWindow::showAnchoredTo(const QRect &anchor)
{
    const QRect effective = anchor.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
    QScreen *screen = QGuiApplication::screenAt(effective.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    move(placement(effective, size(), available));
    show();
    raise();
    activateWindow();
    if (!windowFlags().testFlag(Qt::X11BypassWindowManagerHint))
        return;
    // Outside the window manager the keyboard can stay with, or go back to,
    // the window that had it: in sway, on a busy machine, the log window kept
    // it now and then. A popover that has not got the keyboard asks again, a
    // few times at most.
    for (const int delayMs : {100, 300, 1000}) {
        QTimer::singleShot(delayMs, this, [this] {
            if (isVisible() && !isActiveWindow())
                activateWindow();
        });
    }
}

void PopoverWindow::prepare()
{
    if (isVisible())
        return;
    ensurePolished();
    if (layout())
        layout()->activate();
    QPixmap scratch(size() * devicePixelRatioF());
    scratch.setDevicePixelRatio(devicePixelRatioF());
    scratch.fill(Qt::transparent);
    render(&scratch);
}

bool PopoverWindow::event(QEvent *event)
{
    // Outside the window manager nothing gives the window the keyboard when
    // a press lands in one of its fields after another window had it (a
    // dialog that has just closed, the log window): it takes it itself.
    if (event->type() == QEvent::Show && windowFlags().testFlag(Qt::X11BypassWindowManagerHint) &&
        windowHandle())
        windowHandle()->installEventFilter(this);
    if (event->type() == QEvent::WindowDeactivate && m_behavior == Behavior::Transient &&
        isVisible()) {
        hide();
        m_closedByDeactivation.start();
    }
    return QWidget::event(event);
}

void PopoverWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        hide();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PopoverWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && watched == windowHandle() &&
        !isActiveWindow()) {
        // Only for a field that takes typing: activating on any press would
        // pull the keyboard back from a window the press is about to open.
        const QWidget *target = childAt(static_cast<QMouseEvent *>(event)->position().toPoint());
        if (target && target->testAttribute(Qt::WA_InputMethodEnabled))
            activateWindow();
    }
    return QWidget::eventFilter(watched, event);
}

bool PopoverWindow::justClosedByDeactivation() const
{
    return m_closedByDeactivation.isValid() && m_closedByDeactivation.elapsed() < reopenGuardMs;
}
