#pragma once

#include "model/Friend.h"

#include <QImage>
#include <QString>

#include <optional>

class Notifier;

// Shows a note from a friend as a notification titled with the friend's name,
// with the message as its text and the friend's photo as its picture. The
// photo goes to "<friend id>.png" in `attachmentDirectory` (replaced by every
// note of that friend); without a usable photo or folder the notification
// goes without picture. A photo up to noteAttachmentSide pixels a side is
// read from the record as sent; a larger one is `photo`, the friend's photo
// decoded already (null: none), or without it read from the record at most
// noteAttachmentSide pixels a side.
void showNoteNotification(Notifier &notifier, const Friend &friendRecord, const QString &message,
                          const QString &attachmentDirectory,
                          const std::optional<QImage> &photo = std::nullopt);

// The largest side of a notification picture read from a record.
inline constexpr int noteAttachmentSide = 1024;

// This user's private (0700) folder for notification pictures, created when
// missing; empty when it cannot be had.
QString noteAttachmentDirectory();
