/*
 * Dims the screens and shows a bouncing arrow with a label that points at the tray item. show()
 * finds out which edge the tray is on, then puts a dimming window on each screen, or a single one
 * on a Wayland layer shell, and an arrow window on the item's screen; dismiss() fades the dimming
 * out where blending works and closes the arrow at once. The windows have no parent and delete
 * themselves when closed, so the overlay holds them by QPointer. Where nothing blends, masks stand
 * in for translucency.
 */
#include "app/ArrowOverlay.h"

#include "BuildInfo.h"
#include "animations/Compositing.h"
#include "platform/WaylandLayerSurface.h"
#include "platform/WaylandSession.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>

namespace {

// The loopReach in arrowPlacement() depends on this width: half of 240 less the 5 % where the
// curve begins, 120 - 12 = 108. Change them together.
constexpr QSizeF shaftSize{240, 150};
constexpr qreal stackTopPadding = 20;
constexpr qreal columnSpacing = 6;
constexpr qreal columnMargin = 12;
constexpr int iconSize = 22;

QFont labelFont()
{
    QFont font = QGuiApplication::font();
    font.setPointSizeF(18);
    font.setWeight(QFont::DemiBold);
    return font;
}

// Prefers the desktop theme's icon and falls back to the bundled one, whose 44 pixel picture
// serves the doubled pixel ratio that paint() asks for.
QIcon applicationIcon()
{
    QIcon fallback;
    fallback.addFile(QStringLiteral(":/icons/nookling-22.png"), QSize(22, 22));
    fallback.addFile(QStringLiteral(":/icons/nookling-44.png"), QSize(44, 44));
    return QIcon::fromTheme(QString::fromUtf8(BuildInfo::appId), fallback);
}

QString buildNumber()
{
    return QString::fromUtf8(BuildInfo::buildNumber);
}

// The windows lie above everything else, so they must let input through and take no focus;
// otherwise the dimming would catch the click on the very item the arrow points at.
Qt::WindowFlags overlayFlags()
{
    return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint |
           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint;
}

void prepareOverlayWindow(QWidget *window)
{
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Closing is how these windows are destroyed, so a plain pointer to one must not be kept past
    // close().
    window->setAttribute(Qt::WA_DeleteOnClose);
}

// A window of the overlay. Where the compositor has a layer shell it is
// drawn into a surface on the overlay layer instead of appearing as a window
// of its own (through Xwayland, sway would draw it below the panels and give
// it the clicks meant for them).
class OverlayWindow : public QWidget
{
public:
    OverlayWindow(QScreen *screen, const QRect &geometry) : QWidget(nullptr, overlayFlags())
    {
        prepareOverlayWindow(this);
        setScreen(screen);
        setGeometry(geometry);
    }

