/*
 * Builds the dark palette from the header's fixed colours, first for all colour groups, then with
 * dimmer text for disabled widgets.
 */
#include "ui/SystemColors.h"

QPalette SystemColors::darkPalette()
{
    // Roles not set below, such as Mid and Shadow, keep QPalette's defaults.
    QPalette p;
    const QColor background = windowBackground();
    const QColor base(0x2A, 0x2A, 0x2A);
    const QColor text = label();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, background);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent());
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, tertiaryLabel());
    // These must follow the calls without a group, which set every group and would overwrite the
    // disabled colours.
    p.setColor(QPalette::Disabled, QPalette::Text, tertiaryLabel());
    p.setColor(QPalette::Disabled, QPalette::WindowText, tertiaryLabel());
    p.setColor(QPalette::Disabled, QPalette::ButtonText, tertiaryLabel());
    return p;
}
