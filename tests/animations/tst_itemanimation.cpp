/*
 * Looks up animations by name in AnimationCatalogue and compares their poses at chosen seconds
 * with known values. A pose holds optional translation, rotation and scale and can be composed
 * into one matrix, so a row may check a single track or an element of the result. Further tests
 * cover recognised names, the end of the repetitions, looping previews, settle delays, screen
 * flashes and the poke menu. The tests share no state and can run in any order.
 */
#include "animations/ItemAnimation.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace {

constexpr double pi = std::numbers::pi;

// TX to S read the pose's own parts, M11 to M44 read row and column of the composed matrix, and
// Rest expects no animation at all, so its rows carry a dummy expected value.
enum Component { TX, TY, RZ, S, M11, M22, M34, M42, M43, M44, Rest };

// The tolerance is 1e-9 up to a magnitude of 1 and grows with `b` beyond it, so the expected value
// belongs in `b`. For b = 8 a difference of 8e-9 still passes.
bool nearlyEqual(double a, double b)
{
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

} // namespace

// The pose table has a column of this type, which Qt Test handles through the meta-type system.
// The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Component)

class TestItemAnimation : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus `_data` and runs it once per row, so
    // the two names must change together.
    void pose_data();
    void pose();
    void everyNameIsKnownAndOthersAreNot_data();
    void everyNameIsKnownAndOthersAreNot();
    void repeatCounts_data();
    void repeatCounts();
    void previewLoopsForEver();
    void composesScaleThenRotationThenTranslation();
    void backflipProjectsWithPerspective();
    void settleDelay_data();
    void settleDelay();
    void sideEffects();
    void menuEntries();
};