    // Null when the window is an ordinary one, either because no layer shell was asked for or
    // because creating the surface failed.
    WaylandLayerSurface *layer() const { return m_layer.get(); }
    // Draws the current state into the layer surface, if there is one.
    void redraw()
    {
        if (m_layer)
            m_layer->draw([this](QImage &frame) { drawFrame(frame); });
    }

protected:
    // Without a surface the widget simply stays a normal window. With one, the widget is still
    // shown as far as Qt is concerned, so its show event and animations run, but it never appears
    // itself. Drawing waits for the configured signal because a layer surface may not be given
    // content before its first configure.
    void putOnLayer(const WaylandLayerSurface::Placement &placement, const QString &purpose)
    {
        m_layer = WaylandLayerSurface::create(placement, purpose);
        if (!m_layer)
            return;
        setAttribute(Qt::WA_DontShowOnScreen);
        QObject::connect(m_layer.get(), &WaylandLayerSurface::configured, this,
                         [this] { redraw(); });
    }
    virtual void drawFrame(QImage &frame) = 0;

private:
    std::unique_ptr<WaylandLayerSurface> m_layer;
};

// Darkens its area: half-transparent black under a compositor, every other
// line of black without one. On the layer shell it covers the output less
// the panels' reserved strips.
class DimWindow : public OverlayWindow
{
public:
    DimWindow(QScreen *screen, const QRect &area, bool compositing, bool onLayerShell)
        : OverlayWindow(screen, area), m_compositing(compositing)
    {
        setObjectName(QStringLiteral("arrowOverlayDim"));
        if (onLayerShell) {
            // On the panels' layer, beside them (and below the arrow).
            WaylandLayerSurface::Placement placement;
            placement.layer = WaylandLayerSurface::Layer::Top;
            placement.exclusiveZone = 0;
            putOnLayer(placement, QStringLiteral("nookling-dim"));
        }
        // The mask is in the window's own coordinates and keeps every even row: a height of 5
        // keeps rows 0, 2 and 4. A layer surface blends, so it needs none.
        if (!compositing && !layer()) {
            QRegion lines;
            for (int y = 0; y < area.height(); y += 2)
                lines += QRect(0, y, area.width(), 1);
            setMask(lines);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Source mode writes the colour with its alpha as it is, instead of blending it with what
        // the window already holds.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), m_compositing ? QColor(0, 0, 0, 128) : QColor(Qt::black));
    }
    void drawFrame(QImage &frame) override
    {
        // The window's opacity has no effect on the layer surface, so it is worked into the alpha
        // here: halfway through a fade, 128 × 0.5 gives 64. That is why fade() has to redraw at
        // each step.
        frame.fill(QColor(0, 0, 0, qRound(128 * qBound(0.0, windowOpacity(), 1.0))));
    }

private:
    bool m_compositing;
};

// The arrow window: clear around the drawing; cut to the drawing's shape
// where nothing blends translucent windows.
class ArrowWindow : public OverlayWindow
{
public:
    ArrowWindow(QScreen *screen, const ArrowOverlay::Placement &place, bool flipped,
                bool compositing, bool onLayerShell)
        : OverlayWindow(screen, place.window), m_compositing(compositing)
    {
        setObjectName(QStringLiteral("arrowOverlayArrow"));
        const QRect &geometry = place.window;
        m_view = new ArrowView(flipped, this);
        m_view->setMirrored(place.mirrored);
        m_view->setShifts(place.drawingShift, place.labelShift);
        m_view->setGeometry(rect());
        if (onLayerShell) {
            // Placed against the output's top left corner, over the panels.
            WaylandLayerSurface::Placement placement;
            placement.anchors = WaylandLayerSurface::TopEdge | WaylandLayerSurface::LeftEdge;
            placement.size = geometry.size();
            const QRect output = screen ? screen->geometry() : QRect();
            // Turns global coordinates into distances from the output's corner: on an output that
            // begins at x = 1920, a window at x = 3000 gets a left margin of 1080.
            placement.margins =
                QMargins(geometry.x() - output.x(), geometry.y() - output.y(), 0, 0);
            putOnLayer(placement, QStringLiteral("nookling-arrow"));
        }
        // The view's update() repaints only the widget, so each bounce step must also renew the
        // surface or the mask. The view connected its own handler in its constructor, and Qt calls
        // slots in the order of connection, so the offset is already the new one when these
        // lambdas render.
        if (layer()) {
            connect(&m_view->bounce(), &QVariantAnimation::valueChanged, this,
                    [this] { redraw(); });
        } else if (!compositing) {
            connect(&m_view->bounce(), &QVariantAnimation::valueChanged, this,
                    [this] { updateMask(); });
            updateMask();
        }
    }
    ArrowView *view() const { return m_view; }

protected:
    void drawFrame(QImage &frame) override
    {
        QPainter painter(&frame);
        painter.drawImage(0, 0, m_view->render());
    }

private:
    // The drawing moves inside a window that stays put, so the shape is taken anew from each
    // frame; a mask from an earlier step would cut off part of the arrow.
    void updateMask()
    {
        const QImage drawing = m_view->render();
        setMask(QBitmap::fromImage(drawing.createAlphaMask()));
    }

