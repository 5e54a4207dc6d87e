/*
 * Flattens a QMenu into plain entries, for trays that draw menus themselves. Visible actions are
 * read in menu order: submenus are described recursively, and a widget entry is broken up into its
 * labels and buttons. Texts and states are a snapshot of the moment of the call, while activation
 * goes back to the live action or button through a guarded pointer. A menu that changes later
 * therefore has to be described again.
 */
#include "app/MenuDescription.h"

#include "ui/ColorDotButton.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QWidgetAction>

namespace {

// A menu title's text as shown: "&&" is a literal "&", a single "&" marks
// the mnemonic.
QString shownText(const QString &title)
{
    QString text;
    text.reserve(title.size());
    // "&Open" becomes "Open" and "A && B" becomes "A & B". The second "&" of a pair is consumed
    // with the first, so it cannot start another pair, and a lone "&" at the end is dropped.
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title.at(i) != QLatin1Char('&'))
            text += title.at(i);
        else if (i + 1 < title.size() && title.at(i + 1) == QLatin1Char('&'))
            text += title.at(++i);
    }
    return text;
}

// The texts and buttons a widget entry shows, in the order they were made.
void describeWidget(const QWidget *view, QList<MenuEntry> &entries)
{
    // The search is recursive, so parts inside nested layouts' container widgets are found too.
    const QList<QWidget *> parts = view->findChildren<QWidget *>();
    for (QWidget *part : parts) {
        // Hidden on purpose; the rest shows once the menu does.
        if (part->isHidden() && part->testAttribute(Qt::WA_WState_ExplicitShowHide))
            continue;
        if (auto *label = qobject_cast<QLabel *>(part)) {
            const QString text = label->text().simplified();
            if (text.isEmpty())
                continue;
            MenuEntry entry;
            entry.label = text;
            // A label has nothing to trigger, so it appears as a disabled line of text.
            entry.enabled = false;
            entries.append(entry);
        } else if (auto *button = qobject_cast<QAbstractButton *>(part)) {
            MenuEntry entry;
            // A button drawn without text is named by its accessible name; one with neither is
            // left out, as the entry would be blank.
            entry.label = button->text().isEmpty() ? button->accessibleName() : button->text();
            if (entry.label.isEmpty())
                continue;
            entry.enabled = button->isEnabled();
            // Tested before isCheckable, so a colour dot shows as a radio choice, with its ring as
            // the mark.
            if (auto *dot = qobject_cast<ColorDotButton *>(button)) {
                entry.toggle = MenuEntry::Toggle::Radio;
                entry.checked = dot->isRinged();
            } else if (button->isCheckable()) {
                entry.toggle = MenuEntry::Toggle::Checkmark;
                entry.checked = button->isChecked();
            }
            // The entry may outlive the menu's widgets; activating it then does nothing.
            entry.activate = [target = QPointer<QAbstractButton>(button)] {
                if (target)
                    target->click();
            };
            entries.append(entry);
        }
    }
}

} // namespace

QList<MenuEntry> describeMenu(const QMenu *menu)
{
    QList<MenuEntry> entries;
    // A null menu gives an empty list.
    if (!menu)
        return entries;
    for (QAction *action : menu->actions()) {
        // Hidden actions are dropped before separators are looked at, so two separators around a
        // hidden action become one.
        if (!action->isVisible())
            continue;
        if (action->isSeparator()) {
            // Never two in a row, nor one first.
            if (!entries.isEmpty() && entries.constLast().kind != MenuEntry::Kind::Separator) {
                MenuEntry separator;
                separator.kind = MenuEntry::Kind::Separator;
                entries.append(separator);
            }
            continue;
        }
        // A widget action without a default widget is described below like an ordinary action.
        if (auto *widgetAction = qobject_cast<QWidgetAction *>(action)) {
            if (const QWidget *view = widgetAction->defaultWidget()) {
                describeWidget(view, entries);
                continue;
            }
        }
        MenuEntry entry;
        entry.label = shownText(action->text());
        entry.enabled = action->isEnabled();
        if (QMenu *submenu = action->menu()) {
            entry.kind = MenuEntry::Kind::Submenu;
            // The submenu's own title comes first, with the text of the action that opens it as
            // the fallback. Such an entry gets children but no activate function.
            entry.label = shownText(submenu->title().isEmpty() ? action->text() : submenu->title());
            entry.children = describeMenu(submenu);
        } else {
            if (action->isCheckable()) {
                // In an exclusive group checking one action unchecks the others, which is what a
                // radio mark tells the user.
                entry.toggle = action->actionGroup() && action->actionGroup()->isExclusive()
                                   ? MenuEntry::Toggle::Radio
                                   : MenuEntry::Toggle::Checkmark;
                entry.checked = action->isChecked();
            }
            entry.activate = [target = QPointer<QAction>(action)] {
                if (target)
                    target->trigger();
            };
        }
        entries.append(entry);
    }
    // A separator is appended before it is known whether anything visible follows, so one left at
    // the end is taken off here.
    while (!entries.isEmpty() && entries.constLast().kind == MenuEntry::Kind::Separator)
        entries.removeLast();
    return entries;
}
