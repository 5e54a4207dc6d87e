#pragma once

#include <QList>
#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <QRect>
#include <QVariantAnimation>
#include <QWidget>

class QScreen;

// The hand-drawn shaft of the arrow: one move and four cubic curves through a
// loop, for a rectangle of width w and height h (only w and h count: the path
// starts at the origin's corner).
struct LoopyArrowShape
{
    static QPainterPath path(const QRectF &rect);
};

// A triangle with its apex at the middle of the top edge and its base on the
// bottom edge: it points straight up.
struct ArrowheadShape
{
    static QPainterPath path(const QRectF &rect);
};

// The content of the arrow window: the white arrow above the label
// "start here <icon> build <number>", bouncing 8 points for ever. Flipped, it
// is drawn upside down with the label above, pointing down at an item below.
// Mirrored, the arrow comes from the right of its head instead of the left
// (near the screen's left edge). The whole drawing, and the label alone,
// can be moved sideways to stay on the screen.
class ArrowView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int bounceHeight = 8;
    static constexpr int bounceMs = 600;

    // The head's centre, right of the view's centre (left when mirrored).
    static constexpr int headOffset = 60;

    ArrowView(bool flipped, QWidget *parent = nullptr);

    bool isFlipped() const { return m_flipped; }
    bool isMirrored() const { return m_mirrored; }
    void setMirrored(bool mirrored) { m_mirrored = mirrored; }
    // Moves the whole drawing by `drawing` and the label by `label` more.
    void setShifts(int drawing, int label);
    // The label's size, whatever the view.
    static QSize labelSize();
    // "start here " + icon + " build " + the build number, "?" without one.
    static QString labelText(const QString &buildNumber);
    // How far the drawing is raised now, 0 to 8 points.
    qreal bounceOffset() const { return m_offset; }
    QVariantAnimation &bounce() { return m_bounce; }
    // Where the 240 × 150 frame of the shaft lies, in the view's coordinates,
    // with the drawing at rest.
    QRectF arrowFrame() const;
    QRectF labelRect() const;
    // The whole drawing, as painted now (for a window without translucency).
    QImage render() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void paint(QPainter &painter) const;

    bool m_flipped;
    bool m_mirrored = false;
    int m_drawingShift = 0;
    int m_labelShift = 0;
    qreal m_offset = 0;
    QVariantAnimation m_bounce;
};

// The first-launch overlay: every screen darkened except its panel strip at
// the tray's edge, and a large arrow pointing at the user's tray item. It
// never takes a click and never becomes active; dismiss() fades the
// darkening out and removes the arrow at once.
//
// Without a compositing manager X11 shows translucent windows opaque, so the
// darkening is then drawn as every other line of black (the desktop stays
// visible and live between them), and the arrow window is cut to the shape
// of its drawing.
class ArrowOverlay : public QObject
{
    Q_OBJECT

public:
    static constexpr int fadeInMs = 300;
    static constexpr int fadeOutMs = 250;
    static constexpr QSize arrowWindowSize{300, 280};

    explicit ArrowOverlay(QObject *parent = nullptr);
    ~ArrowOverlay() override;

    // Shows the overlay for the item at `itemGeometry` (global coordinates);
    // nothing when the geometry is empty (the tray does not say where the
    // item is). An overlay still on screen is removed first.
    void show(const QRect &itemGeometry);
    void dismiss();

    // The dimming windows on screen, one a screen.
    QList<QWidget *> dimWindows() const;
    QWidget *arrowWindow() const { return m_arrowWindow; }
    // Windows still fading out after a dismissal.
    int fadingWindows() const;

    // The tray is at the bottom of its screen when the item's centre lies in
    // the screen's lower half.
    static bool isBottomTray(const QRect &itemGeometry, const QRect &screenGeometry);
    // Where an item probably is when the tray does not say: at the far end of
    // the panel strip (the screen less its available area) where trays sit,
    // at the top when no panel reserves room.
    static QRect panelEdgePlace(const QRect &screenGeometry, const QRect &availableGeometry);
    // The arrow window and its drawing for an item: a 300 × 280 window whose
    // top edge is on the item's bottom edge (bottom edge on the item's top
    // edge when flipped), the arrow's head under (over) the item's centre.
    // The arrow is mirrored where it would run off the left of
    // `availableGeometry`; the window stays inside it, the drawing moved
    // within the window to keep the head in place, and the label (of
    // `labelWidth`) moved along the arrow to stay inside it too.
    struct Placement
    {
        QRect window;
        bool mirrored = false;
        int drawingShift = 0;
        int labelShift = 0;
    };
    static Placement arrowPlacement(const QRect &itemGeometry, const QRect &availableGeometry,
                                    bool flipped, int labelWidth);
    // What a dimming window covers: the screen without its panel strip at the
    // top (at the bottom when flipped).
    static QRect dimmedArea(const QRect &screenGeometry, const QRect &availableGeometry,
                            bool flipped);

signals:
    void shown();

private:
    // The windows delete themselves when closed, also by the application
    // closing every window as it quits: guarded pointers only.
    QList<QPointer<QWidget>> m_dimWindows;
    QPointer<QWidget> m_arrowWindow;
    QList<QPointer<QWidget>> m_fading;
};
