#pragma once

#include <QElapsedTimer>
#include <QRect>
#include <QWidget>

// The main popover: a frameless dark window of fixed size shown under the
// user's tray item. Transient: it closes when it loses activation.
// Application-defined: it stays until the application closes it.
class PopoverWindow : public QWidget
{
    Q_OBJECT

public:
    enum class Behavior { Transient, ApplicationDefined };

    explicit PopoverWindow(QWidget *parent = nullptr);

    void setContentSize(const QSize &size);
    void setContentView(QWidget *view);
    QWidget *contentView() const { return m_content; }

    void setBehavior(Behavior behavior) { m_behavior = behavior; }
    Behavior behavior() const { return m_behavior; }

    bool isShown() const { return isVisible(); }

    // How long after a transient popover closed because it lost activation a
    // click on its item still counts as the click that closed it.
    static constexpr int reopenGuardMs = 400;
    // The popover closed a moment ago because another window (the tray's,
    // when the user clicked the item to close it) took the activation.
    bool justClosedByDeactivation() const;

    // Shows the popover under `anchor` (global coordinates, the item's
    // geometry), or under the pointer when the anchor is empty, kept on the
    // anchor's screen.
    void showAnchoredTo(const QRect &anchor);
    // Does the work of a first opening ahead of it, while hidden: the layout
    // and one rendering of the content offscreen (styles, fonts, glyphs,
    // pictures), so that the first click shows it as fast as later ones.
    void prepare();

    // Where the popover goes for an anchor on a screen with the given
    // available geometry.
    static QPoint placement(const QRect &anchor, const QSize &size, const QRect &available);

protected:
    bool event(QEvent *event) override;
    // Escape closes it (a field that takes Escape itself keeps it).
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_content = nullptr;
    Behavior m_behavior = Behavior::ApplicationDefined;
    QElapsedTimer m_closedByDeactivation;
};
