#pragma once

#include <QLineEdit>

#include <functional>

// The status line of the user's card while it is being edited: a borderless,
// transparent one-line field in the line's own small type, so that editing
// looks like typing into the line itself.
//
// Return runs the commit action and ends editing; Escape runs the cancel
// action and ends editing; losing the focus runs the commit action and ends
// editing. Return and Escape therefore lead to a second commit when the
// focus goes: the commit action must be harmless when run twice.
class InlineStatusField : public QLineEdit
{
    Q_OBJECT

public:
    explicit InlineStatusField(QWidget *parent = nullptr);

    void setOnCommit(std::function<void()> action) { m_onCommit = std::move(action); }
    void setOnCancel(std::function<void()> action) { m_onCancel = std::move(action); }
    // Select the whole text whenever the field is given the focus.
    void setSelectAllOnFocus(bool on) { m_selectAllOnFocus = on; }
    bool selectAllOnFocus() const { return m_selectAllOnFocus; }

signals:
    // Editing is over (Return, Escape or the focus has gone).
    void editingEnded();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> m_onCommit;
    std::function<void()> m_onCancel;
    bool m_selectAllOnFocus = false;
};
