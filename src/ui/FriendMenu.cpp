#include "ui/FriendMenu.h"
#include "model/DisplayText.h"

#include "animations/ItemAnimation.h"

#include "app/FriendItemImage.h"
#include "model/Friend.h"
#include "ui/ColorDotButton.h"
#include "ui/FriendMenuHandler.h"
#include "ui/PanelWidgets.h"
#include "ui/PresenceLine.h"
#include "ui/SystemColors.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QVariantMap>
#include <QWidgetAction>

namespace {

const QString friendIdKey = QStringLiteral("friendId");
const QString colorKey = QStringLiteral("color");
const QString currentColorKey = QStringLiteral("currentColor");

constexpr int photoSide = 32;

// Keeps clicks on a custom view inside the view: QMenu would otherwise treat
// a click that a child did not take (a right click on a dot, a click on the
// header's background) as choosing the entry and close.
class MouseSwallower : public QObject
{
public:
    explicit MouseSwallower(QObject *parent) : QObject(parent) {}

    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            event->accept();
            return true;
        default:
            return false;
        }
    }
};

// The row of colour dots. Reached by the keyboard from the menu (the menu
// gives the row's focus proxy, the chosen colour's dot, the keyboard), Left
// and Right move between the dots and Return or Space chooses one; Up and
// Down go on to the menu. It draws the focus ring round the dot that has the
// keyboard.
class ColorRow : public QWidget
{
public:
    ColorRow() { setFocusPolicy(Qt::TabFocus); }
    // The dots outlive the row's own members (QWidget deletes its children
    // later) and lose the keyboard as they go: the row stops watching first.
    ~ColorRow() override
    {
        for (ColorDotButton *dot : std::as_const(m_dots))
            dot->removeEventFilter(this);
    }
    ColorRow(const ColorRow &) = delete;
    ColorRow &operator=(const ColorRow &) = delete;

    void addDot(ColorDotButton *dot)
    {
        m_dots.append(dot);
        dot->installEventFilter(this);
        if (!focusProxy() || dot->isRinged())
            setFocusProxy(dot);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const qsizetype at = m_dots.indexOf(static_cast<ColorDotButton *>(watched));
        if (at < 0)
            return false;
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            update();
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            const int step = key == Qt::Key_Left ? -1 : key == Qt::Key_Right ? 1 : 0;
            if (step != 0) {
                m_dots.at(qBound<qsizetype>(0, at + step, m_dots.size() - 1))
                    ->setFocus(Qt::TabFocusReason);
                return true;
            }
        }
        return false;
    }

    void paintEvent(QPaintEvent *) override
    {
        for (const ColorDotButton *dot : std::as_const(m_dots)) {
            if (!dot->hasFocus())
                continue;
            QPainter painter(this);
            PanelStyle::drawFocusRing(painter, QRectF(dot->geometry()).adjusted(-4, -4, 4, 4),
                                      ColorDotButton::diameter / 2.0 + 4);
        }
    }

private:
    QList<ColorDotButton *> m_dots;
};

// Passes the poke submenu's highlight to the handler: an entry when QMenu
// highlights one, nothing when the pointer leaves the submenu or rests on no
// entry, and the closing of the submenu.
class PokeHighlightWatcher : public QObject
{
public:
    PokeHighlightWatcher(QMenu *menu, FriendMenuHandler &handler)
        : QObject(menu), m_menu(menu), m_handler(handler)
    {
        menu->installEventFilter(this);
        connect(menu, &QMenu::hovered, this, [this](QAction *action) {
            m_highlighted = true;
            m_handler.pokeMenuWillHighlight(action);
        });
        connect(menu, &QMenu::aboutToHide, this, [this] {
            m_highlighted = false;
            m_handler.pokeMenuDidClose();
        });
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Leave) {
            highlightNothing();
        } else if (event->type() == QEvent::MouseMove) {
            const auto *move = static_cast<QMouseEvent *>(event);
            const QAction *action = m_menu->actionAt(move->position().toPoint());
            if (!action || action->isSeparator())
                highlightNothing();
        }
        return false;
    }

private:
    void highlightNothing()
    {
        if (!m_highlighted)
            return;
        m_highlighted = false;
        m_handler.pokeMenuWillHighlight(nullptr);
    }

    QMenu *m_menu;
    FriendMenuHandler &m_handler;
    bool m_highlighted = false;
};

