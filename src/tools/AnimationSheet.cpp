// nookling-animations: draws any poke animation as a contact sheet, so its
// motion can be looked at without a friend on the other side.
//
//   nookling-animations --list
//   nookling-animations --sheet NAME OUT.png [--photo FILE] [--frames N] [--looping]
#include "animations/ItemAnimation.h"
#include "animations/ItemAnimationPlayer.h"
#include "app/FriendItemImage.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPolygonF>
#include <QTextStream>

#include <cmath>

namespace {

// itemPoints is in the item's own units, before scaling; the other sizes are pixels of the sheet.
// Six columns of 200 make every sheet 1200 pixels wide.
constexpr int itemPoints = 22;
constexpr int cellWidth = 200;
constexpr int cellHeight = 150;
constexpr int labelHeight = 18;
constexpr int columns = 6;

// The item is a square centred on the origin, with its corners at 11 units either way. All four
// are mapped because a turned square needs more room: at 45 degrees the box is about 31.1 units
// wide instead of 22.
QRectF itemBounds(const Transform3D &transform)
{
    const double h = itemPoints / 2.0;
    return QPolygonF({transform.map({-h, -h}), transform.map({h, -h}), transform.map({h, h}),
                      transform.map({-h, h})})
        .boundingRect();
}

// Works in two passes over the same times: the first measures how far the item travels, the second
// draws each frame at the scale found. Returns the program's exit code.
int writeSheet(const ItemAnimation &animation, const QImage &picture, int frames,
               const QString &output)
{
    // One run, or one repetition of a preview that would otherwise last for ever.
    const double length =
        animation.repeatCount > 1000 ? animation.duration : animation.totalDuration();
    QList<double> times;
    // The end of the run is left out: 24 frames of a 1.2 s run lie 0.05 s apart, from 0 to 1.15 s.
    for (int i = 0; i < frames; ++i)
        times.append(length * i / frames);

    // One scale for every cell, so distances compare across the sheet.
    QRectF extent(-itemPoints / 2.0, -itemPoints / 2.0, itemPoints, itemPoints);
    // The extent starts as the resting square and only grows, so the slot stays in view even if
    // the item leaves it. Frames without finite bounds are passed over, since a single infinite
    // one would spoil the scale for the whole sheet.
    for (double t : times) {
        const QRectF bounds = itemBounds(animation.transformAt(t));
        if (std::isfinite(bounds.width()) && std::isfinite(bounds.height()))
            extent |= bounds;
    }
    extent.adjust(-4, -4, 4, 4);
    // The tighter of width and height decides, up to 1.5. An item that stays put has an extent of
    // 30 units, which would allow 124 / 30 = 4.13 in height, so the cap holds; an extent 248 units
    // high gives 0.5.
    const double scale = std::min(
        {1.5, (cellWidth - 8) / extent.width(), (cellHeight - labelHeight - 8) / extent.height()});

    // Rounds up, so a last row that is not full still gets its space: 24 frames take 4 rows, 25
    // take 5. The 30 pixels added to the height hold the title.
    const int rows = (frames + columns - 1) / columns;
    QImage sheet(columns * cellWidth, rows * cellHeight + 30, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(0x1E, 0x1E, 0x1E));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::white);
    painter.drawText(QRect(8, 4, sheet.width() - 16, 22), Qt::AlignVCenter,
                     QStringLiteral("%1 · %2 s × %3 · scale %4")
                         .arg(animation.name)
                         .arg(animation.duration)
                         .arg(animation.repeatCount > 1000 ? QStringLiteral("∞")
                                                           : QString::number(animation.repeatCount))
                         .arg(scale, 0, 'f', 2));
    for (int i = 0; i < frames; ++i) {
        // Frames run left to right, then down: frame 7 is in column 1 of row 1, with its corner at
        // (200, 180).
        const QRect cell((i % columns) * cellWidth, 30 + (i / columns) * cellHeight, cellWidth,
                         cellHeight);
        painter.save();
        // The clip keeps an item from spilling into its neighbours, and the pixel left free on
        // each side shows as a grid line.
        painter.setClipRect(cell.adjusted(1, 1, -1, -1));
        painter.fillRect(cell.adjusted(1, 1, -1, -1), QColor(0x2C, 0x2C, 0x2E));
        // The item's resting slot, where the tray keeps it.
        const QRectF area(cell.left() + 4, cell.top() + 4, cell.width() - 8,
                          cell.height() - labelHeight - 8);
        // Puts the middle of the extent, not of the item, in the middle of the area. With an
        // extent centred at (0, -40) and a scale of 0.5, the item's origin lands 20 pixels below
        // the area's centre.
        const QPointF centre = area.center() - (extent.center() * scale);
        painter.translate(centre);
        painter.scale(scale, scale);
        // A pen of width 0 is cosmetic: the outline stays one pixel wide at any scale.
        painter.setPen(QPen(QColor(255, 255, 255, 70), 0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(-itemPoints / 2.0, -itemPoints / 2.0, itemPoints, itemPoints));
        ItemAnimationPlayer::paintItem(painter, picture, animation.transformAt(times[i]),
                                       itemPoints);
        // Drops the clip, the shift and the scale, so the label below is placed in plain sheet
        // pixels.
        painter.restore();
        painter.setPen(QColor(0xEB, 0xEB, 0xF5, 0x99));
        painter.drawText(QRect(cell.left(), cell.bottom() - labelHeight, cell.width(), labelHeight),
                         Qt::AlignCenter, QStringLiteral("%1 s").arg(times[i], 0, 'f', 3));
    }
    painter.end();
    if (!sheet.save(output, "PNG")) {
        QTextStream(stderr) << "Cannot write " << output << "\n";
        return 1;
    }
    return 0;
}

} // namespace

