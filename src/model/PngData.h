#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

// The one encoder of pictures to PNG bytes. Nothing for a null image or when
// encoding fails.
std::optional<QByteArray> pngData(const QImage &image);
