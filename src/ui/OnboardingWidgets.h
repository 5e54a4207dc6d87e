#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The dots above the onboarding steps: one per step, filled up to the
// current one.
class ProgressDots : public QWidget
{
public:
    ProgressDots(int count, QWidget *parent = nullptr);
    void setCurrent(int step);
    int current() const { return m_current; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_count;
    int m_current = 0;
};

// The invite code in a dashed frame, with a copy symbol that turns into a
// green check while the code has just been copied.
class CopyCodeButton : public QAbstractButton
{
public:
    explicit CopyCodeButton(QWidget *parent = nullptr);
    void setCode(const QString &code);
    void setCopied(bool copied);
    bool isCopied() const { return m_copied; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_code;
    bool m_copied = false;
};

// An on/off switch without a label.
class ToggleSwitch : public QAbstractButton
{
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The text styles, buttons and pictures the onboarding pages are made of.
namespace OnboardingStyle {
// Point sizes of the text styles.
inline constexpr qreal captionSize = 10;
inline constexpr qreal caption2Size = 9;
inline constexpr qreal calloutSize = 12;
inline constexpr qreal headlineSize = 13;
inline constexpr qreal bodySize = 13;
inline constexpr qreal title2Size = 17;

QLabel *headline(const QString &text, QWidget *parent);
// Centred, wrapped, in the secondary colour.
QLabel *secondaryText(const QString &text, qreal size, QWidget *parent);
// A colour as style sheets write it.
QString colorText(const QColor &c);
// A filled button in the accent colour; `large` gives it more room.
QPushButton *prominentButton(const QString &text, bool large, QWidget *parent);
QPushButton *secondaryButton(const QString &text, QWidget *parent);
// A button drawn as its text only.
QPushButton *plainButton(const QString &text, const QColor &color, QWidget *parent);
QIcon applicationIcon();
// A page: a centred column with the pages' margins.
QWidget *stepColumn(int spacing, QWidget *parent, QVBoxLayout **layout);

// A picture clipped to a rounded rectangle, or to a circle when `radius` is
// negative.
class ClippedPicture : public QWidget
{
public:
    ClippedPicture(const QImage &image, int size, qreal radius, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    qreal m_radius;
};

// The drawn symbols of the flow: a check in a filled circle, and a bell.
class SymbolView : public QWidget
{
public:
    enum class Kind { CheckCircle, Bell };
    SymbolView(Kind kind, const QColor &color, int size, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind;
    QColor m_color;
};
} // namespace OnboardingStyle
