/*
 * Turns a typed invite code into a friendship in two awaited steps, a lookup and a write, with the
 * cheap local checks first so that malformed or own codes cause no request. Parameters are taken
 * by value because the coroutine outlives the caller's arguments.
 */
#include "app/AddFriend.h"

#include "backend/FirebaseService.h"

namespace {

QString trimmedOfSpacesAndTabs(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    auto blank = [](QChar character) {
        return character == QLatin1Char(' ') || character == QLatin1Char('\t');
    };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QCoro::Task<AddFriendOutcome> addFriendByCode(QPointer<FirebaseService> service, QString code,
                                              QString ownInviteCode)
{
    const QString normalized = trimmedOfSpacesAndTabs(code).toUpper();
    if (normalized.size() != FirebaseService::inviteCodeLength)
        co_return AddFriendOutcome::Ignored;
    if (normalized == ownInviteCode)
        co_return AddFriendOutcome::OwnCode;
    if (!service)
        co_return AddFriendOutcome::Failed;

    const auto found = co_await service->findUserByInviteCode(normalized);
    // The service may be destroyed while the lookup is awaited; the QPointer is then null.
    if (!service || !found.ok())
        co_return AddFriendOutcome::Failed;
    if (!found.value())
        co_return AddFriendOutcome::NotFound;
    const QString otherUserId = found.value()->userId;
    // Catches the user's own code when ownInviteCode was empty or differed from it.
    if (otherUserId == service->userId())
        co_return AddFriendOutcome::OwnCode;

    const Completion created = co_await service->createFriendship(otherUserId);
    co_return created.ok() ? AddFriendOutcome::Added : AddFriendOutcome::Failed;
}