    bool m_compositing;
    ArrowView *m_view;
};

// Starts from the opacity the window has now, so a dismissal at 0.4 goes on from 0.4 without a
// jump. A fade to 0 ends by closing the window, which also deletes it; the animation is the
// window's child and cannot outlive it.
void fade(QWidget *window, qreal to, int ms, QEasingCurve::Type curve)
{
    auto *animation = new QPropertyAnimation(window, "windowOpacity", window);
    animation->setDuration(ms);
    animation->setEasingCurve(curve);
    animation->setStartValue(window->windowOpacity());
    animation->setEndValue(to);
    if (auto *overlay = dynamic_cast<OverlayWindow *>(window); overlay && overlay->layer())
        QObject::connect(animation, &QPropertyAnimation::valueChanged, overlay,
                         [overlay] { overlay->redraw(); });
    if (to == 0)
        QObject::connect(animation, &QPropertyAnimation::finished, window, &QWidget::close);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace

// Uses only the size of the rectangle and ignores its position, so paint() moves the painter to
// the frame first. In the 240 × 150 frame the curve runs from (12, 127.5) at the lower left to
// (180, 7.5) at the upper right, where the head is set.
QPainterPath LoopyArrowShape::path(const QRectF &rect)
{
    const qreal w = rect.width();
    const qreal h = rect.height();
    QPainterPath path;
    path.moveTo(0.05 * w, 0.85 * h);
    path.cubicTo(0.15 * w, 0.95 * h, 0.40 * w, 0.90 * h, 0.55 * w, 0.70 * h);
    path.cubicTo(0.70 * w, 0.60 * h, 0.65 * w, 0.40 * h, 0.30 * w, 0.50 * h);
    path.cubicTo(0.15 * w, 0.55 * h, 0.30 * w, 0.65 * h, 0.65 * w, 0.45 * h);
    path.cubicTo(0.80 * w, 0.35 * h, 0.80 * w, 0.15 * h, 0.75 * w, 0.05 * h);
    return path;
}

// A triangle pointing up. This one does follow the rectangle's position: paint() passes one
// centred on the origin, so the rotation turns the head about its own centre.
QPainterPath ArrowheadShape::path(const QRectF &rect)
{
    QPainterPath path;
    path.moveTo(rect.center().x(), rect.top());
    path.lineTo(rect.right(), rect.bottom());
    path.lineTo(rect.left(), rect.bottom());
    path.closeSubpath();
    return path;
}

ArrowView::ArrowView(bool flipped, QWidget *parent) : QWidget(parent), m_flipped(flipped)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Up in 0.6 s, down in 0.6 s, for ever, easing in and out both ways.
    m_bounce.setDuration(2 * bounceMs);
    // The raw value is a straight rise to bounceHeight at half time and a straight fall back.
    // Equal start and end values let the endless loop repeat without a jump.
    m_bounce.setStartValue(0.0);
    m_bounce.setEndValue(0.0);
    m_bounce.setKeyValueAt(0.5, qreal(bounceHeight));
    m_bounce.setLoopCount(-1);
    m_bounce.setEasingCurve(QEasingCurve::Linear);
    connect(&m_bounce, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Each half is eased in and out on its own.
        const qreal t = value.toReal() / bounceHeight;
        // For example, a quarter of the way up t is 0.25 and the sine curve gives about 0.15, so
        // the arrow leaves its rest slowly. The same t on the way down gives the same offset.
        m_offset = bounceHeight * QEasingCurve(QEasingCurve::InOutSine).valueForProgress(t);
        update();
    });
}

// U+FFFC holds the place of the icon in the text. labelSize() and paint() spell out the same
// pieces on their own, so a new wording has to be made in all three.
QString ArrowView::labelText(const QString &buildNumber)
{
    return QStringLiteral("start here \uFFFC build ") +
           (buildNumber.isEmpty() ? QStringLiteral("?") : buildNumber);
}

void ArrowView::setShifts(int drawing, int label)
{
    m_drawingShift = drawing;
    m_labelShift = label;
    update();
}

// Adds up the same pieces by which paint() advances x, so the two must agree for the label to be
// centred. It is static because show() needs the width before any view exists.
QSize ArrowView::labelSize()
{
    const QFontMetrics metrics(labelFont());
    const QString number = buildNumber().isEmpty() ? QStringLiteral("?") : buildNumber();
    const int width = metrics.horizontalAdvance(QStringLiteral("start here ")) + iconSize +
                      metrics.horizontalAdvance(QStringLiteral(" build ") + number);
    return {width, qMax(iconSize, metrics.height())};
}

// Measured up from the window's bottom edge. When flipped, the rectangle is mirrored top to
// bottom, so in a window 250 high a label ending at 238 starts at 12 instead. Only the place
// changes; the text stays upright.
QRectF ArrowView::labelRect() const
{
    const QSize label = labelSize();
    const qreal bottom = height() - columnMargin;
    const QRectF atRest((width() - label.width()) / 2.0 + m_drawingShift + m_labelShift,
                        bottom - label.height(), label.width(), label.height());
    if (!m_flipped)
        return atRest;
    return QRectF(atRest.x(), height() - atRest.bottom(), atRest.width(), atRest.height());
}

QRectF ArrowView::arrowFrame() const
{
    const QSize label = labelSize();
    const qreal columnHeight =
        stackTopPadding + shaftSize.height() + columnSpacing + label.height();
    // The top padding is taken off and added back, so it does not move the shaft. With a height of
    // 250 and a label 30 high, columnHeight is 206 and top is 52; the shaft then ends at 202, 6
    // above the label at 208.
    const qreal top = height() - columnMargin - columnHeight + stackTopPadding;
    const QRectF atRest(QPointF((width() - shaftSize.width()) / 2.0 + m_drawingShift, top),
                        shaftSize);
    if (!m_flipped)
        return atRest;
    return QRectF(atRest.x(), height() - atRest.bottom(), atRest.width(), atRest.height());
}

// Goes through the same paint() as the widget, so the mask and the layer surface follow the same
// drawing. The image has one pixel for each unit of the widget's size.
QImage ArrowView::render() const
{
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter);
    return image;
}

