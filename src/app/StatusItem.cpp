#include "app/StatusItem.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTextDocument>

// The item keeps its friend's photo at the largest size it draws it.
static_assert(ItemImage::photoPixelSize == ItemAnimationPlayer::flightPictureSize);

StatusItem::StatusItem(QObject *parent, const QString &id)
    : QObject(parent), m_trayIcon(std::make_unique<TrayIcon>(id)),
      m_player(std::make_unique<ItemAnimationPlayer>(m_trayIcon.get()))
{
    m_player->setRestingIcon(QIcon());
    connect(m_trayIcon.get(), &TrayIcon::clicked, this, [this](bool contextClick) {
        if (contextClick)
            emit rightClicked();
        else
            emit leftClicked();
    });
}

StatusItem::~StatusItem()
{
    m_player.reset();
    m_trayIcon.reset();
}

void StatusItem::setImage(const std::optional<ItemImage> &image)
{
    m_image = image;
    if (image)
        m_player->setRestingIcon(image->icon(), [image = *image] {
            return image.render(ItemAnimationPlayer::flightPictureSize);
        });
    else
        m_player->setRestingIcon(QIcon());
}

void StatusItem::setIcon(const QIcon &icon)
{
    m_image.reset();
    m_player->setRestingIcon(icon);
}

QIcon StatusItem::icon() const
{
    return m_player->restingIcon();
}

QImage StatusItem::picture(int pixelSize) const
{
    if (m_image)
        return m_image->render(pixelSize);
    return m_player->restingIcon().pixmap(QSize(pixelSize, pixelSize)).toImage();
}

void StatusItem::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    // Tray tooltips take text that looks like markup for rich text (embedded
    // icons show it with QToolTip; StatusNotifierItem hosts render a subset of
    // HTML). Such text goes as HTML that shows it literally.
    m_trayIcon->setToolTip(Qt::mightBeRichText(toolTip) ? Qt::convertFromPlainText(toolTip)
                                                        : toolTip);
    m_trayIcon->setTitle(m_title.value_or(toolTip));
}

void StatusItem::setTitle(const QString &title)
{
    m_title = title;
    m_trayIcon->setTitle(title);
}

void StatusItem::setMenuSource(std::function<QMenu *()> build)
{
    m_trayIcon->setMenuSource(std::move(build));
}

QString StatusItem::toolTip() const
{
    return m_toolTip;
}

QRect StatusItem::geometry() const
{
    return m_trayIcon->geometry();
}

QRect StatusItem::anchor() const
{
    const QRect place = m_trayIcon->geometry();
    if (!place.isEmpty())
        return place;
    if (const std::optional<QPoint> point = m_trayIcon->lastClickPoint()) {
        constexpr int side = 22;
        QRect square(point->x() - side / 2, point->y() - side / 2, side, side);
        // A click in a panel strip (the screen less its available area): the
        // item fills the strip's height, so what opens below it clears the
        // panel.
        if (QScreen *screen = QGuiApplication::screenAt(*point)) {
            const QRect whole = screen->geometry();
            const QRect available = screen->availableGeometry();
            if (point->y() < available.top())
                square.setCoords(square.left(), whole.top(), square.right(), available.top() - 1);
            else if (point->y() > available.bottom())
                square.setCoords(square.left(), available.bottom() + 1, square.right(),
                                 whole.bottom());
        }
        return square;
    }
    return {};
}

QPoint StatusItem::menuPosition() const
{
    const QRect place = anchor();
    if (place.isEmpty())
        return QCursor::pos();
    return QPoint(place.left(), place.top() + place.height() + 5);
}
