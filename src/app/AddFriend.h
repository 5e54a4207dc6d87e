#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>

class FirebaseService;

// Adding a friend by invite code, the one way a user befriends someone: the
// code is looked up, and only the user it names is befriended. The invite
// section of the popover calls it when a code is submitted.
enum class AddFriendOutcome {
    Ignored,  // not six characters after trimming: nothing was asked
    OwnCode,  // the user's own code, or a code that names the user
    NotFound, // no user has this code
    Failed,   // the lookup or the friendship write failed
    Added,    // the friendship was written
};

// `code` as typed: spaces and tabs around it are dropped and it is
// upper-cased. `ownInviteCode` is the code the user was given (may be empty).
QCoro::Task<AddFriendOutcome> addFriendByCode(QPointer<FirebaseService> service, QString code,
                                              QString ownInviteCode);
