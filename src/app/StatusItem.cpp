#include "app/StatusItem.h"

#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextDocument>

// The item keeps its friend's photo at the largest size it draws it.
static_assert(ItemImage::photoPixelSize == ItemAnimationPlayer::flightPictureSize);

StatusItem::StatusItem(QObject *parent)
    : QObject(parent), m_trayIcon(std::make_unique<QSystemTrayIcon>()),
      m_player(std::make_unique<ItemAnimationPlayer>(m_trayIcon.get()))
{
    m_player->setRestingIcon(QIcon());
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                case QSystemTrayIcon::Trigger:
                case QSystemTrayIcon::DoubleClick:
                    // The second click of a quick pair arrives as a double
                    // click only; it is a click all the same.
                    emit leftClicked();
                    break;
                case QSystemTrayIcon::Context:
                    emit rightClicked();
                    break;
                default:
                    break;
                }
            });
    m_trayIcon->show();
}

StatusItem::~StatusItem()
{
    m_player.reset();
    m_trayIcon->hide();
}

void StatusItem::setImage(const std::optional<ItemImage> &image)
{
    m_image = image;
    if (image)
        m_player->setRestingIcon(image->icon(),
                                 image->render(ItemAnimationPlayer::flightPictureSize));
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
}

QString StatusItem::toolTip() const
{
    return m_toolTip;
}

QRect StatusItem::geometry() const
{
    return m_trayIcon->geometry();
}
