#include "ui/ToolWindow.h"

#include "platform/WindowRole.h"

#include <QEvent>
#include <QWidget>

namespace {

// Before each mapping: window managers drop a window's states when it is
// hidden.
class SkipTaskbarOnShow : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            if (auto *widget = qobject_cast<QWidget *>(watched); widget && widget->isWindow())
                setSkipTaskbar(widget->winId());
        return false;
    }
};

} // namespace

void keepOutOfTaskbar(QWidget *window)
{
    if (!window)
        return;
    window->installEventFilter(new SkipTaskbarOnShow(window));
}
