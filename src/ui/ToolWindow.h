#pragma once

class QWidget;

// Keeps a window that is not one of the user's documents (a popover, the
// log, a flash, an overlay) out of taskbars and task switchers, each time it
// is shown.
void keepOutOfTaskbar(QWidget *window);
