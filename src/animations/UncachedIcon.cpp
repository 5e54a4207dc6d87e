/*
 * Serves an icon straight from a list of pixmaps held by its own icon engine, scaling on request
 * and storing none of the results. Requests for pixels, painting included, go through pixmap(),
 * which takes its source from bestFor() and its size from actualSize(). The list is filtered and
 * sorted once, in the constructor, and bestFor() relies on that order.
 */
#include "animations/UncachedIcon.h"

#include <QIconEngine>
#include <QPainter>

#include <algorithm>

namespace {

class UncachedIconEngine : public QIconEngine
{
public:
    explicit UncachedIconEngine(QList<QPixmap> pixmaps) : m_pixmaps(std::move(pixmaps))
    {
        // Null pixmaps are dropped so that isNull() holds for a list without usable pictures, and
        // bestFor() never returns one.
        m_pixmaps.removeIf([](const QPixmap &pixmap) { return pixmap.isNull(); });
        // Smallest first, so the first that is large enough is the best.
        std::sort(m_pixmaps.begin(), m_pixmaps.end(), [](const QPixmap &a, const QPixmap &b) {
            return a.width() * a.height() < b.width() * b.height();
        });
    }

    QIconEngine *clone() const override { return new UncachedIconEngine(m_pixmaps); }
    QString key() const override { return QStringLiteral("UncachedIconEngine"); }
    bool isNull() override { return m_pixmaps.isEmpty(); }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (const QPixmap &pixmap : std::as_const(m_pixmaps))
            sizes.append(pixmap.size());
        return sizes;
    }

    // As a pixmap icon: the best pixmap's size, shrunk to fit, never enlarged.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const QPixmap *best = bestFor(size);
        if (!best)
            return {};
        // With 16, 22 and 48 pixel squares, a request for 24 picks 48 and shrinks it to 24, while
        // a request for 64 gets 48 unchanged. A 48 × 24 pixmap asked for at 24 × 24 becomes 24 ×
        // 12.
        QSize actual = best->size();
        if (actual.width() > size.width() || actual.height() > size.height())
            actual.scale(size, Qt::KeepAspectRatio);
        return actual;
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const QPixmap *best = bestFor(size);
        if (!best)
            return {};
        const QSize actual = actualSize(size, mode, state);
        if (best->size() == actual)
            return *best;
        // The proportions were already settled by actualSize(), so they can be ignored here.
        return best->scaled(actual, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override
    {
        // Size 22 at scale 2 asks for 44 pixels. Setting the ratio detaches the copy, so the
        // stored pixmap keeps its own.
        QPixmap result = pixmap(size * scale, mode, state);
        result.setDevicePixelRatio(scale);
        return result;
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        if (drawn.isNull())
            return;
        // Centred in `rect` at its own size, as QIcon draws.
        QSizeF shown = QSizeF(drawn.size()) / ratio;
        // On a device of ratio 2, a 22 point rect asks for 44 pixels. If the largest pixmap has
        // 32, it is shown 16 points wide, 3 in from each side.
        const QPointF origin(rect.x() + (rect.width() - shown.width()) / 2,
                             rect.y() + (rect.height() - shown.height()) / 2);
        painter->drawPixmap(QRectF(origin, shown), drawn, QRectF(drawn.rect()));
    }

private:
    // The smallest pixmap at least `size` in both directions, else the largest.
    const QPixmap *bestFor(const QSize &size) const
    {
        // The pointer refers into m_pixmaps and stays valid because the list does not change after
        // construction.
        for (const QPixmap &pixmap : m_pixmaps)
            if (pixmap.width() >= size.width() && pixmap.height() >= size.height())
                return &pixmap;
        return m_pixmaps.isEmpty() ? nullptr : &m_pixmaps.last();
    }

    QList<QPixmap> m_pixmaps;
};

} // namespace

QIcon uncachedIcon(const QList<QPixmap> &pixmaps)
{
    // The QIcon takes ownership of the engine.
    return QIcon(new UncachedIconEngine(pixmaps));
}
