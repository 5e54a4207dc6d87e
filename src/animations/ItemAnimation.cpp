/*
 * Turns an animation name into key-framed tracks and samples them into a pose for a moment in
 * time. A private table of definitions is looked up by name and copied into an ItemAnimation. From
 * then on a caller passes elapsed seconds: the time is folded into one repetition, each track
 * blends its two neighbouring key frames, and the components are joined into one matrix. Flashes,
 * clipping and settle delays are looked up separately by the same names, so these tables must stay
 * in step with the definitions. No running state is kept here.
 */
#include "animations/ItemAnimation.h"

#include "ui/SystemColors.h"

#include <QtMath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double pi = std::numbers::pi;

// Solves the cubic Bézier timing curve with control points (x1, y1) and
// (x2, y2) for its x and returns its y.
double cubicBezier(double x, double x1, double y1, double x2, double y2)
{
    // The end points are fixed at 0 and 1, which leaves the two control-point terms and t³.
    const auto coordinate = [](double t, double p1, double p2) {
        const double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    const auto slope = [](double t, double p1, double p2) {
        const double u = 1 - t;
        return 3 * u * u * p1 + 6 * u * t * (p2 - p1) + 3 * t * t * (1 - p2);
    };
    // Newton's method starts from t = x. For x = 0.5 on the ease-in-ease-out curve the first guess
    // already gives 0.1575 + 0.2175 + 0.125 = 0.5, and y is 0.5 as well.
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double error = coordinate(t, x1, x2) - x;
        if (std::abs(error) < 1e-12)
            return coordinate(t, y1, y2);
        const double d = slope(t, x1, x2);
        // On a nearly flat stretch error / d would throw t far outside the curve, so bisection
        // takes over.
        if (std::abs(d) < 1e-9)
            break;
        t -= error / d;
    }
    // Newton's method stalled: bisect, x(t) is monotonic.
    double low = 0, high = 1;
    t = x;
    // Also reached when eight Newton steps were not enough. Halving needs x(t) to rise throughout,
    // which holds while x1 and x2 lie within 0 to 1. The fixed count ends the loop even if
    // rounding keeps the error above 1e-12.
    for (int i = 0; i < 60; ++i) {
        const double value = coordinate(t, x1, x2);
        if (std::abs(value - x) < 1e-12)
            break;
        (value < x ? low : high) = t;
        t = (low + high) / 2;
    }
    return coordinate(t, y1, y2);
}

double applyTiming(TimingFunction timing, double fraction)
{
    switch (timing) {
    case TimingFunction::Linear:
        return fraction;
    case TimingFunction::EaseInEaseOut:
        return cubicBezier(fraction, 0.42, 0, 0.58, 1);
    }
    return fraction;
}

// The segment of the key frames that `fraction` falls in and the position
// inside it.
std::pair<qsizetype, double> segment(const QList<double> &keyTimes, qsizetype count,
                                     double fraction)
{
    // With one key frame the even spacing below would divide by zero. The callers must therefore
    // check for a single entry before they read index + 1.
    if (count < 2)
        return {0, 0};
    const auto keyTime = [&](qsizetype i) {
        // Key times count only when there is one for each key frame; any other number of them,
        // none included, means even spacing. Five values then sit at 0, 0.25, 0.5, 0.75 and 1, and
        // a fraction of 0.6 gives segment 2 at position 0.4.
        return keyTimes.size() == count ? keyTimes[i] : double(i) / double(count - 1);
    };
    if (fraction <= keyTime(0))
        return {0, 0};
    for (qsizetype i = 0; i + 1 < count; ++i) {
        const double start = keyTime(i);
        const double end = keyTime(i + 1);
        // A fraction exactly on a key time ends the earlier segment at position 1 instead of
        // opening the next one. This relies on ascending key times.
        if (fraction <= end) {
            const double span = end - start;
            return {i, span > 0 ? (fraction - start) / span : 1};
        }
    }
    // Past the last key time the last key frame is held; count - 2 keeps index + 1 inside the
    // list.
    return {count - 2, 1};
}

Track keyFrames(KeyPath path, QList<double> values, QList<double> keyTimes = {})
{
    Track track;
    track.keyPath = path;
    track.values = std::move(values);
    track.keyTimes = std::move(keyTimes);
    return track;
}

Track fromTo(KeyPath path, double from, double to, TimingFunction timing = TimingFunction::Linear)
{
    Track track;
    track.keyPath = path;
    track.values = {from, to};
    track.timing = timing;
    return track;
}

