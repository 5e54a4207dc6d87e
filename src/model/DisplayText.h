#pragma once

#include <QString>

// Text that another person wrote (a name, a status, a note), made fit to be
// shown as plain text among other text. The stored value stays as received;
// only what is shown changes:
// - direction overrides, embeddings and isolates (U+202A–U+202E,
//   U+2066–U+2069) are dropped, so they cannot reorder what follows;
// - other control characters become spaces (line breaks stay when
//   `multiline`);
// - more than `maxLength` characters (when above 0) are cut, with "…";
// - text holding right-to-left characters is isolated (U+2068 … U+2069) so it
//   reads in its own direction without moving the text around it.
QString displayText(const QString &text, qsizetype maxLength = 0, bool multiline = false);

// How much of each kind of text is shown; nobody writes more in earnest.
inline constexpr qsizetype displayNameLength = 100;
inline constexpr qsizetype displayStatusLength = 500;
inline constexpr qsizetype displayNoteLength = 2000;
