#include "platform/CursorPointerSource.h"

#include "diagnostics/DebugLog.h"

#include <QCursor>
#include <QGuiApplication>

std::optional<QPointF> CursorPointerSource::position()
{
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        if (!m_reportedUnavailable) {
            m_reportedUnavailable = true;
            DebugLog::log(
                QStringLiteral("No global pointer position on Wayland: mouse distance stays 0"));
        }
        return std::nullopt;
    }
    return QPointF(QCursor::pos());
}
