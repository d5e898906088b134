#include "ui/appearance.h"

#include <algorithm>
#include <cmath>

namespace korva {

int scaled(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), 96); }

namespace {

RECT scaledRect(int left, int top, int width, int height, UINT dpi) {
    int x = scaled(left, dpi);
    int y = scaled(top, dpi);
    return RECT{x, y, x + scaled(width, dpi), y + scaled(height, dpi)};
}

}  // namespace

int Layout::fillWidth(double percent) const {
    double clamped = std::clamp(percent, 0.0, 100.0);
    int width = static_cast<int>(clamped * trackWidth() / 100);
    return width == 0 ? 1 : width;
}

Layout layoutAt(UINT dpi) {
    Layout layout;
    layout.dpi = dpi;
    layout.windowWidth = scaled(620, dpi);
    layout.windowHeight = scaled(300, dpi);
    layout.title = scaledRect(42, 28, 530, 34, dpi);
    layout.subtitle = scaledRect(42, 67, 530, 26, dpi);
    layout.status = scaledRect(42, 112, 530, 30, dpi);
    layout.track = scaledRect(42, 178, 530, 12, dpi);
    layout.titleFontHeight = scaled(26, dpi);
    layout.bodyFontHeight = scaled(17, dpi);
    return layout;
}

Palette paletteFor(bool highContrast, const SystemColors& system) {
    if (highContrast) {
        return Palette{system.window, system.windowText, system.highlight, system.window, system.windowText};
    }
    return Palette{backgroundColor, textColor, accentColor, trackColor, std::nullopt};
}

double relativeLuminance(COLORREF color) {
    auto channel = [](BYTE value) {
        double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(GetRValue(color)) + 0.7152 * channel(GetGValue(color)) +
           0.0722 * channel(GetBValue(color));
}

double contrastRatio(COLORREF a, COLORREF b) {
    double la = relativeLuminance(a);
    double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace korva