QFont pixelFont(int pixelSize, bool bold = false, bool italic = false)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// In menu entry titles '&' marks a mnemonic; a friend's name shows it as is.
QString escapedTitle(const QString &text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The photo inside a 32 × 32 disc: scaled down to fit when larger, never up,
// centred. A null pixmap for a null image.
QPixmap roundPhoto(const QImage &image, qreal devicePixelRatio)
{
    if (image.isNull())
        return {};
    QSizeF size = image.size();
    if (size.width() > photoSide || size.height() > photoSide)
        size.scale(photoSide, photoSide, Qt::KeepAspectRatio);
    const QRectF target((photoSide - size.width()) / 2, (photoSide - size.height()) / 2,
                        size.width(), size.height());

    const int pixels = qCeil(photoSide * devicePixelRatio);
    QPixmap pixmap(pixels, pixels);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath disc;
    disc.addEllipse(QRectF(0, 0, photoSide, photoSide));
    painter.setClipPath(disc);
    painter.drawImage(target, image);
    return pixmap;
}

QWidgetAction *viewAction(QWidget *view, const QString &name, QMenu *menu)
{
    view->installEventFilter(new MouseSwallower(view));
    auto *action = new QWidgetAction(menu);
    action->setObjectName(name);
    action->setDefaultWidget(view);
    return action;
}

// The layout follows a bottom-left origin of 250 × 44: a frame at y with
// height h has its top at 44 − y − h.
QWidgetAction *headerEntry(const Friend &f, const QDateTime &now, FriendMenuHandler &handler,
                           const std::optional<QImage> &decodedPhoto, QMenu *menu)
{
    const int height = FriendMenu::headerSize.height();
    auto *header = new QWidget;
    header->setFixedSize(FriendMenu::headerSize);

    auto *photo = new QLabel(header);
    photo->setObjectName(QStringLiteral("photo"));
    photo->setGeometry(12, height - 6 - photoSide, photoSide, photoSide);
    const qreal ratio = qApp->devicePixelRatio();
    // The tray item's decoded photo when there is one: opening the menu then
    // decodes nothing.
    photo->setPixmap(roundPhoto(
        decodedPhoto ? *decodedPhoto : readFriendPicture(f.imageData, qCeil(photoSide * ratio)),
        ratio));

    auto *name = new QLabel(header);
    name->setObjectName(QStringLiteral("name"));
    name->setTextFormat(Qt::PlainText);
    name->setText(displayText(f.name, displayNameLength));
    name->setFont(pixelFont(14, true));
    setTextColor(name, SystemColors::label());
    name->setGeometry(52, height - 20 - 18, 180, 18);

    auto *presence = new QLabel(header);
    presence->setObjectName(QStringLiteral("presence"));
    presence->setTextFormat(Qt::PlainText);
    presence->setText(presenceLine(f, now));
    presence->setFont(pixelFont(11));
    setTextColor(presence, SystemColors::secondaryLabel());
    presence->setGeometry(52, height - 4 - 14, presence->sizeHint().width(), 14);

    const bool absent =
        f.presenceState == QStringLiteral("away") || f.presenceState == QStringLiteral("idle");
    if (absent && f.remoteUserId) {
        auto *note = new QPushButton(QStringLiteral("Leave a note"), header);
        note->setObjectName(QStringLiteral("leaveNote"));
        note->setFlat(true);
        // Reached by the keyboard as the header's entry of the menu.
        note->setFocusPolicy(Qt::TabFocus);
        PanelStyle::pressOnReturn(note);
        header->setFocusProxy(note);
        header->setFocusPolicy(Qt::TabFocus);
        note->setAccessibleName(QStringLiteral("Leave a note for ") +
                                displayText(f.name, displayNameLength));
        note->setCursor(Qt::PointingHandCursor);
        note->setFont(pixelFont(11));
        // Underlined while it has the keyboard.
        note->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; margin: 0px;"
                                           " background: transparent; color: %1; }"
                                           " QPushButton:focus { text-decoration: underline; }")
                                .arg(SystemColors::accent().name()));
        note->setProperty(FriendMenu::payloadProperty, QVariant::fromValue(f.id));
        note->setGeometry(presence->x() + presence->width() + 2, height - 3 - 15,
                          note->sizeHint().width(), 15);
        const QPointer<QMenu> owner(menu);
        QObject::connect(note, &QPushButton::clicked, note, [note, owner, &handler] {
            // The menu closes before the note is asked for; the button lives
            // on until the menu itself is deleted.
            if (owner)
                owner->close();
            handler.leaveMessageFromMenu(note);
        });
    }
    QWidgetAction *action = viewAction(header, QStringLiteral("friendHeader"), menu);
    // What a reader says of the header as the menu's entry: who, and where.
    action->setText(escapedTitle(displayText(f.name, displayNameLength) + QStringLiteral(", ") +
                                 presenceLine(f, now)));
    return action;
}

