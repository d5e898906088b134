#include "tests/support/screenshot.h"

#include <zlib.h>

#include "base/files/fs.h"

namespace korva::testing {

namespace {

void appendPngChunk(std::string& out, const char* type, const std::string& data) {
    auto be32 = [&out](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    be32(static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

COLORREF Screenshot::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFF;
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return RGB(p[0], p[1], p[2]);
}

Screenshot captureWindow(HWND window) {
    RECT r;
    if (!GetWindowRect(window, &r)) return {};
    return captureScreen(r);
}

Screenshot captureScreen(const RECT& r) {
    Screenshot shot;
    int width = r.right - r.left;
    int height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr && bits != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        if (BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY | CAPTUREBLT)) {
            GdiFlush();
            shot.width = width;
            shot.height = height;
            shot.rgb.resize(static_cast<size_t>(width) * height * 3);
            const auto* bgra = static_cast<const uint8_t*>(bits);
            for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
                shot.rgb[i * 3] = bgra[i * 4 + 2];
                shot.rgb[i * 3 + 1] = bgra[i * 4 + 1];
                shot.rgb[i * 3 + 2] = bgra[i * 4];
            }
        }
        SelectObject(memory, old);
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return shot;
}

bool writePng(const Screenshot& shot, const std::string& path) {
    if (shot.width <= 0 || shot.height <= 0) return false;
    std::string raw;
    raw.reserve(static_cast<size_t>(shot.height) * (shot.width * 3 + 1));
    for (int y = 0; y < shot.height; ++y) {
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char*>(&shot.rgb[static_cast<size_t>(y) * shot.width * 3]),
                   static_cast<size_t>(shot.width) * 3);
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK) {
        return false;
    }
    packed.resize(packedSize);

    std::string header;
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((shot.width >> shift) & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((shot.height >> shift) & 0xFF);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    appendPngChunk(png, "IHDR", header);
    appendPngChunk(png, "IDAT", packed);
    appendPngChunk(png, "IEND", "");
    return !writeFile(path, png);
}

bool coveredByOtherWindow(HWND window) {
    RECT mine;
    GetWindowRect(window, &mine);
    for (HWND above = GetWindow(window, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV)) {
        RECT theirs, overlap;
        if (IsWindowVisible(above) && GetWindowRect(above, &theirs) && IntersectRect(&overlap, &mine, &theirs)) {
            return true;
        }
    }
    return false;
}

}  // namespace korva::testing