void ArrowView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter);
}

void ArrowView::paint(QPainter &painter) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    // Raised while bouncing: toward the item, up or (flipped) down.
    const qreal lift = m_flipped ? m_offset : -m_offset;

    QRectF frame = arrowFrame().translated(0, lift);
    painter.save();
    if (m_mirrored) {
        // About the frame's own middle: the head goes to the other side.
        painter.translate(2 * frame.center().x(), 0);
        // Together with the shift before it, this maps x to twice the centre minus x: about a
        // centre of 160, a point at 220 lands at 100.
        painter.scale(-1, 1);
    }
    painter.translate(frame.topLeft());
    // Turns the shaft and head upside down inside the frame: y becomes 150 - y, so the upper end
    // at 7.5 moves to 142.5 and points down at a tray on the bottom edge.
    if (m_flipped) {
        painter.translate(0, frame.height());
        painter.scale(1, -1);
    }
    const QRectF local(QPointF(0, 0), shaftSize);
    QPen pen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(LoopyArrowShape::path(local));
    // The head: 16 × 16, turned 15° counter-clockwise about its centre, its
    // centre 60 right of and 68 above the stack's centre.
    painter.translate(local.center() + QPointF(headOffset, -68));
    painter.rotate(-15);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(ArrowheadShape::path(QRectF(-8, -8, 16, 16)));
    // Undoes the mirroring and flipping before the label is drawn; without this its text would
    // come out reversed.
    painter.restore();

    const QRectF label = labelRect().translated(0, lift);
    const QFont font = labelFont();
    const QFontMetrics metrics(font);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QString before = QStringLiteral("start here ");
    const QString number = buildNumber().isEmpty() ? QStringLiteral("?") : buildNumber();
    const QString after = QStringLiteral(" build ") + number;
    qreal x = label.left();
    // Centres the text vertically in the label: with an ascent of 20 and a descent of 6 the
    // baseline is 7 below the middle, leaving 13 on either side.
    const qreal baseline = label.center().y() + (metrics.ascent() - metrics.descent()) / 2.0;
    painter.drawText(QPointF(x, baseline), before);
    x += metrics.horizontalAdvance(before);
    const QPixmap icon = applicationIcon().pixmap(QSize(iconSize, iconSize), 2.0);
    painter.drawPixmap(QRectF(x, label.center().y() - iconSize / 2.0, iconSize, iconSize), icon,
                       QRectF(icon.rect()));
    x += iconSize;
    painter.drawText(QPointF(x, baseline), after);
}

void ArrowView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_bounce.state() != QAbstractAnimation::Running)
        m_bounce.start();
}

ArrowOverlay::ArrowOverlay(QObject *parent) : QObject(parent) {}

// None of the windows has a parent, so those still open are deleted here, the fading ones without
// waiting for their animation. Pointers to windows that have closed and gone are null, which
// delete accepts.
ArrowOverlay::~ArrowOverlay()
{
    for (const QPointer<QWidget> &window : std::as_const(m_dimWindows))
        delete window.data();
    for (const QPointer<QWidget> &window : std::as_const(m_fading))
        delete window.data();
    delete m_arrowWindow.data();
}