QWidgetAction *statusEntry(const QString &status, const std::optional<Timestamp> &updatedAt,
                           const QDateTime &now, QMenu *menu)
{
    QString text = displayText(status, displayStatusLength);
    if (updatedAt) {
        const QString phrase = relativeTimePhrase(updatedAt->toDateTime(), now);
        if (!phrase.isEmpty())
            text += QStringLiteral(" · ") + phrase;
    }
    constexpr int horizontalInset = 14;
    constexpr int verticalInset = 4;
    const int labelWidth = FriendMenu::statusWidth - 2 * horizontalInset;

    auto *view = new QWidget;
    auto *label = new QLabel(view);
    label->setObjectName(QStringLiteral("status"));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setWordWrap(true);
    label->setFont(pixelFont(13, false, true));
    setTextColor(label, SystemColors::secondaryLabel());
    label->setText(text);
    const int labelHeight = label->heightForWidth(labelWidth);
    label->setGeometry(horizontalInset, verticalInset, labelWidth, labelHeight);
    view->setFixedSize(FriendMenu::statusWidth, labelHeight + 2 * verticalInset);
    return viewAction(view, QStringLiteral("friendStatus"), menu);
}

QWidgetAction *colorEntry(const Friend &f, FriendMenuHandler &handler, QMenu *menu)
{
    auto *row = new ColorRow;
    row->setFixedSize(FriendMenu::colorRowSize);
    const QStringList names = FriendMenu::colorNames();
    for (int i = 0; i < names.size(); ++i) {
        const QString &name = names.at(i);
        auto *dot =
            new ColorDotButton(colorForName(name).value_or(Qt::gray), name == f.bgColor, row);
        dot->setObjectName(QStringLiteral("colorDot_") + name);
        // Its name where the menu is read out or shown as text.
        dot->setAccessibleName(name.left(1).toUpper() + name.mid(1));
        dot->move(14 + 26 * i, FriendMenu::colorRowSize.height() - 6 - ColorDotButton::diameter);
        dot->setProperty(FriendMenu::payloadProperty,
                         QVariantMap{{friendIdKey, QVariant::fromValue(f.id)},
                                     {colorKey, name},
                                     {currentColorKey, f.bgColor}});
        QObject::connect(dot, &ColorDotButton::clicked, dot,
                         [dot, &handler] { handler.colorFromMenu(dot); });
        row->addDot(dot);
    }
    QWidgetAction *action = viewAction(row, QStringLiteral("colorRow"), menu);
    // What a reader says of the row as the menu's entry.
    action->setText(QStringLiteral("Colour"));
    return action;
}

QMenu *newMenu(const QString &title, QWidget *parent)
{
    auto *menu = new QMenu(title, parent);
    // The fixed colours are those of a dark appearance; so is the menu.
    menu->setPalette(SystemColors::darkPalette());
    return menu;
}

void addPokeAction(QMenu *menu, const QString &title, const PokePayload &payload,
                   FriendMenuHandler &handler)
{
    QAction *action = menu->addAction(title);
    action->setData(QVariant::fromValue(payload));
    QObject::connect(action, &QAction::triggered, action,
                     [action, &handler] { handler.pokeFromMenu(action); });
}

} // namespace

QList<QPair<QString, QString>> FriendMenu::pokeEntries()
{
    QList<QPair<QString, QString>> entries;
    for (const AnimationCatalogue::MenuEntry &entry : AnimationCatalogue::pokeMenuEntries())
        entries.append({entry.title, entry.animation});
    return entries;
}