// (name, seconds since the start, component) → value, read off the catalogue.
void TestItemAnimation::pose_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<Component>("component");
    QTest::addColumn<double>("expected");

    // Key times, and linear pacing between them.
    QTest::newRow("bounce start") << "bounce" << 0.0 << TY << 0.0;
    QTest::newRow("bounce key 0.15") << "bounce" << 0.06 << TY << -6.0;
    // 0.1 s is a quarter of the 0.4 s duration, two thirds of the way from key 0.15 to key 0.3: -6
    // + 8 · 2/3 = -0.667, on the way to 2.
    QTest::newRow("bounce between 0.15 and 0.3") << "bounce" << 0.1 << TY << -6.0 + 8.0 * 2 / 3;
    // At 0.4 s exactly the animation is already over, so the last key can only be sampled a moment
    // earlier.
    QTest::newRow("bounce just before the end") << "bounce" << 0.4 - 1e-9 << TY << 0.0;
    QTest::newRow("wiggle key 0.5") << "wiggle" << 0.25 << RZ << -0.08;
    QTest::newRow("pulse key 0.2") << "pulse" << 0.1 << S << 1.5;
    QTest::newRow("pulse halfway 0.2-0.4") << "pulse" << 0.15 << S << 1.175;
    QTest::newRow("nod key 0.7") << "nod" << 0.35 << TY << 3.0;
    QTest::newRow("flash key 0.6") << "flash" << 0.18 << S << 0.8;
    QTest::newRow("gift key 0.5") << "gift_\U0001F32E" << 0.25 << S << 0.9;
    QTest::newRow("empty gift key 0.2") << "gift_" << 0.1 << S << 1.4;
    // Ease-in-ease-out: the Bézier curve (0.42, 0) (0.58, 1).
    QTest::newRow("spin eased at 25 %") << "spin" << 0.125 << RZ << 2 * pi * 0.1291619310473198;
    // Linear pacing would give a tenth of the turn here; the slow start of the curve gives just
    // under 2 %.
    QTest::newRow("spin eased at 10 %") << "spin" << 0.05 << RZ << 2 * pi * 0.01972245354831119;
    // The curve is symmetrical, so half the time is exactly half the turn.
    QTest::newRow("spin eased at 50 %") << "spin" << 0.25 << RZ << pi;
    // Whole matrices.
    QTest::newRow("jello key 0.2 x") << "jello" << 0.1 << M11 << 1.25;
    QTest::newRow("jello key 0.2 y") << "jello" << 0.1 << M22 << 0.75;
    // 0.15 s is 30 % of 0.5 s, midway between the two keys. The matrix elements are blended
    // linearly: 1.25 and 0.85 give 1.05.
    QTest::newRow("jello between 0.2 and 0.4 x") << "jello" << 0.15 << M11 << 1.05;
    QTest::newRow("jello between 0.2 and 0.4 y") << "jello" << 0.15 << M22 << 0.95;
    // Groups: tracks without key times spread their values evenly.
    QTest::newRow("freakout x first step") << "freakout" << 0.8 / 14 << TX << 5.0;
    QTest::newRow("freakout y first step") << "freakout" << 0.8 / 14 << TY << -4.0;
    // Where x and y stand on a step, the rotation lies between two of its own values: the tracks
    // of a group are spaced independently.
    QTest::newRow("freakout rotation between")
        << "freakout" << 0.8 / 14 << RZ << 0.10714285714285712;
    // The same value as one repetition earlier: the time wraps at the duration and offsets do not
    // add up.
    QTest::newRow("freakout second repetition") << "freakout" << 0.8 + 0.8 / 14 << TX << 5.0;
    QTest::newRow("freakout third repetition") << "freakout" << 1.6 + 0.8 * 5 / 14 << TX << 8.0;
    QTest::newRow("earthquake step") << "earthquake" << 1.0 / 17 << TX << -2.0;
    QTest::newRow("earthquake second repetition") << "earthquake" << 1 + 8.0 / 17 << TX << 10.0;
    QTest::newRow("helicopter half turn") << "helicopter" << 0.075 << RZ << pi;
    // 2.925 s is the middle of the last of 20 repetitions. The angle starts from zero in each, so
    // it is π and not 39π.
    QTest::newRow("helicopter 20th repetition") << "helicopter" << 0.15 * 19 + 0.075 << RZ << pi;
    // Angles are not reduced to a single turn; 3π must not come back as π.
    QTest::newRow("possessed rotation") << "possessed" << 1.0 << RZ << 3 * pi;
    QTest::newRow("possessed scale") << "possessed" << 1.0 << S << 0.3;
    QTest::newRow("possessed x") << "possessed" << 1.0 << TX << -8.0;
    QTest::newRow("siren rotation") << "siren" << 0.8 / 9 << RZ << -0.3;
    QTest::newRow("siren y") << "siren" << 0.8 / 9 << TY << -5.0;
    QTest::newRow("escape furthest") << "escape" << 1.0 << TX << -400.0;
    QTest::newRow("escape rotation") << "escape" << 1.0 << RZ << 4 * pi;
    QTest::newRow("skydive lowest") << "skydive" << 1.75 << TY << 400.0;
    // The turn runs evenly over the whole 2.5 s, so at 1.75 s it has covered 0.7 of 6π.
    QTest::newRow("skydive rotation") << "skydive" << 1.75 << RZ << 6 * pi * 0.7;
    QTest::newRow("skydive scale") << "skydive" << 1.75 << S << 0.3;
    QTest::newRow("yeet far away") << "yeet" << 0.6 << TX << 2000.0;
    QTest::newRow("yeet gone") << "yeet" << 0.6 << S << 0.0;
    QTest::newRow("yeet rotation key 0.7") << "yeet" << 1.4 << RZ << 4 * pi;
    QTest::newRow("yeet coming back") << "yeet" << 1.7 << TX << 50.0;
    QTest::newRow("nuke biggest") << "nuke" << 0.375 << S << 8.0;
    QTest::newRow("nuke x evenly") << "nuke" << 2.5 * 3 / 11 << TX << 20.0;
    QTest::newRow("strobe rotation") << "strobe" << 0.75 << RZ << 5 * pi;
    QTest::newRow("strobe scale") << "strobe" << 0.75 << S << 0.5;
    // Generated orbit: 61 samples of a circle of radius 40.
    QTest::newRow("orbit first x") << "orbit" << 0.0 << TX << 0.0;
    QTest::newRow("orbit first y") << "orbit" << 0.0 << TY << 0.0;
    // A quarter lap is sample 15 of 60. The circle starts at its top, with the centre 40 below the
    // item's place, hence (40, 40) here and y = 80 at the middle.
    QTest::newRow("orbit quarter x") << "orbit" << 0.375 << TX << 40.0;
    QTest::newRow("orbit quarter y") << "orbit" << 0.375 << TY << 40.0;
    QTest::newRow("orbit middle y") << "orbit" << 0.75 << TY << 80.0;
    QTest::newRow("orbit middle rotation") << "orbit" << 0.75 << RZ << pi;
    // Halfway between samples 0 and 1 the item is on the chord, not on the circle: 40 · sin 6° / 2
    // = 2.0906, where the circle itself would give 40 · sin 3° = 2.0934.
    QTest::newRow("orbit between samples x") << "orbit" << 1.5 / 120 << TX << 2.090569265353069;
    QTest::newRow("orbit between samples y") << "orbit" << 1.5 / 120 << TY << 0.10956209263453331;
    QTest::newRow("orbit second lap") << "orbit" << 1.5 + 0.375 << TX << 40.0;
    // Generated backflip: perspective, rotated about x, then translated.
    QTest::newRow("backflip first m34") << "backflip" << 0.0 << M34 << -0.005;
    QTest::newRow("backflip first m22") << "backflip" << 0.0 << M22 << 1.0;
    // Sample 5 of 30 is turned by 60° and lifted by 50 · sin 30° = 25. The lift is turned along
    // with the item, so y is -25 · cos 60° = -12.5 and the remainder goes into the depth, m43.
    QTest::newRow("backflip sample 5 m42") << "backflip" << 1.0 / 6 << M42 << -12.5;
    QTest::newRow("backflip sample 5 m43")
        << "backflip" << 1.0 / 6 << M43 << -25 * std::sqrt(3.0) / 2;
    // The depth of -21.65 feeds the perspective divisor: 1 + 21.65 · 0.005 = 1.108.
    QTest::newRow("backflip sample 5 m44")
        << "backflip" << 1.0 / 6 << M44 << 1 + 25 * 0.005 * std::sqrt(3.0) / 2;
    QTest::newRow("backflip middle m22") << "backflip" << 0.5 << M22 << -1.0;
    QTest::newRow("backflip middle m42") << "backflip" << 0.5 << M42 << 50.0;
    QTest::newRow("backflip middle m34") << "backflip" << 0.5 << M34 << 0.005;
    QTest::newRow("backflip last m22") << "backflip" << 1.0 - 1e-12 << M22 << 1.0;
    QTest::newRow("backflip last m34") << "backflip" << 1.0 - 1e-12 << M34 << -0.005;
    // Once the repetitions are over the animation is gone.
    QTest::newRow("bounce over") << "bounce" << 0.4 << Rest << 0.0;
    QTest::newRow("freakout over") << "freakout" << 2.41 << Rest << 0.0;
    // Twenty times 0.15 s is 3.0 s, and the end itself no longer belongs to the animation.
    QTest::newRow("helicopter over") << "helicopter" << 3.0 << Rest << 0.0;
    QTest::newRow("orbit over") << "orbit" << 3.0 << Rest << 0.0;
    QTest::newRow("before the start") << "nuke" << -0.1 << Rest << 0.0;
}

