/*
 * Provides a bare one-line editor that reports the end of editing by callback and signal. Return,
 * Enter and the loss of focus call m_onCommit, Escape calls m_onCancel, and each path then emits
 * editingEnded. The callbacks come from the owner and may destroy the field, so after them it is
 * used only through a guarded pointer. Painting switches between the normal editor and a plain,
 * elided line of text.
 */
#include "ui/InlineStatusField.h"

#include "ui/PanelWidgets.h"
#include "ui/SystemColors.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>

InlineStatusField::InlineStatusField(QWidget *parent) : QLineEdit(parent)
{
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFont(PanelStyle::font(11));
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, SystemColors::secondaryLabel());
    p.setColor(QPalette::PlaceholderText, SystemColors::tertiaryLabel());
    setPalette(p);
    setAutoFillBackground(false);
    setTextMargins(0, 0, 0, 0);
    setContentsMargins(0, 0, 0, 0);
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; "
                                 "margin: 0; }"));
    setValidator(new SingleLineValidator(this));
}

void InlineStatusField::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        event->accept();
        // Goes null if the commit action deletes the field, so that the signal is not emitted from
        // a destroyed object.
        QPointer<InlineStatusField> self(this);
        if (m_onCommit)
            m_onCommit();
        if (self)
            emit editingEnded();
        // QLineEdit is not given this key, so its own returnPressed signal does not fire for it.
        return;
    }
    case Qt::Key_Escape: {
        event->accept();
        QPointer<InlineStatusField> self(this);
        if (m_onCancel)
            m_onCancel();
        if (self)
            emit editingEnded();
        return;
    }
    default:
        QLineEdit::keyPressEvent(event);
    }
}

void InlineStatusField::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    // QLineEdit runs first because it selects the text itself on focus by Tab; deselect() then
    // undoes that when select-all is off.
    if (m_selectAllOnFocus)
        selectAll();
    else
        deselect();
}

void InlineStatusField::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    // The field's own context menu takes the focus for a moment; editing goes on.
    if (event->reason() == Qt::PopupFocusReason)
        return;
    QPointer<InlineStatusField> self(this);
    if (m_onCommit)
        m_onCommit();
    if (self)
        emit editingEnded();
}

void InlineStatusField::paintEvent(QPaintEvent *event)
{
    if (hasFocus() || text().isEmpty()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // Not being typed into: the text ends in an ellipsis when it is too long.
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::Text));
    const QRect area = contentsRect().adjusted(2, 0, -2, 0);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}
