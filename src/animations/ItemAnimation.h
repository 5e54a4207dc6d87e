#pragma once

#include "animations/Transform3D.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

// Which part of the item's transform a track drives. Translations are in
// screen points (y down), rotation in radians (positive turns clockwise on
// the screen), scale is a uniform factor, Transform the whole matrix.
enum class KeyPath { TranslationX, TranslationY, RotationZ, Scale, Transform };

enum class TimingFunction {
    Linear,
    // The cubic Bézier curve (0.42, 0) (0.58, 1).
    EaseInEaseOut,
};

// One animated property. A key-frame track holds its values (or matrices)
// with optional key times (fractions of the duration, else spread evenly);
// a from-to track holds exactly two values. Pacing is linear between key
// frames unless a timing function is named.
struct Track
{
    KeyPath keyPath = KeyPath::TranslationX;
    QList<double> values;
    QList<Transform3D> matrices; // only for KeyPath::Transform
    QList<double> keyTimes;
    TimingFunction timing = TimingFunction::Linear;

    double valueAt(double fraction) const;
    Transform3D matrixAt(double fraction) const;
};

// What the tracks make of the item at one instant; each component absent when
// no track drives it.
struct ItemPose
{
    std::optional<double> translationX;
    std::optional<double> translationY;
    std::optional<double> rotationZ;
    std::optional<double> scale;
    std::optional<Transform3D> transform;

    // The item's transform: a whole-matrix track as it is, otherwise scale,
    // then rotation, then translation.
    Transform3D composed() const;
    bool isRest() const;
};

// One animation of the catalogue, built for one run.
struct ItemAnimation
{
    // The largest finite single-precision value: a preview repeats for ever.
    static constexpr double loopingRepeatCount = 3.4028234663852886e38;

    QString name;
    double duration = 0;    // seconds of one repetition; every track runs all of it
    double repeatCount = 1; // repetitions before the animation removes itself
    QList<Track> tracks;

    double totalDuration() const { return duration * repeatCount; }
    // Removed once its repetitions are over.
    bool isFinishedAt(double seconds) const;
    // The pose `seconds` after the start; the rest pose before the start and
    // after the end.
    ItemPose poseAt(double seconds) const;
    Transform3D transformAt(double seconds) const { return poseAt(seconds).composed(); }
};

// A full-screen flash an animation asks for, `delay` seconds after it starts.
struct ScreenFlashRequest
{
    double delay = 0;
    QColor color;
    int pulseCount = 1;
    double duration = 0;
    // The image in the middle of the screen.
    enum class Image { None, ItemImage, Gift } image = Image::None;
    QString giftText; // for Image::Gift

    bool operator==(const ScreenFlashRequest &) const = default;
};

// What running an animation does besides moving the item; none of it happens
// in a looping preview except the perspective.
struct AnimationSideEffects
{
    bool unclip = false;
    QList<ScreenFlashRequest> flashes;
};

namespace AnimationCatalogue {

// The names in the order they are matched; "gift_" + text is matched after them.
const QStringList &names();
inline constexpr auto giftPrefix = "gift_";

// The animation for `name` (exact, case-sensitive), or nothing for a name that
// animates nothing. With `looping` the repeat count is loopingRepeatCount.
std::optional<ItemAnimation> animation(const QString &name, bool looping);
AnimationSideEffects sideEffects(const QString &name);
// The perspective the item's sublayer transform takes ("backflip", also when
// looping): the identity with m34 = −0.005.
std::optional<Transform3D> sublayerTransform(const QString &name);
Transform3D backflipPerspective();

// Seconds from a poke's start until its item is put back to rest.
double pokeSettleDelay(const QString &name);

// The entries of the friend menu: title and animation name.
struct MenuEntry
{
    QString title;
    QString animation;
};
const QList<MenuEntry> &pokeMenuEntries();
// The gift emojis in menu order; each is sent as "gift_" + emoji.
const QStringList &giftEmojis();

} // namespace AnimationCatalogue
