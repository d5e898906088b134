// What the installer window looks like at a given scaling and in a given
// contrast setting: its layout in pixels for a dpi, and its colours. Pure
// functions, so that the choices can be tested without a screen.
#pragma once

#include <windows.h>

#include <optional>

namespace korva {

// A length of the layout at 96 dpi, at `dpi`: every size of the window goes
// through here once, so that 96 dpi stays exactly as laid out.
int scaled(int length, UINT dpi);

// The window's layout at a dpi: the outer size (frame and caption included),
// each control's rectangle in client coordinates, and the fonts' cell heights.
struct Layout {
    UINT dpi = 96;
    int windowWidth = 0;
    int windowHeight = 0;
    RECT title{};
    RECT subtitle{};
    RECT status{};
    RECT track{};
    int titleFontHeight = 0;
    int bodyFontHeight = 0;

    int trackWidth() const { return track.right - track.left; }
    // The fill's width for a percentage: the same share of the track at every
    // scaling (clamped to 0..100, the fraction dropped), never less than 1.
    int fillWidth(double percent) const;
};

Layout layoutAt(UINT dpi);

// The system's colours that high contrast draws with (GetSysColor).
struct SystemColors {
    COLORREF window = 0;      // COLOR_WINDOW
    COLORREF windowText = 0;  // COLOR_WINDOWTEXT
    COLORREF highlight = 0;   // COLOR_HIGHLIGHT
};

struct Palette {
    COLORREF background = 0;
    COLORREF text = 0;
    COLORREF fill = 0;
    COLORREF track = 0;
    // A frame around the track, where the track alone would not show.
    std::optional<COLORREF> trackBorder;
    bool operator==(const Palette&) const = default;
};

// The window's own colours.
inline constexpr COLORREF backgroundColor = RGB(7, 17, 31);
inline constexpr COLORREF accentColor = RGB(54, 211, 153);
inline constexpr COLORREF textColor = RGB(231, 240, 241);
// The unfilled track: a slate that stands out from the background by more
// than 3:1, so that the bar's end can be seen.
inline constexpr COLORREF trackColor = RGB(104, 120, 143);

// The colours to draw with: the window's own, or with high contrast on the
// system's pairs (background and text, the fill in the highlight colour on a
// track in the window colour framed in the text colour).
Palette paletteFor(bool highContrast, const SystemColors& system);

// WCAG 2.1's relative luminance of a colour (0 black to 1 white) and the
// contrast ratio of two colours (1 to 21).
double relativeLuminance(COLORREF color);
double contrastRatio(COLORREF a, COLORREF b);

}  // namespace korva