Track matrixKeyFrames(QList<Transform3D> matrices, QList<double> keyTimes = {})
{
    Track track;
    track.keyPath = KeyPath::Transform;
    track.matrices = std::move(matrices);
    track.keyTimes = std::move(keyTimes);
    return track;
}

// Samples one coordinate of a circle of radius 40 around (0, 40). It starts at the rest position,
// passes (40, 40) after a quarter and (0, 80) at half way. The 61st sample repeats the first, so
// the second repetition follows without a jump.
Track orbitTrack(KeyPath path)
{
    QList<double> values;
    for (int i = 0; i <= 60; ++i) {
        const double angle = 2 * pi * i / 60;
        values.append(path == KeyPath::TranslationX ? 40 * std::sin(angle)
                                                    : 40 - 40 * std::cos(angle));
    }
    return keyFrames(path, values);
}

// Samples a full turn about the x axis in 30 steps of 12 degrees. Two key frames at 0 and 2π would
// be practically the same matrix, and blending them would show no turn at all. The offset handed
// to translated() goes from 0 to -50 at t = 0.5 and back.
Track backflipTrack()
{
    QList<Transform3D> matrices;
    QList<double> keyTimes;
    for (int i = 0; i <= 30; ++i) {
        const double t = i / 30.0;
        matrices.append(AnimationCatalogue::backflipPerspective()
                            .rotated(2 * pi * t, 1, 0, 0)
                            .translated(0, -50 * std::sin(pi * t), 0));
        keyTimes.append(t);
    }
    return matrixKeyFrames(matrices, keyTimes);
}

struct Definition
{
    double duration;
    double repeatCount;
    QList<Track> tracks;
};