QStringList FriendMenu::giftEmojis()
{
    return AnimationCatalogue::giftEmojis();
}

QStringList FriendMenu::colorNames()
{
    return {QStringLiteral("red"), QStringLiteral("orange"), QStringLiteral("green"),
            QStringLiteral("blue"), QStringLiteral("purple")};
}

QMenu *FriendMenu::build(const Friend &f, const QDateTime &now, FriendMenuHandler &handler,
                         QWidget *parent, const std::optional<QImage> &photo)
{
    QMenu *menu = newMenu(QString(), parent);
    menu->addAction(headerEntry(f, now, handler, photo, menu));
    if (f.status && !f.status->isEmpty())
        menu->addAction(statusEntry(*f.status, f.statusUpdatedAt, now, menu));
    menu->addSeparator();

    QMenu *pokes = newMenu(QStringLiteral("👉 Poke"), menu);
    pokes->setObjectName(QStringLiteral("pokeMenu"));
    for (const auto &[title, animation] : pokeEntries())
        addPokeAction(pokes, title, {f.id, animation}, handler);
    new PokeHighlightWatcher(pokes, handler);
    menu->addMenu(pokes);

    QMenu *gifts = newMenu(QStringLiteral("🎁 Gift"), menu);
    gifts->setObjectName(QStringLiteral("giftMenu"));
    // The emoji font first: Qt picks a font per character and would draw
    // those that also have a plain glyph (☕) in the text font, emoji
    // presentation selector or not.
    QFont emojiFont = gifts->font();
    emojiFont.setFamilies(QStringList{QStringLiteral("Noto Color Emoji")} + emojiFont.families());
    for (const QString &emoji : giftEmojis()) {
        addPokeAction(gifts, emoji, {f.id, QLatin1String(AnimationCatalogue::giftPrefix) + emoji},
                      handler);
        gifts->actions().constLast()->setFont(emojiFont);
    }
    menu->addMenu(gifts);

    menu->addSeparator();
    menu->addAction(colorEntry(f, handler, menu));
    return menu;
}

QMenu *FriendMenu::buildRemoveMenu(const Friend &f, FriendMenuHandler &handler, QWidget *parent)
{
    QMenu *menu = newMenu(QString(), parent);
    QAction *remove = menu->addAction(escapedTitle(QStringLiteral("Remove ") +
                                                   displayText(f.name, displayNameLength) +
                                                   QStringLiteral("...")));
    remove->setObjectName(QStringLiteral("removeFriend"));
    remove->setData(QVariant::fromValue(f.id));
    QObject::connect(remove, &QAction::triggered, remove,
                     [remove, &handler] { handler.removeFromMenu(remove); });
    return menu;
}

std::optional<PokePayload> FriendMenu::pokePayload(const QAction *action)
{
    if (!action)
        return std::nullopt;
    const QVariant data = action->data();
    if (data.metaType() != QMetaType::fromType<PokePayload>())
        return std::nullopt;
    return data.value<PokePayload>();
}

std::optional<QUuid> FriendMenu::friendIdPayload(const QObject *sender)
{
    if (!sender)
        return std::nullopt;
    if (const auto *action = qobject_cast<const QAction *>(sender)) {
        const QVariant data = action->data();
        if (data.metaType() == QMetaType::fromType<QUuid>())
            return data.value<QUuid>();
    }
    const QVariant property = sender->property(payloadProperty);
    if (property.metaType() == QMetaType::fromType<QUuid>())
        return property.value<QUuid>();
    return std::nullopt;
}

std::optional<ColorDotPayload> FriendMenu::colorDotPayload(const QObject *sender)
{
    if (!sender)
        return std::nullopt;
    const QVariant property = sender->property(payloadProperty);
    if (property.metaType() != QMetaType::fromType<QVariantMap>())
        return std::nullopt;
    const QVariantMap map = property.toMap();
    const QVariant id = map.value(friendIdKey);
    const QVariant color = map.value(colorKey);
    const QVariant current = map.value(currentColorKey);
    if (id.metaType() != QMetaType::fromType<QUuid>() ||
        color.metaType() != QMetaType::fromType<QString>() ||
        current.metaType() != QMetaType::fromType<QString>())
        return std::nullopt;
    return ColorDotPayload{id.value<QUuid>(), color.toString(), current.toString()};
}