// Compares the middles: on a screen 1080 high the middle is 539, so an item centred at 1060 is at
// the bottom. An item exactly on the middle counts as being at the top.
bool ArrowOverlay::isBottomTray(const QRect &itemGeometry, const QRect &screenGeometry)
{
    return itemGeometry.center().y() > screenGeometry.center().y();
}

// Finds the window's place and what its contents must shift by. The window is held inside the
// available width, and drawingShift makes up the difference so that the head stays over the item.
// With a window 400 wide on an area ending at 1919, a wanted x of 1540 is cut to 1520 and the
// drawing moves 20 to the right.
ArrowOverlay::Placement ArrowOverlay::arrowPlacement(const QRect &itemGeometry,
                                                     const QRect &availableGeometry, bool flipped,
                                                     int labelWidth)
{
    const int width = arrowWindowSize.width();
    const int middle = width / 2;
    const int centre = qRound(itemGeometry.x() + itemGeometry.width() / 2.0);
    const int y = flipped ? itemGeometry.y() - arrowWindowSize.height()
                          : itemGeometry.y() + itemGeometry.height();
    // The loop reaches 108 points from the middle on the side away from the
    // head (the shaft's frame is 240 wide, its curve from 5 % to 80 % of it).
    constexpr int loopReach = 108;
    Placement placement;
    // With the head 60 from the middle, an item centred at 150 would put the loop's far end at 150
    // - 60 - 108 = -18, off the left edge, so the drawing is mirrored and its middle goes to 210.
    placement.mirrored = centre - ArrowView::headOffset - loopReach < availableGeometry.left();
    // Where the window's middle goes for the head to be over the centre.
    const int wantedMiddle =
        placement.mirrored ? centre + ArrowView::headOffset : centre - ArrowView::headOffset;
    const int wantedX = wantedMiddle - middle;
    const int lowest = availableGeometry.left();
    // right() is the last pixel inside, hence the added 1. In an area narrower than the window the
    // upper limit would fall below the lower one, so it is raised to it and the window starts at
    // the left edge.
    const int highest = qMax(lowest, availableGeometry.right() + 1 - width);
    const int x = qBound(lowest, wantedX, highest);
    placement.window = QRect(QPoint(x, y), arrowWindowSize);
    placement.drawingShift = wantedX - x;
    // The label, centred under the loop, kept inside the available area.
    const int labelLeft = wantedMiddle - labelWidth / 2;
    const int labelRight = labelLeft + labelWidth - 1;
    // A label 200 wide about a middle of 1860 would end at 1959; with the area ending at 1919 it
    // shifts by -40.
    if (labelRight > availableGeometry.right())
        placement.labelShift = availableGeometry.right() - labelRight;
    // Checked last, so for a label wider than the area the left edge wins and its beginning stays
    // inside.
    if (labelLeft + placement.labelShift < availableGeometry.left())
        placement.labelShift = availableGeometry.left() - labelLeft;
    return placement;
}

// Leaves out the panel strip on the tray's side only; a panel on another edge is dimmed. With a
// bottom panel of 40 on a screen 1080 high, the area ends at 1039. The lower limit of 0 keeps the
// area from growing past the screen.
QRect ArrowOverlay::dimmedArea(const QRect &screenGeometry, const QRect &availableGeometry,
                               bool flipped)
{
    QRect area = screenGeometry;
    if (flipped) {
        const int strip = qMax(0, screenGeometry.bottom() - availableGeometry.bottom());
        area.setBottom(screenGeometry.bottom() - strip);
    } else {
        const int strip = qMax(0, availableGeometry.top() - screenGeometry.top());
        area.setTop(screenGeometry.top() + strip);
    }
    return area;
}

QList<QWidget *> ArrowOverlay::dimWindows() const
{
    QList<QWidget *> windows;
    for (const QPointer<QWidget> &window : m_dimWindows) {
        if (window)
            windows.append(window.data());
    }
    return windows;
}

