#pragma once

#include "backend/FirebaseService.h"

#include <QPointer>

#include <QCoro/QCoroTask>

#include <optional>

// Backend calls made in the background whose outcome is not looked at. The
// service may go away while a call waits; the call then ends quietly.

inline QCoro::Task<> sendPokeDetached(QPointer<FirebaseService> service, QString to,
                                      QString animation, std::optional<QString> message)
{
    if (!service)
        co_return;
    co_await service->sendPoke(std::move(to), std::move(animation), std::move(message));
}

inline QCoro::Task<> removeFriendshipDetached(QPointer<FirebaseService> service,
                                              QString friendUserId)
{
    if (!service)
        co_return;
    co_await service->removeFriendship(std::move(friendUserId));
}
