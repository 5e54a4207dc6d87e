/*
 * Finds out whether a URL scheme has a handler, either from a replaceable check or from a child
 * process whose result arrives through signals.
 */
#include "ui/SchemeHandler.h"

#include <QProcess>

namespace SchemeHandler {

namespace {

Check &replacement()
{
    static Check check;
    return check;
}

} // namespace

void setCheck(Check check)
{
    replacement() = std::move(check);
}

void ask(QObject *context, const QString &scheme, std::function<void(bool)> answer)
{
    if (const Check &check = replacement()) {
        answer(check(scheme));
        return;
    }
    // Asking the desktop takes a moment: the answer is awaited, not waited
    // for.
    auto *query = new QProcess(context);
    QObject::connect(query, &QProcess::finished, context, [query, answer](int exitCode) {
        // Success alone is not enough: empty output also means that no application was found.
        const bool found = exitCode == 0 && !query->readAllStandardOutput().trimmed().isEmpty();
        query->deleteLater();
        answer(found);
    });
    QObject::connect(query, &QProcess::errorOccurred, context,
                     [query, answer](QProcess::ProcessError error) {
                         // A process that failed to start emits no finished(), so it is answered
                         // here. Other errors are left to finished(); answering them here too
                         // could call `answer` twice.
                         if (error != QProcess::FailedToStart)
                             return;
                         query->deleteLater();
                         answer(false);
                     });
    query->start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                              QStringLiteral("x-scheme-handler/") + scheme});
}

} // namespace SchemeHandler