// Matches exact names first and the gift prefix last; an unknown name gives nothing. The numeric
// tracks end at 0, at scale 1 or on a whole number of turns, so that the item does not jump when
// the animation is removed. A list of key times must be as long as its values, or it is ignored.
std::optional<Definition> definition(const QString &name)
{
    using enum KeyPath;
    const auto x = TranslationX;
    const auto y = TranslationY;
    const auto z = RotationZ;
    const auto s = Scale;
    if (name == u"bounce")
        return Definition{
            0.4, 1, {keyFrames(y, {0, -6, 2, -4, 1, -1, 0}, {0, 0.15, 0.3, 0.5, 0.65, 0.8, 1.0})}};
    if (name == u"wiggle")
        return Definition{0.5,
                          1,
                          {keyFrames(z, {0, -0.1, 0.1, -0.08, 0.06, -0.03, 0},
                                     {0, 0.1, 0.3, 0.5, 0.7, 0.85, 1.0})}};
    if (name == u"pulse")
        return Definition{
            0.5, 1, {keyFrames(s, {1.0, 1.5, 0.85, 1.2, 0.95, 1.0}, {0, 0.2, 0.4, 0.6, 0.8, 1.0})}};
    if (name == u"spin")
        return Definition{0.5, 1, {fromTo(z, 0, 2 * pi, TimingFunction::EaseInEaseOut)}};
    // A Scale track is uniform, so stretching one axis while squeezing the other takes whole
    // matrices.
    if (name == u"jello") {
        const auto scale = [](double a, double b) { return Transform3D::makeScale(a, b, 1); };
        return Definition{0.5,
                          1,
                          {matrixKeyFrames({Transform3D(), scale(1.25, 0.75), scale(0.85, 1.15),
                                            scale(1.15, 0.85), scale(0.95, 1.05), Transform3D()},
                                           {0, 0.2, 0.4, 0.6, 0.8, 1.0})}};
    }
    if (name == u"nod")
        return Definition{0.5, 1, {keyFrames(y, {0, 3, 0, 3, 0}, {0, 0.2, 0.4, 0.7, 1.0})}};
    // Without key times each track is spaced by its own count: over 0.8 seconds the 15 values of x
    // are about 0.057 seconds apart, the 11 of z 0.08 seconds.
    if (name == u"freakout")
        return Definition{
            0.8,
            3,
            {keyFrames(x, {0, 5, -6, 7, -5, 8, -7, 4, -6, 5, -3, 6, -4, 2, 0}),
             keyFrames(y, {0, -4, 6, -7, 5, -6, 8, -5, 3, -7, 6, -4, 3, -1, 0}),
             keyFrames(z, {0, 0.15, -0.2, 0.25, -0.15, 0.2, -0.25, 0.1, -0.15, 0.1, 0})}};
    if (name == u"earthquake")
        return Definition{
            1.0,
            2,
            {keyFrames(x, {0, -2, 2, -3, 4, -5, 6, -8, 10, -10, 12, -12, 10, -8, 6, -4, 2, 0})}};
    // Twenty repetitions of 0.15 seconds make 3 seconds; the full turn lets each one join the next
    // smoothly.
    if (name == u"helicopter")
        return Definition{0.15, 20, {fromTo(z, 0, 2 * pi)}};
    if (name == u"possessed")
        return Definition{2.0,
                          1,
                          {fromTo(z, 0, 6 * pi),
                           keyFrames(s, {1.0, 1.8, 0.5, 2.0, 0.3, 1.5, 0.6, 1.8, 1.0}),
                           keyFrames(x, {0, 8, -10, 12, -8, 10, -12, 6, 0})}};
    if (name == u"siren")
        return Definition{0.8,
                          3,
                          {keyFrames(z, {0, -0.3, 0.3, -0.3, 0.3, -0.3, 0.3, -0.3, 0.3, 0}),
                           keyFrames(y, {0, -5, 0, -5, 0, -5, 0, -5, 0, 0})}};
    if (name == u"escape")
        return Definition{2.0,
                          1,
                          {keyFrames(x, {0, -50, -150, -300, -400, -300, -150, -50, 0},
                                     {0, 0.1, 0.2, 0.35, 0.5, 0.65, 0.8, 0.9, 1.0}),
                           fromTo(z, 0, 8 * pi)}};
    if (name == u"skydive")
        return Definition{
            2.5,
            1,
            {keyFrames(y, {0, -30, -60, -80, -60, -20, 0, 40, 100, 200, 400, 200, 40, 0},
                       {0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}),
             fromTo(z, 0, 6 * pi),
             keyFrames(s, {1.0, 1.3, 1.5, 1.3, 1.0, 0.8, 0.5, 0.3, 0.5, 0.8, 1.0})}};
    if (name == u"orbit")
        return Definition{1.5, 2, {orbitTrack(x), orbitTrack(y), fromTo(z, 0, 2 * pi)}};
    if (name == u"backflip")
        return Definition{1.0, 1, {backflipTrack()}};
    // Scale is 0 from fraction 0.2 to 0.6, which is 0.4 to 1.2 seconds, while x rests at 2000: the
    // item is invisible at its far point before it comes back.
    if (name == u"yeet")
        return Definition{
            2.0,
            1,
            {keyFrames(x, {0, 10, 30, 200, 800, 2000, 2000, 2000, 800, 50, -15, 5, 0},
                       {0, 0.03, 0.06, 0.1, 0.15, 0.2, 0.4, 0.6, 0.7, 0.85, 0.92, 0.97, 1.0}),
             keyFrames(z, {0, 0.1, 0.5, 2 * pi, 6 * pi, 6 * pi, 6 * pi, 4 * pi, 2 * pi, -0.1, 0},
                       {0, 0.03, 0.06, 0.1, 0.2, 0.4, 0.6, 0.7, 0.85, 0.95, 1.0}),
             keyFrames(s, {1.0, 1.2, 1.0, 0.5, 0, 0, 0, 0.5, 1.0, 1.1, 1.0},
                       {0, 0.03, 0.06, 0.1, 0.2, 0.4, 0.6, 0.7, 0.85, 0.92, 1.0})}};
    if (name == u"flash")
        return Definition{0.3, 1, {keyFrames(s, {1.0, 2.0, 0.8, 1.0}, {0, 0.2, 0.6, 1.0})}};
    // The item peaks at eight times its size at 0.375 seconds and is gone from 1.25 to 1.75
    // seconds.
    if (name == u"nuke")
        return Definition{2.5,
                          1,
                          {keyFrames(s, {1.0, 3.0, 5.0, 8.0, 5.0, 2.0, 0.5, 0, 0, 0.5, 1.0},
                                     {0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.7, 0.85, 1.0}),
                           keyFrames(x, {0, 15, -15, 20, -20, 15, -15, 10, -10, 5, -5, 0})}};
    if (name == u"strobe")
        return Definition{
            1.5,
            1,
            {fromTo(z, 0, 10 * pi), keyFrames(s, {1.0, 2.0, 0.5, 2.5, 0.5, 2.0, 0.5, 1.5, 1.0})}};
    if (name.startsWith(QLatin1String(AnimationCatalogue::giftPrefix)))
        return Definition{
            0.5, 1, {keyFrames(s, {1.0, 1.4, 0.9, 1.1, 1.0}, {0, 0.2, 0.5, 0.8, 1.0})}};
    return std::nullopt;
}

} // namespace

