#pragma once

// The app's own symbol images (SVG, drawn for Tarnvold), named as the panel names them:
// "lock.shield.fill", "shield.slash", "lock.open", "lock.fill", "checkmark.circle.fill",
// "exclamationmark.triangle.fill", "hourglass".

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tarnvold::Symbols {

// The named symbol drawn in one colour at size × size device-independent pixels; a null pixmap
// for an unknown name.
QPixmap pixmap(const QString& name, int size, const QColor& colour);

// The symbol as an icon for the tray, in the colour of the panel's text.
QIcon icon(const QString& name);

} // namespace tarnvold::Symbols