// Windows that finished fading leave null pointers in the list until the next dismiss() removes
// them, so only live, visible ones are counted.
int ArrowOverlay::fadingWindows() const
{
    int count = 0;
    for (const QPointer<QWidget> &window : m_fading)
        count += window && window->isVisible() ? 1 : 0;
    return count;
}

// Gives a 22 × 22 square near the right end of the panel. On a 1920 × 1080 screen with a bottom
// panel of 40 it lies at (1857, 1049). A strip at the top takes precedence over one at the bottom,
// and with neither a strip of 24 at the top is assumed.
QRect ArrowOverlay::panelEdgePlace(const QRect &screenGeometry, const QRect &availableGeometry)
{
    constexpr int side = 22;
    constexpr int margin = 40;
    const int x = screenGeometry.right() - margin - side;
    const int bottomStrip = screenGeometry.bottom() - availableGeometry.bottom();
    const int topStrip = availableGeometry.top() - screenGeometry.top();
    if (bottomStrip > 0 && topStrip <= 0)
        return QRect(x, availableGeometry.bottom() + 1 + (bottomStrip - side) / 2, side, side);
    const int strip = topStrip > 0 ? topStrip : 24;
    return QRect(x, screenGeometry.top() + qMax(0, (strip - side) / 2), side, side);
}

// An empty geometry is turned away before anything changes, so an overlay already on view stays.
// Otherwise the earlier windows are closed, but those that dismiss() has set fading are left to
// finish.
void ArrowOverlay::show(const QRect &itemGeometry)
{
    if (itemGeometry.isEmpty())
        return;
    // One overlay at a time: an earlier one goes at once.
    for (const QPointer<QWidget> &window : std::as_const(m_dimWindows)) {
        if (window)
            window->close();
    }
    m_dimWindows.clear();
    if (m_arrowWindow)
        m_arrowWindow->close();

    // An item outside every screen falls back to the primary one. With no screen at all nothing is
    // shown and shown() is not emitted, though the earlier overlay has already gone.
    QScreen *itemScreen = QGuiApplication::screenAt(itemGeometry.center());
    if (!itemScreen)
        itemScreen = QGuiApplication::primaryScreen();
    if (!itemScreen)
        return;
    const bool flipped = isBottomTray(itemGeometry, itemScreen->geometry());
    // On the layer shell the compositor blends, and the one dimming surface
    // goes on the output it chooses.
    const bool onLayerShell = WaylandSession::hasLayerShell();
    const bool compositing = onLayerShell || Compositing::isActive();

    const QList<QScreen *> screens =
        onLayerShell ? QList<QScreen *>{itemScreen} : QGuiApplication::screens();
    for (QScreen *screen : screens) {
        auto *dim = new DimWindow(
            screen, dimmedArea(screen->geometry(), screen->availableGeometry(), flipped),
            compositing, onLayerShell);
        // Set before show(), so the window does not flash at full darkness before its fade begins.
        // Without blending there is no fade, and the line mask does the dimming at full opacity.
        dim->setWindowOpacity(compositing ? 0 : 1);
        m_dimWindows.append(dim);
        dim->show();
    }
    if (compositing) {
        for (const QPointer<QWidget> &dim : std::as_const(m_dimWindows))
            fade(dim, 1, fadeInMs, QEasingCurve::InQuad);
    }

    const Placement place = arrowPlacement(itemGeometry, itemScreen->availableGeometry(), flipped,
                                           ArrowView::labelSize().width());
    auto *arrow = new ArrowWindow(itemScreen, place, flipped, compositing, onLayerShell);
    m_arrowWindow = arrow;
    arrow->show();
    emit shown();
}

// Empties m_dimWindows before fading, so a second call finds nothing to fade again and a show() in
// the meantime does not cut the fade short. Whether windows blend is asked anew, since a
// compositor may have started or stopped since show().
void ArrowOverlay::dismiss()
{
    const QList<QWidget *> taken = dimWindows();
    m_dimWindows.clear();
    m_fading.removeAll(nullptr);
    const bool compositing = WaylandSession::hasLayerShell() || Compositing::isActive();
    for (QWidget *window : taken) {
        if (compositing) {
            m_fading.append(window);
            fade(window, 0, fadeOutMs, QEasingCurve::OutQuad);
        } else {
            window->close();
        }
    }
    if (m_arrowWindow) {
        m_arrowWindow->close();
        m_arrowWindow = nullptr;
    }
}
