#pragma once

// Whether an XEmbed tray runs on the display Qt talks to: the X screen's
// _NET_SYSTEM_TRAY selection has an owner. False off X11.
bool xembedTrayRuns();
