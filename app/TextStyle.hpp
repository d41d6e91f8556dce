#pragma once

// The semantic text styles and colours of the panel and the onboarding window, mapped onto the
// desktop's own font and palette.

#include <QColor>
#include <QWidget>

namespace tarnvold::TextStyle {

enum class Style { title2, title3, body, headline, callout, caption, caption2 };
enum class Colour { primary, secondary, tertiary, green, orange };

// Sets the widget's font to the style, derived from the application font. The titles are
// semibold.
void apply(QWidget* widget, Style style, Colour colour = Colour::primary, bool semibold = false);

// Digits of equal width: the style's own font when its digits already are (most desktop fonts),
// otherwise the system's fixed-width font at the same size.
void equalWidthDigits(QWidget* widget);

QColor colour(Colour colour);

} // namespace tarnvold::TextStyle
