#pragma once

#include "activity/IdleSource.h"

#include <memory>

// The X server's own idle counter (the MIT-SCREEN-SAVER extension through
// libXss) on the display connection Qt uses. One local round trip per query.
class XScreenSaverIdleSource : public IdleSource
{
public:
    // Nothing when the application does not run on X11 or the server lacks
    // the extension.
    static std::unique_ptr<XScreenSaverIdleSource> create();
    ~XScreenSaverIdleSource() override;

    void idleSeconds(QObject *context, std::function<void(double)> reply) override;
    // The server's answer in seconds, or nothing if the query failed.
    std::optional<double> query();

private:
    XScreenSaverIdleSource(void *display, void *info);

    void *m_display; // Display *
    void *m_info;    // XScreenSaverInfo *, reused by every query
};
