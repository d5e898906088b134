// Copies of what shows on screen: a window's rectangle read back from the
// screen, as a user would see it, and written as a PNG file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korva::testing {

// A picture copied from the screen: 24-bit pixels, rows from the top, 3 bytes
// a pixel (red, green, blue).
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    // The colour at a point, RGB(r, g, b); 0xFFFFFFFF outside.
    COLORREF at(int x, int y) const;
};

// Copies the window's rectangle (frame and caption included) from the screen.
Screenshot captureWindow(HWND window);
// Copies a rectangle in screen coordinates.
Screenshot captureScreen(const RECT& rect);
// Writes the picture as a PNG file; false on failure.
bool writePng(const Screenshot& shot, const std::string& path);
// Whether another visible top-level window lies above `window` and overlaps
// it, so that a copy from the screen would not show `window` alone.
bool coveredByOtherWindow(HWND window);

}  // namespace korva::testing
