/*
 * Renders each named SVG symbol from the app's resources into a single-colour pixmap and keeps it
 * in Qt's shared pixmap cache, so repeated calls with the same arguments return the cached pixmap
 * instead of drawing again. icon builds a tray icon from five such pixmaps, one per standard size,
 * in the palette's text colour.
 */
#include "Symbols.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace tarnvold::Symbols {

QPixmap pixmap(const QString& name, int size, const QColor& colour) {
    // The panel redraws every second; each drawing is made once.
    const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    // The key holds every input that changes the drawing: name, size, colour with alpha, and
    // screen ratio. Changing any one of them gives a new rendering instead of a stale cached one.
    const QString key = QStringLiteral("tarnvold-symbol:%1:%2:%3:%4")
                            .arg(name)
                            .arg(size)
                            .arg(colour.rgba())
                            .arg(ratio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) {
        return cached;
    }
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    // An unknown name is never cached, so it is looked up again on every call.
    if (!renderer.isValid()) {
        return {};
    }
    // The backing store is in device pixels while painting stays in logical units. For example,
    // size 16 at ratio 2 gives a 32×32 image drawn into a 16×16 rectangle.
    QPixmap image(QSize(size, size) * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // The drawings are black shapes; keep their shape and give them the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, size, size), colour);
    painter.end();
    QPixmapCache::insert(key, image);
    return image;
}

QIcon icon(const QString& name) {
    QIcon result;
    const QColor colour = QGuiApplication::palette().color(QPalette::WindowText);
    for (const int size : {16, 22, 24, 32, 48}) {
        result.addPixmap(pixmap(name, size, colour));
    }
    return result;
}

} // namespace tarnvold::Symbols