// The timing function bends the fraction of the whole track, before the segment is looked up, and
// not each segment by itself. For "bounce" at 0.2 the segment runs from 0.15 to 0.3, the position
// is 1/3 and the value -6 + 8/3, about -3.33.
double Track::valueAt(double fraction) const
{
    if (values.isEmpty())
        return 0;
    const double timed = applyTiming(timing, std::clamp(fraction, 0.0, 1.0));
    const auto [index, position] = segment(keyTimes, values.size(), timed);
    // Must come before the blend, which reads index + 1.
    if (values.size() < 2)
        return values.first();
    return values[index] + (values[index + 1] - values[index]) * position;
}

Transform3D Track::matrixAt(double fraction) const
{
    if (matrices.isEmpty())
        return {};
    const double timed = applyTiming(timing, std::clamp(fraction, 0.0, 1.0));
    const auto [index, position] = segment(keyTimes, matrices.size(), timed);
    if (matrices.size() < 2)
        return matrices.first();
    // On a key frame the stored matrix is returned as it is, without a trip through interpolate().
    if (position <= 0)
        return matrices[index];
    if (position >= 1)
        return matrices[index + 1];
    return Transform3D::interpolate(matrices[index], matrices[index + 1], position);
}

// A whole matrix wins over all the other components. Otherwise the order matters: with translation
// last, an offset of 40 points stays 40 points however the item is scaled or turned.
Transform3D ItemPose::composed() const
{
    if (transform)
        return *transform;
    Transform3D result;
    if (scale)
        result = Transform3D::makeScale(*scale, *scale, *scale);
    if (rotationZ)
        result = Transform3D::concat(result, Transform3D::makeRotation(*rotationZ, 0, 0, 1));
    if (translationX || translationY)
        result =
            Transform3D::concat(result, Transform3D::makeTranslation(translationX.value_or(0),
                                                                     translationY.value_or(0), 0));
    return result;
}

// Tests whether components are present, not their values: a pose with scale 1 looks at rest but
// does not count as such.
bool ItemPose::isRest() const
{
    return !translationX && !translationY && !rotationZ && !scale && !transform;
}

// The end itself counts as finished, so a total of 0 is finished at once. With loopingRepeatCount
// the product is still a finite double, too large to be reached.
bool ItemAnimation::isFinishedAt(double seconds) const
{
    return seconds >= totalDuration();
}

ItemPose ItemAnimation::poseAt(double seconds) const
{
    ItemPose pose;
    if (seconds < 0 || isFinishedAt(seconds) || duration <= 0)
        return pose;
    // Folds the time into one repetition: "helicopter" at 0.2 seconds is 0.05 into its second one,
    // a fraction of 1/3 and an angle of 2π/3. The check above keeps a zero duration from the
    // division.
    const double fraction = std::fmod(seconds, duration) / duration;
    // Should two tracks drive the same component, the later one replaces the earlier.
    for (const Track &track : tracks) {
        switch (track.keyPath) {
        case KeyPath::TranslationX:
            pose.translationX = track.valueAt(fraction);
            break;
        case KeyPath::TranslationY:
            pose.translationY = track.valueAt(fraction);
            break;
        case KeyPath::RotationZ:
            pose.rotationZ = track.valueAt(fraction);
            break;
        case KeyPath::Scale:
            pose.scale = track.valueAt(fraction);
            break;
        case KeyPath::Transform:
            pose.transform = track.matrixAt(fraction);
            break;
        }
    }
    return pose;
}