void TestItemAnimation::pose()
{
    QFETCH(QString, name);
    QFETCH(double, seconds);
    QFETCH(Component, component);
    QFETCH(double, expected);

    // `false` asks for the limited number of repetitions; `true` would give the looping preview,
    // and the rows past the end would fail.
    const std::optional<ItemAnimation> animation = AnimationCatalogue::animation(name, false);
    QVERIFY(animation);
    const ItemPose pose = animation->poseAt(seconds);
    const Transform3D matrix = pose.composed();
    // Stays empty when the animation has no track for the component, so a missing track is
    // reported as such and does not pass for a zero.
    std::optional<double> actual;
    switch (component) {
    case TX:
        actual = pose.translationX;
        break;
    case TY:
        actual = pose.translationY;
        break;
    case RZ:
        actual = pose.rotationZ;
        break;
    case S:
        actual = pose.scale;
        break;
    case M11:
        actual = matrix.at(1, 1);
        break;
    case M22:
        actual = matrix.at(2, 2);
        break;
    case M34:
        actual = matrix.at(3, 4);
        break;
    case M42:
        actual = matrix.at(4, 2);
        break;
    case M43:
        actual = matrix.at(4, 3);
        break;
    case M44:
        actual = matrix.at(4, 4);
        break;
    case Rest:
        // With no number to compare, both forms are checked: the pose has nothing animated and its
        // matrix changes nothing.
        QVERIFY(pose.isRest());
        QVERIFY(matrix.isIdentity());
        return;
    }
    QVERIFY2(actual, "the component is not animated");
    // An absolute tolerance, because many expected values are 0, where a relative comparison is
    // useless, and because some rows sample just short of the end. Seventeen digits are enough to
    // tell any two doubles apart in the message.
    QVERIFY2(
        std::abs(*actual - expected) < 1e-7,
        qPrintable(
            QStringLiteral("%1 instead of %2").arg(*actual, 0, 'g', 17).arg(expected, 0, 'g', 17)));
}

