#pragma once

#include "model/Friend.h"

#include <QString>

class Notifier;

// Shows a note from a friend as a notification titled with the friend's name,
// with the message as its text and the friend's photo as its picture. The
// photo goes to "<friend id>.png" in `attachmentDirectory` (replaced by every
// note of that friend); without a usable photo or folder the notification
// goes without picture.
void showNoteNotification(Notifier &notifier, const Friend &friendRecord, const QString &message,
                          const QString &attachmentDirectory);

// This user's private (0700) folder for notification pictures, created when
// missing; empty when it cannot be had.
QString noteAttachmentDirectory();
