/*
 * Turns the semantic styles and colours into fonts and palette entries derived from the
 * application's font and the window text colour. apply sets both the font and the colour, and
 * equalWidthDigits then checks the font that apply set.
 */
#include "TextStyle.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPalette>

namespace tarnvold::TextStyle {
namespace {

// Points below the body size for each style.
qreal smaller(Style style) {
    switch (style) {
    case Style::title2:
        return -6;
    case Style::title3:
        return -4;
    case Style::body:
    case Style::headline:
        return 0;
    case Style::callout:
        return 1;
    case Style::caption:
        return 2;
    case Style::caption2:
        return 3;
    }
    return 0;
}

} // namespace

QColor colour(Colour which) {
    QColor text = QApplication::palette().color(QPalette::WindowText);
    switch (which) {
    case Colour::primary:
        return text;
    case Colour::secondary:
        // Secondary and tertiary are the palette's text colour made partly transparent, so they
        // follow light and dark themes.
        text.setAlphaF(0.62f);
        return text;
    case Colour::tertiary:
        text.setAlphaF(0.38f);
        return text;
    case Colour::green:
        return QColor(0x2D, 0xB3, 0x4A);
    case Colour::orange:
        return QColor(0xF0, 0x8C, 0x00);
    }
    return text;
}

void apply(QWidget* widget, Style style, Colour which, bool semibold) {
    QFont font = QApplication::font();
    // When the font is sized in pixels, pointSizeF is not positive, and 10 points is used instead.
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    // Negative offsets enlarge. With a base of 10, title2 becomes 16 points and caption2 becomes
    // 7, and no style goes below 6.
    font.setPointSizeF(std::max<qreal>(base - smaller(style), 6));
    if (style == Style::headline) {
        // Headline is bold even when semibold is also asked for.
        font.setWeight(QFont::Bold);
    } else if (semibold || style == Style::title2) {
        font.setWeight(QFont::DemiBold);
    }
    widget->setFont(font);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour(which));
    // ButtonText is set as well so that buttons styled this way take the same colour.
    palette.setColor(QPalette::ButtonText, colour(which));
    widget->setPalette(palette);
}

void equalWidthDigits(QWidget* widget) {
    const QFont font = widget->font();
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(QLatin1Char('0'));
    // Each digit's advance is compared with that of 0. The first mismatch switches to the
    // fixed-width font at the same size and weight; if none differs, the font is left unchanged.
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != width) {
            QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            fixed.setPointSizeF(font.pointSizeF());
            fixed.setWeight(font.weight());
            widget->setFont(fixed);
            return;
        }
    }
}

} // namespace tarnvold::TextStyle
