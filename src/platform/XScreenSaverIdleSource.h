#pragma once

#include "activity/IdleSource.h"

#include <memory>

// The X server's own idle counter (the MIT-SCREEN-SAVER extension through
// libXss), asked over a display connection of its own: a query on Qt's
// connection would wake Qt's X event thread. One local round trip per query.
class XScreenSaverIdleSource : public IdleSource
{
public:
    // Nothing when the application does not run on X11 or the server lacks
    // the extension.
    static std::unique_ptr<XScreenSaverIdleSource> create();
    ~XScreenSaverIdleSource() override;
    XScreenSaverIdleSource(const XScreenSaverIdleSource &) = delete;
    XScreenSaverIdleSource &operator=(const XScreenSaverIdleSource &) = delete;

    void idleSeconds(QObject *context, std::function<void(double)> reply) override;
    // The server's answer in seconds, or nothing if the query failed.
    std::optional<double> query();

private:
    XScreenSaverIdleSource(void *display, void *info);

    void *m_display; // Display *
    void *m_info;    // XScreenSaverInfo *, reused by every query
};