void TestItemAnimation::everyNameIsKnownAndOthersAreNot_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("known");
    // These rows come from the catalogue's own list, so a listed name without an animation fails
    // here.
    for (const QString &name : AnimationCatalogue::names())
        QTest::newRow(qPrintable(name)) << name << true;
    QTest::newRow("gift with emoji") << "gift_\U0001F355" << true;
    QTest::newRow("gift without text") << "gift_" << true;
    // Names match exactly: neither case nor surrounding space is forgiven.
    QTest::newRow("capitalised") << "Nuke" << false;
    QTest::newRow("capitalised gift") << "Gift_x" << false;
    QTest::newRow("padded") << " nuke" << false;
    QTest::newRow("note") << "message" << false;
    QTest::newRow("empty") << "" << false;
}

void TestItemAnimation::everyNameIsKnownAndOthersAreNot()
{
    QFETCH(QString, name);
    QFETCH(bool, known);
    QCOMPARE(AnimationCatalogue::animation(name, false).has_value(), known);
    // The generated rows cannot notice a name that vanished from the list; this count does. It has
    // to follow when a name is added or removed.
    QCOMPARE(AnimationCatalogue::names().size(), 19);
}

void TestItemAnimation::repeatCounts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("repeatCount");
    QTest::newRow("bounce") << "bounce" << 0.4 << 1.0;
    QTest::newRow("freakout") << "freakout" << 0.8 << 3.0;
    QTest::newRow("earthquake") << "earthquake" << 1.0 << 2.0;
    QTest::newRow("helicopter") << "helicopter" << 0.15 << 20.0;
    QTest::newRow("siren") << "siren" << 0.8 << 3.0;
    QTest::newRow("orbit") << "orbit" << 1.5 << 2.0;
    QTest::newRow("skydive") << "skydive" << 2.5 << 1.0;
    QTest::newRow("strobe") << "strobe" << 1.5 << 1.0;
}

void TestItemAnimation::repeatCounts()
{
    QFETCH(QString, name);
    QFETCH(double, duration);
    QFETCH(double, repeatCount);
    const auto animation = AnimationCatalogue::animation(name, false);
    QVERIFY(animation);
    QCOMPARE(animation->duration, duration);
    QCOMPARE(animation->repeatCount, repeatCount);
    // The end is exclusive: bounce still runs at 0.399999 s and is finished at 0.4 s.
    QVERIFY(!animation->isFinishedAt(duration * repeatCount - 1e-6));
    QVERIFY(animation->isFinishedAt(duration * repeatCount));
}

void TestItemAnimation::previewLoopsForEver()
{
    const auto wiggle = AnimationCatalogue::animation(QStringLiteral("wiggle"), true);
    QVERIFY(wiggle);
    // Looping is a very large finite count, the greatest float held in a double, so the usual end
    // calculation still applies.
    QCOMPARE(wiggle->repeatCount, double(std::numeric_limits<float>::max()));
    // A million seconds on, the preview is at the middle of a repetition.
    QVERIFY(!wiggle->isFinishedAt(1e6 + 0.25));
    // 1,000,000 s is exactly 2,000,000 repetitions of 0.5 s, which leaves 0.25 s, the key at one
    // half.
    QCOMPARE(*wiggle->poseAt(1e6 + 0.25).rotationZ, -0.08);
    const auto helicopter = AnimationCatalogue::animation(QStringLiteral("helicopter"), true);
    // The middle of the 31st repetition, past the 20 of the normal form. As 0.15 has no exact
    // binary form, the wrapped time is slightly off and the comparison needs a tolerance.
    QVERIFY(nearlyEqual(*helicopter->poseAt(30 * 0.15 + 0.075).rotationZ, pi));
}

