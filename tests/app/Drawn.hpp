#pragma once

#include <QImage>
#include <QSet>

namespace tarnvold::test {

// Whether the image holds a drawing: not null and more than a handful of colours (text and an
// icon make dozens; an unpainted window or widget one or two).
inline bool drawn(const QImage& image) {
    if (image.isNull() || image.width() == 0 || image.height() == 0) {
        return false;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours.size() > 8;
}

} // namespace tarnvold::test