namespace AnimationCatalogue {

// Each name here needs its branch in definition(). Gift names are left out, since their text is
// open-ended.
const QStringList &names()
{
    static const QStringList list = {
        QStringLiteral("bounce"),    QStringLiteral("wiggle"),     QStringLiteral("pulse"),
        QStringLiteral("spin"),      QStringLiteral("jello"),      QStringLiteral("nod"),
        QStringLiteral("freakout"),  QStringLiteral("earthquake"), QStringLiteral("helicopter"),
        QStringLiteral("possessed"), QStringLiteral("siren"),      QStringLiteral("escape"),
        QStringLiteral("skydive"),   QStringLiteral("orbit"),      QStringLiteral("backflip"),
        QStringLiteral("yeet"),      QStringLiteral("flash"),      QStringLiteral("nuke"),
        QStringLiteral("strobe")};
    return list;
}

// Looping replaces the repeat count alone; duration and tracks are those of a single run.
std::optional<ItemAnimation> animation(const QString &name, bool looping)
{
    std::optional<Definition> found = definition(name);
    if (!found)
        return std::nullopt;
    ItemAnimation result;
    result.name = name;
    result.duration = found->duration;
    result.repeatCount = looping ? ItemAnimation::loopingRepeatCount : found->repeatCount;
    result.tracks = std::move(found->tracks);
    return result;
}

// Unknown names, and those that only move the item, get empty effects.
AnimationSideEffects sideEffects(const QString &name)
{
    using Image = ScreenFlashRequest::Image;
    AnimationSideEffects effects;
    static const QStringList unclipped = {QStringLiteral("escape"), QStringLiteral("skydive"),
                                          QStringLiteral("orbit"), QStringLiteral("backflip"),
                                          QStringLiteral("yeet")};
    if (unclipped.contains(name)) {
        effects.unclip = true;
    } else if (name == u"flash") {
        effects.flashes = {{0, Qt::white, 1, 0.15, Image::None, {}}};
    } else if (name == u"nuke") {
        effects.unclip = true;
        effects.flashes = {{0, Qt::white, 1, 0.3, Image::None, {}},
                           {0.15, QColor::fromRgbF(1.0, 0.6, 0, 1.0), 1, 0.4, Image::None, {}},
                           {0.4, QColor::fromRgbF(1.0, 0.2, 0, 1.0), 1, 0.5, Image::None, {}}};
    } else if (name == u"strobe") {
        // Ten flashes start 0.15 seconds apart, the last at 1.35. Each lasts 0.13 seconds, so one
        // is over before the next begins. The six colours wrap round: the seventh flash is red
        // again.
        const QList<QColor> colors = {SystemColors::red(),    SystemColors::blue(),
                                      SystemColors::yellow(), SystemColors::green(),
                                      SystemColors::purple(), SystemColors::orange()};
        for (int i = 0; i < 10; ++i)
            effects.flashes.append({0.15 * i, colors[i % 6], 1, 0.13, Image::ItemImage, {}});
    } else if (name.startsWith(QLatin1String(giftPrefix))) {
        // The text after the first five characters: "gift_" itself.
        effects.flashes = {{0, QColor::fromRgbF(0, 0, 0, 0.3), 1, 1.5, Image::Gift, name.mid(5)}};
    }
    return effects;
}

// Element 11 is row 3, column 4 when rows are stored one after the other. The value -1/200 puts
// the eye 200 points away: at a depth of 100 towards the viewer the divisor is 1 - 0.5, which
// doubles the size.
Transform3D backflipPerspective()
{
    Transform3D p;
    p.m[11] = -0.005; // m34
    return p;
}

std::optional<Transform3D> sublayerTransform(const QString &name)
{
    if (name == u"backflip")
        return backflipPerspective();
    return std::nullopt;
}

double pokeSettleDelay(const QString &name)
{
    if (name == u"nuke" || name == u"skydive")
        return 2.5;
    if (name == u"freakout" || name == u"siren")
        return 2.4;
    if (name == u"yeet" || name == u"escape" || name == u"possessed")
        return 2.0;
    if (name == u"helicopter")
        return 3.0;
    if (name == u"earthquake")
        return 2.0;
    if (name == u"orbit")
        return 3.0;
    if (name == u"strobe")
        return 1.5;
    return 1.0;
}

// The second string is the lookup key and must match definition() exactly, in lower case; the
// title is only for display.
const QList<MenuEntry> &pokeMenuEntries()
{
    static const QList<MenuEntry> entries = {
        {QStringLiteral("Wiggle"), QStringLiteral("wiggle")},
        {QStringLiteral("Backflip"), QStringLiteral("backflip")},
        {QStringLiteral("Yeet"), QStringLiteral("yeet")},
        {QStringLiteral("Nuke"), QStringLiteral("nuke")},
        {QStringLiteral("Strobe"), QStringLiteral("strobe")}};
    return entries;
}

const QStringList &giftEmojis()
{
    // An entry may be more than one code point: the coffee cup carries U+FE0F, which asks for the
    // emoji form. sideEffects() keeps everything after the prefix, so it survives.
    static const QStringList emojis = {
        QStringLiteral("\U0001F32E"), QStringLiteral("\U0001F355"), QStringLiteral("\u2615\uFE0F"),
        QStringLiteral("\U0001F36A"), QStringLiteral("\U0001F308"), QStringLiteral("\U0001F525"),
        QStringLiteral("\U0001F48E"), QStringLiteral("\U0001F680"), QStringLiteral("\U0001F3B5"),
        QStringLiteral("\U0001F490")};
    return emojis;
}

} // namespace AnimationCatalogue