void TestItemAnimation::composesScaleThenRotationThenTranslation()
{
    // Possessed at 0.25 s: scale 1.8 (key 1/8), rotation 6π/8, x 8 (key 1/8).
    const auto possessed = AnimationCatalogue::animation(QStringLiteral("possessed"), false);
    const Transform3D m = possessed->transformAt(0.25);
    const double angle = 6 * pi / 8;
    // The item's right edge (11, 0): scaled, turned, then moved 8 to the right.
    const QPointF p = m.map({11, 0});
    // At 135° this is 8 - 14.0 = -6.0. Were the translation applied before the rotation, the 8
    // would be turned as well and both coordinates would differ.
    QVERIFY(nearlyEqual(p.x(), 8 + 11 * 1.8 * std::cos(angle)));
    QVERIFY(nearlyEqual(p.y(), 11 * 1.8 * std::sin(angle)));
    // The centre moves by the translation alone.
    QVERIFY(nearlyEqual(m.map({0, 0}).x(), 8));
}

void TestItemAnimation::backflipProjectsWithPerspective()
{
    const auto backflip = AnimationCatalogue::animation(QStringLiteral("backflip"), false);
    // Sample 6 (t = 0.2): 72° about x, the item moved 50 · sin(0.2π) before
    // turning. Both edges are foreshortened, and the lower one, nearer the
    // viewer, is drawn larger than the upper one.
    const Transform3D m = backflip->transformAt(0.2);
    // Unprojected, both edges are 22 wide. The lift of 29.4 puts them at y = -18.4 and -40.4,
    // which the turn makes depths of -17.5 and -38.4. Divided by 1.087 and 1.192, the widths are
    // about 20.2 and 18.5.
    const double lower = m.map({11, 11}).x() - m.map({-11, 11}).x();
    const double upper = m.map({11, -11}).x() - m.map({-11, -11}).x();
    QVERIFY2(lower < 22 && upper < lower,
             qPrintable(QStringLiteral("%1 %2").arg(lower).arg(upper)));
    // The 2D form projects the same way.
    const QPointF viaQt = m.toQTransform().map(QPointF(11, 11));
    QVERIFY(nearlyEqual(viaQt.x(), m.map({11, 11}).x()));
    QVERIFY(nearlyEqual(viaQt.y(), m.map({11, 11}).y()));
    // Of the two names tried, only the one that turns in depth has a sublayer transform; the
    // result is optional and empty for the other.
    QCOMPARE(AnimationCatalogue::sublayerTransform(QStringLiteral("backflip"))->at(3, 4), -0.005);
    QVERIFY(!AnimationCatalogue::sublayerTransform(QStringLiteral("yeet")));
}

void TestItemAnimation::settleDelay_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("delay");
    // Longer animations wait for all their repetitions, such as helicopter's 20 · 0.15 = 3.0 s.
    // Others get 1.0 s, even bounce, which lasts 0.4 s. Unknown, miscapitalised and empty names
    // get 1.0 s too, so a caller receives a delay for them as well.
    const QList<std::pair<const char *, double>> table = {
        {"nuke", 2.5},       {"skydive", 2.5},  {"freakout", 2.4},  {"siren", 2.4},
        {"yeet", 2.0},       {"escape", 2.0},   {"possessed", 2.0}, {"helicopter", 3.0},
        {"earthquake", 2.0}, {"orbit", 3.0},    {"strobe", 1.5},    {"bounce", 1.0},
        {"backflip", 1.0},   {"wiggle", 1.0},   {"flash", 1.0},     {"gift_\U0001F355", 1.0},
        {"Nuke", 1.0},       {"whatever", 1.0}, {"", 1.0}};
    for (const auto &[name, delay] : table)
        QTest::newRow(name) << QString::fromUtf8(name) << delay;
}

void TestItemAnimation::settleDelay()
{
    QFETCH(QString, name);
    QFETCH(double, delay);
    QCOMPARE(AnimationCatalogue::pokeSettleDelay(name), delay);
}