// The checks here return 2 for unusable arguments or an unknown name, and 1 for a file that cannot
// be read, decoded or written. For --help or an unknown option, parser.process() ends the program
// itself.
int main(int argc, char **argv)
{
    // Must come before the application object, which reads it. The tool then runs without a
    // display, while a platform the user has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Draws poke animations as contact sheets."));
    parser.addHelpOption();
    const QCommandLineOption list(QStringLiteral("list"), QStringLiteral("Lists the animations."));
    const QCommandLineOption sheet(QStringLiteral("sheet"),
                                   QStringLiteral("Draws the animation NAME into the PNG file "
                                                  "given as argument."),
                                   QStringLiteral("NAME"));
    const QCommandLineOption photo(QStringLiteral("photo"),
                                   QStringLiteral("The picture to animate (default: the "
                                                  "application icon)."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption frames(QStringLiteral("frames"),
                                    QStringLiteral("How many frames (default 24)."),
                                    QStringLiteral("N"), QStringLiteral("24"));
    const QCommandLineOption looping(QStringLiteral("looping"),
                                     QStringLiteral("The menu's preview form of the animation."));
    parser.addOptions({list, sheet, photo, frames, looping});
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The PNG to write."));
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (parser.isSet(list)) {
        for (const QString &name : AnimationCatalogue::names())
            out << name << "\n";
        // Gift names are the prefix followed by an emoji, so they are shown as a pattern instead
        // of one by one.
        out << AnimationCatalogue::giftPrefix << "<emoji>\n";
        return 0;
    }
    if (!parser.isSet(sheet) || parser.positionalArguments().size() != 1) {
        err << "Usage: nookling-animations --sheet NAME OUT.png [--photo FILE] [--frames N]\n";
        return 2;
    }
    const QString name = parser.value(sheet);
    const std::optional<ItemAnimation> animation =
        AnimationCatalogue::animation(name, parser.isSet(looping));
    if (!animation) {
        err << "\"" << name << "\" animates nothing (see --list; names are case-sensitive)\n";
        return 2;
    }
    bool ok = false;
    const int count = parser.value(frames).toInt(&ok);
    // Text that is no number leaves ok false. At the upper limit the sheet has 100 rows and is
    // 15030 pixels high.
    if (!ok || count < 1 || count > 600) {
        err << "--frames takes a number from 1 to 600\n";
        return 2;
    }

    QImage picture;
    if (parser.isSet(photo)) {
        QFile file(parser.value(photo));
        if (!file.open(QIODevice::ReadOnly)) {
            err << "Cannot read " << parser.value(photo) << "\n";
            return 1;
        }
        const std::optional<ItemImage> image = makeFriendItemImage(file.readAll(), "none");
        if (!image) {
            err << parser.value(photo) << " is not a picture\n";
            return 1;
        }
        picture = image->render(88);
    } else {
        picture = QImage(QStringLiteral(":/icons/nookling-44.png"));
    }
    return writeSheet(*animation, picture, count, parser.positionalArguments().first());
}
