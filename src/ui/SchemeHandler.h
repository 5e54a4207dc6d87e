#pragma once

#include <QString>

#include <functional>

class QObject;

// Whether the desktop has an application for URLs of a scheme ("sms",
// "mailto"), asked before such a URL is opened: opening one without an
// application does nothing a person can see.
namespace SchemeHandler {

using Check = std::function<bool(const QString &scheme)>;

// Answers `answer` on the event loop (at once with a check set by
// setCheck); dropped with `context`. Asks xdg-mime for the default
// application of "x-scheme-handler/<scheme>".
void ask(QObject *context, const QString &scheme, std::function<void(bool)> answer);

// Replaces asking the desktop (tests); an empty check asks it again.
void setCheck(Check check);

} // namespace SchemeHandler