void TestItemAnimation::sideEffects()
{
    using Image = ScreenFlashRequest::Image;
    // The name is passed as the failure message, since a loop gives no data row to tell which one
    // failed.
    for (const char *name : {"escape", "skydive", "orbit", "backflip", "yeet", "nuke"})
        QVERIFY2(AnimationCatalogue::sideEffects(QString::fromLatin1(name)).unclip, name);
    for (const char *name : {"possessed", "freakout", "siren", "earthquake", "bounce", "flash",
                             "strobe", "gift_x", "Nuke"}) {
        QVERIFY2(!AnimationCatalogue::sideEffects(QString::fromLatin1(name)).unclip, name);
    }

    const auto nuke = AnimationCatalogue::sideEffects(QStringLiteral("nuke")).flashes;
    // QCOMPARE leaves the test on failure, so the indexing below never runs on a shorter list.
    QCOMPARE(nuke.size(), 3);
    QCOMPARE(nuke[0], (ScreenFlashRequest{0, Qt::white, 1, 0.3, Image::None, {}}));
    QCOMPARE(nuke[1],
             (ScreenFlashRequest{0.15, QColor::fromRgbF(1, 0.6f, 0), 1, 0.4, Image::None, {}}));
    QCOMPARE(nuke[2],
             (ScreenFlashRequest{0.4, QColor::fromRgbF(1, 0.2f, 0), 1, 0.5, Image::None, {}}));

    const auto flash = AnimationCatalogue::sideEffects(QStringLiteral("flash")).flashes;
    QCOMPARE(flash, (QList<ScreenFlashRequest>{{0, Qt::white, 1, 0.15, Image::None, {}}}));

    const auto strobe = AnimationCatalogue::sideEffects(QStringLiteral("strobe")).flashes;
    QCOMPARE(strobe.size(), 10);
    const QList<QColor> colors = {QColor(0xFF, 0x45, 0x3A), QColor(0x0A, 0x84, 0xFF),
                                  QColor(0xFF, 0xD6, 0x0A), QColor(0x30, 0xD1, 0x58),
                                  QColor(0xBF, 0x5A, 0xF2), QColor(0xFF, 0x9F, 0x0A)};
    for (int i = 0; i < 10; ++i) {
        // A flash every 0.15 s lasting 0.13 s leaves a gap of 0.02 s. The last starts at 1.35 s
        // and ends at 1.48 s, within the animation's 1.5 s.
        QVERIFY(nearlyEqual(strobe[i].delay, 0.15 * i));
        // Six colours serve ten flashes: number 6 starts again with the first colour.
        QCOMPARE(strobe[i].color, colors[i % 6]);
        QCOMPARE(strobe[i].duration, 0.13);
        QCOMPARE(strobe[i].image, Image::ItemImage);
    }

    const auto gift = AnimationCatalogue::sideEffects(QStringLiteral("gift_\U0001F680")).flashes;
    QCOMPARE(gift.size(), 1);
    QCOMPARE(gift[0].color, QColor::fromRgbF(0, 0, 0, 0.3f));
    QCOMPARE(gift[0].duration, 1.5);
    QCOMPARE(gift[0].image, Image::Gift);
    // The gift's text is whatever follows the `gift_` prefix.
    QCOMPARE(gift[0].giftText, QStringLiteral("\U0001F680"));
    // Without text there is still a flash to index, only with an empty string in it.
    QCOMPARE(AnimationCatalogue::sideEffects(QStringLiteral("gift_")).flashes[0].giftText,
             QString());

    QVERIFY(AnimationCatalogue::sideEffects(QStringLiteral("Strobe")).flashes.isEmpty());
}

void TestItemAnimation::menuEntries()
{
    QStringList titles, names;
    for (const auto &entry : AnimationCatalogue::pokeMenuEntries()) {
        titles << entry.title;
        names << entry.animation;
        // A menu entry whose name the catalogue does not know would offer a poke that cannot be
        // played.
        QVERIFY(AnimationCatalogue::animation(entry.animation, false));
    }
    // Both lists are filled in one loop, so comparing each in order also checks that title and
    // name belong together.
    QCOMPARE(titles, (QStringList{"Wiggle", "Backflip", "Yeet", "Nuke", "Strobe"}));
    QCOMPARE(names, (QStringList{"wiggle", "backflip", "yeet", "nuke", "strobe"}));
    QCOMPARE(AnimationCatalogue::giftEmojis().size(), 10);
    // The cup is followed by the variation selector that asks for the colour form. The comparison
    // is by code units, so dropping the selector fails.
    QCOMPARE(AnimationCatalogue::giftEmojis()[2], QStringLiteral("\u2615\uFE0F"));
}

// Runs without an application object, so the catalogue code reached from here must not need one.
QTEST_APPLESS_MAIN(TestItemAnimation)
#include "tst_itemanimation.moc"
