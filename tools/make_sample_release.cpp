// Makes the sample release archive that the installer embeds when no real
// release archive is given:
//
//     make_sample_release --app KorvaLendo.exe --version 0.19.2 --out release.zip
//
// 33 entries, all deflated with a trailing data descriptor, MS-DOS date and
// time zero, no extra fields and no comment: the 16 required files under
// "payload/" (the 11 libraries with Guidance and Import in each other's place
// compared with the table), two sample files and 14 PNG screenshots under
// "payload/Resources/", and last "PAYLOAD_SHA256.txt" at the root. Only the
// main executable is a real program (--app); the other files are made here,
// of realistic kinds and sizes, from fixed seeds: the same inputs always give
// the same bytes.
//
// With "--size-mib N" the release grows, for the benchmark, to exactly N MiB
// of declared payload: behind the sample's files come, under
// "payload/Resources/", program libraries (machine code and tables, about
// half compressible), media (incompressible), data sets (JSON text, highly
// compressible) and many small resource libraries in language folders.
//
// With "--files N" the release holds, for the benchmark, N small files
// (512 bytes to 8 KiB) beside the sample's own: help pages, translations and
// icons under "payload/Resources/", about 50 to a folder.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tools/release_archive.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A small deterministic generator (splitmix64), seeded from a text.
class Random {
public:
    explicit Random(std::string_view seed) {
        state_ = 1469598103934665603ull;
        for (unsigned char c : seed) state_ = (state_ ^ c) * 1099511628211ull;
    }
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // 0 <= result < n
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t state_;
};

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

// ---- Images -----------------------------------------------------------------

struct Image {
    int width, height;
    Bytes rgba;  // 4 bytes a pixel
    Image(int w, int h) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4, 0) {}
    void set(int x, int y, uint32_t rgb, uint8_t alpha = 255) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = static_cast<uint8_t>(rgb >> 16);
        p[1] = static_cast<uint8_t>(rgb >> 8);
        p[2] = static_cast<uint8_t>(rgb);
        p[3] = alpha;
    }
    void fill(int x0, int y0, int w, int h, uint32_t rgb) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) set(x, y, rgb);
    }
    void frame(int x0, int y0, int w, int h, uint32_t rgb) {
        fill(x0, y0, w, 1, rgb);
        fill(x0, y0 + h - 1, w, 1, rgb);
        fill(x0, y0, 1, h, rgb);
        fill(x0 + w - 1, y0, 1, h, rgb);
    }
};

// Text-like marks: glyph cells of 7 by 11 pixels in shades of the colour.
int scribble(Image& img, Random& rnd, int x, int y, int maxWidth, uint32_t rgb, uint32_t background) {
    int end = x + maxWidth;
    while (x + 7 <= end) {
        int word = 2 + static_cast<int>(rnd.below(9));
        for (int g = 0; g < word && x + 7 <= end; ++g, x += 7) {
            for (int gy = 1; gy < 10; ++gy) {
                for (int gx = 0; gx < 6; ++gx) {
                    uint32_t r = rnd.below(100);
                    if (r < 34) {
                        img.set(x + gx, y + gy, rgb);
                    } else if (r < 42) {
                        // a blend of ink and paper, as smoothed type gives
                        uint32_t mix = 0;
                        for (int s = 0; s < 24; s += 8) {
                            uint32_t a = (rgb >> s) & 0xff, b = (background >> s) & 0xff;
                            mix |= ((a + b) / 2) << s;
                        }
                        img.set(x + gx, y + gy, mix);
                    }
                }
            }
        }
        x += 7;  // space
    }
    return x;
}

Bytes pngChunk(std::string_view type, const Bytes& data) {
    Bytes out(12 + data.size());
    auto be32 = [&out](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    be32(0, static_cast<uint32_t>(data.size()));
    std::memcpy(&out[4], type.data(), 4);
    if (!data.empty()) std::memcpy(&out[8], data.data(), data.size());
    uLong crc = crc32(0, &out[4], static_cast<uInt>(4 + data.size()));
    be32(8 + data.size(), static_cast<uint32_t>(crc));
    return out;
}

Bytes encodePng(const Image& img, bool alpha) {
    const int channels = alpha ? 4 : 3;
    Bytes raw;
    raw.reserve(static_cast<size_t>(img.height) * (img.width * channels + 1));
    for (int y = 0; y < img.height; ++y) {
        raw.push_back(1);  // "sub" filter: each byte minus the one to its left
        const uint8_t* row = &img.rgba[static_cast<size_t>(y) * img.width * 4];
        for (int x = 0; x < img.width; ++x) {
            for (int c = 0; c < channels; ++c) {
                uint8_t left = x > 0 ? row[(x - 1) * 4 + c] : 0;
                raw.push_back(static_cast<uint8_t>(row[x * 4 + c] - left));
            }
        }
    }
    uLongf packedLen = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packedLen);
    if (compress2(packed.data(), &packedLen, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        std::fprintf(stderr, "make_sample_release: compress2 failed\n");
        std::exit(1);
    }
    packed.resize(packedLen);

    Bytes header(13, 0);
    header[0] = static_cast<uint8_t>(img.width >> 24), header[1] = static_cast<uint8_t>(img.width >> 16);
    header[2] = static_cast<uint8_t>(img.width >> 8), header[3] = static_cast<uint8_t>(img.width);
    header[4] = static_cast<uint8_t>(img.height >> 24), header[5] = static_cast<uint8_t>(img.height >> 16);
    header[6] = static_cast<uint8_t>(img.height >> 8), header[7] = static_cast<uint8_t>(img.height);
    header[8] = 8;                 // bit depth
    header[9] = alpha ? 6 : 2;     // RGBA or RGB
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const Bytes& chunk : {pngChunk("IHDR", header), pngChunk("IDAT", packed), pngChunk("IEND", {})}) {
        png.insert(png.end(), chunk.begin(), chunk.end());
    }
    return png;
}

// A help screenshot of the application's window: title bar, menu, cards with
// figures, a table and a bar chart, all with text-like marks.
Bytes screenshot(int number, std::string_view title) {
    Random rnd(std::string("screenshot:") + std::string(title));
    Image img(1280, 800);
    constexpr uint32_t paper = 0xF3F5F8, white = 0xFFFFFF, ink = 0x27313D, accent = 0x1F4E79;
    img.fill(0, 0, 1280, 800, paper);
    img.fill(0, 0, 1280, 44, accent);
    scribble(img, rnd, 16, 16, 180, white, accent);
    img.fill(0, 44, 232, 756, 0xE6EAF0);
    for (int row = 0; row < 12; ++row) {
        int y = 64 + row * 36;
        uint32_t bg = 0xE6EAF0;
        if (row == (number - 1) % 12) {
            bg = 0xCFDCEB;
            img.fill(0, y - 8, 232, 32, bg);
        }
        scribble(img, rnd, 20, y, 120 + static_cast<int>(rnd.below(60)), ink, bg);
    }
    // Cards with figures.
    for (int c = 0; c < 3; ++c) {
        int x = 256 + c * 336;
        img.fill(x, 68, 312, 112, white);
        img.frame(x, 68, 312, 112, 0xD0D7E0);
        scribble(img, rnd, x + 16, 84, 140, 0x5B6776, white);
        scribble(img, rnd, x + 16, 120, 90, c == 1 ? 0xB03A2E : 0x1E7B4D, white);
    }
    // Table.
    img.fill(256, 204, 640, 572, white);
    img.frame(256, 204, 640, 572, 0xD0D7E0);
    for (int row = 0; row < 17; ++row) {
        int y = 212 + row * 33;
        uint32_t bg = row == 0 ? 0xE9EEF5 : (row % 2 ? white : 0xF7F9FC);
        img.fill(257, y, 638, 33, bg);
        scribble(img, rnd, 272, y + 11, 80, ink, bg);
        scribble(img, rnd, 380, y + 11, 300, ink, bg);
        scribble(img, rnd, 800, y + 11, 70, row % 3 ? ink : 0xB03A2E, bg);
    }
    // Bar chart.
    // Its backdrop: a faint photographic texture, as the chart's theme has.
    for (int y = 205; y < 545; ++y) {
        for (int x = 921; x < 1255; ++x) {
            uint32_t v = 0xF3 + rnd.below(3);
            img.set(x, y, v << 16 | v << 8 | (v + 3 > 0xff ? 0xff : v + 3));
        }
    }
    img.frame(920, 204, 336, 572, 0xD0D7E0);
    scribble(img, rnd, 936, 220, 180, ink, 0xF6F6F9);
    for (int bar = 0; bar < 12; ++bar) {
        int h = 60 + static_cast<int>(rnd.below(380));
        int x = 940 + bar * 26;
        for (int y = 0; y < h; ++y) {
            // a soft gradient, as the chart draws it
            uint32_t shade = static_cast<uint32_t>(0x40 + (y * 0x80) / h);
            img.fill(x, 750 - y, 18, 1, (shade / 3) << 16 | (shade * 2 / 3) << 8 | shade);
        }
    }
    return encodePng(img, false);
}

// ---- Icon -------------------------------------------------------------------

Image logo(int size) {
    Image img(size, size);
    const double r = size * 0.18;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // a rounded square
            double dx = std::max({r - x, 0.0, x - (size - 1 - r)});
            double dy = std::max({r - y, 0.0, y - (size - 1 - r)});
            if (dx * dx + dy * dy <= r * r) img.set(x, y, 0x1F4E79);
        }
    }
    // a white "K"
    const int t = std::max(1, size / 9);
    const int left = size * 3 / 10, top = size / 5, bottom = size * 4 / 5, mid = size / 2;
    img.fill(left, top, t, bottom - top, 0xFFFFFF);
    for (int i = 0; i <= mid - top; ++i) {
        int x = left + t + i * (size * 4 / 10) / (mid - top);
        img.fill(x, mid - i, t, t, 0xFFFFFF);
        img.fill(x, mid + i - t / 2, t, t, 0xFFFFFF);
    }
    return img;
}

Bytes icon() {
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    std::vector<Bytes> images;
    for (int size : sizes) {
        Image img = logo(size);
        if (size == 256) {
            images.push_back(encodePng(img, true));
            continue;
        }
        // BITMAPINFOHEADER, bottom-up BGRA pixels, then the AND mask.
        Bytes bmp(40, 0);
        put32(bmp, 0, 40);
        put32(bmp, 4, size);
        put32(bmp, 8, size * 2);
        put16(bmp, 12, 1);
        put16(bmp, 14, 32);
        for (int y = size - 1; y >= 0; --y) {
            for (int x = 0; x < size; ++x) {
                const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * size + x) * 4];
                bmp.insert(bmp.end(), {p[2], p[1], p[0], p[3]});
            }
        }
        const size_t maskRow = ((size + 31) / 32) * 4;
        bmp.insert(bmp.end(), maskRow * size, 0);
        images.push_back(std::move(bmp));
    }
    Bytes ico(6 + 16 * images.size(), 0);
    put16(ico, 2, 1);
    put16(ico, 4, static_cast<uint32_t>(images.size()));
    size_t offset = ico.size();
    for (size_t i = 0; i < images.size(); ++i) {
        size_t at = 6 + 16 * i;
        ico[at] = static_cast<uint8_t>(sizes[i] == 256 ? 0 : sizes[i]);
        ico[at + 1] = ico[at];
        put16(ico, at + 4, 1);
        put16(ico, at + 6, 32);
        put32(ico, at + 8, static_cast<uint32_t>(images[i].size()));
        put32(ico, at + 12, static_cast<uint32_t>(offset));
        offset += images[i].size();
    }
    for (const Bytes& image : images) ico.insert(ico.end(), image.begin(), image.end());
    return ico;
}

// ---- Program files ----------------------------------------------------------

// A Windows image of the given size: MS-DOS header and stub, PE signature and
// file header, then sections of machine code, string tables, tables of
// numbers and alignment padding, in the proportions such files have.
Bytes programImage(std::string_view name, size_t size, bool library) {
    Random rnd(name);
    Bytes b(size, 0);
    b[0] = 'M', b[1] = 'Z';
    put16(b, 2, 0x90);
    put16(b, 4, 3);
    put16(b, 8, 4);
    put16(b, 0x10, 0xffff);
    put16(b, 0x12, 0xb8);
    put16(b, 0x18, 0x40);
    put32(b, 0x3c, 0x80);
    const char stub[] = "This program cannot be run in DOS mode.\r\r\n$";
    std::memcpy(&b[0x4e], stub, sizeof stub - 1);
    std::memcpy(&b[0x80], "PE\0\0", 4);
    // The file header: x64, one section, a PE32+ optional header of 240 bytes.
    put16(b, 0x84, 0x8664);
    put16(b, 0x96, library ? 0x2022 : 0x0022);
    // The optional header, whole enough for a signing tool to sign the file:
    // alignments, sizes, subsystem and the 16 data directories (all empty);
    // a file too small for a section keeps the bare file header.
    if (size >= 0x400) {
        put16(b, 0x86, 1);
        put16(b, 0x94, 0xf0);
        constexpr size_t opt = 0x98, headers = 0x200, fileAlign = 0x200, sectionAlign = 0x1000;
        const size_t raw = (size - headers) / fileAlign * fileAlign;
        const size_t image = sectionAlign + (raw + sectionAlign - 1) / sectionAlign * sectionAlign;
        put16(b, opt, 0x20b);
        put32(b, opt + 4, static_cast<uint32_t>(raw));       // SizeOfCode
        put32(b, opt + 16, sectionAlign);                     // AddressOfEntryPoint
        put32(b, opt + 20, sectionAlign);                     // BaseOfCode
        put32(b, opt + 24, library ? 0x80000000u : 0x40000000u);
        put32(b, opt + 28, 1);                                // ImageBase 0x1'8000'0000 or 0x1'4000'0000
        put32(b, opt + 32, sectionAlign);
        put32(b, opt + 36, fileAlign);
        put16(b, opt + 40, 6);                                // operating system 6.0
        put16(b, opt + 48, 6);                                // subsystem 6.0
        put32(b, opt + 56, static_cast<uint32_t>(image));     // SizeOfImage
        put32(b, opt + 60, headers);                          // SizeOfHeaders
        put16(b, opt + 68, 2);                                // Windows GUI
        put16(b, opt + 70, 0x8160);                           // ASLR, DEP, high entropy, terminal server aware
        put32(b, opt + 72, 0x100000);                         // stack and heap reserve and commit
        put32(b, opt + 80, 0x1000);
        put32(b, opt + 88, 0x100000);
        put32(b, opt + 96, 0x1000);
        put32(b, opt + 108, 16);                              // NumberOfRvaAndSizes
        // The one section, ".text", from the end of the headers to the file's end.
        constexpr size_t section = opt + 0xf0;
        std::memcpy(&b[section], ".text", 5);
        put32(b, section + 8, static_cast<uint32_t>(raw));    // VirtualSize
        put32(b, section + 12, sectionAlign);                 // VirtualAddress
        put32(b, section + 16, static_cast<uint32_t>(raw));   // SizeOfRawData
        put32(b, section + 20, headers);                      // PointerToRawData
        put32(b, section + 36, 0x60000020);                   // code, executable, readable
    }

    static constexpr std::string_view words[] = {
        "Transaction", "Account", "Budget", "Category", "Import", "Export", "Scenario", "Energy",
        "Contract", "Tariff", "Allowance", "Guidance", "Rule", "Period", "Amount", "Balance",
        "Provider", "Repository", "Service", "Validator", "Parser", "Report", "Forecast", "Settings",
        "Security", "Key", "Vault", "Update", "Feed", "Market", "Sample", "Plan", "Household",
    };
    static constexpr uint8_t opcodes[] = {0x48, 0x89, 0x8b, 0x4c, 0xe8, 0x0f, 0x85, 0x84, 0x74, 0x75,
                                          0xc3, 0x83, 0xc4, 0xec, 0x24, 0x44, 0x8d, 0x05, 0x15, 0x45,
                                          0x33, 0xc0, 0xff, 0x90, 0x41, 0x49, 0x5c, 0x5d, 0x50, 0x38};
    size_t pos = 0x200;
    while (pos < size) {
        size_t block = std::min<size_t>(size - pos, 512 * (1 + rnd.below(8)));
        uint32_t kind = rnd.below(100);
        for (size_t i = 0; i < block;) {
            if (kind < 52) {  // machine code
                b[pos + i++] = rnd.below(100) < 72 ? opcodes[rnd.below(sizeof opcodes)]
                                                   : static_cast<uint8_t>(rnd.next());
            } else if (kind < 74) {  // names, partly in UTF-16
                std::string id = "KorvaLendo." + std::string(words[rnd.below(std::size(words))]) + "." +
                                 std::string(words[rnd.below(std::size(words))]) +
                                 std::string(words[rnd.below(std::size(words))]);
                bool wide = rnd.below(2) == 0;
                for (char c : id) {
                    if (i < block) b[pos + i++] = static_cast<uint8_t>(c);
                    if (wide && i < block) b[pos + i++] = 0;
                }
                if (i < block) b[pos + i++] = 0;
            } else if (kind < 88) {  // tables of numbers
                uint32_t v = static_cast<uint32_t>(0x140000000 + rnd.below(0x200000));
                for (int k = 0; k < 4 && i < block; ++k) b[pos + i++] = static_cast<uint8_t>(v >> (8 * k));
            } else {  // padding
                ++i;
            }
        }
        pos += block;
    }
    return b;
}

// ---- Sample files -----------------------------------------------------------

std::string sampleDataSet() {
    Random rnd("voorbeelddata");
    static constexpr std::string_view payees[] = {
        "Supermarkt", "Bakker", "Energieleverancier", "Waterbedrijf", "Zorgverzekeraar", "Verhuurder",
        "Gemeente (belastingen)", "Telefoonprovider", "Apotheek", "Tankstation", "Openbaar vervoer",
        "Sportschool", "Boekhandel", "Kinderopvang", "Werkgever", "Belastingdienst (toeslag)",
    };
    static constexpr std::string_view categories[] = {
        "Boodschappen", "Wonen", "Energie", "Zorg", "Vervoer", "Vrije tijd", "Kinderen", "Inkomen", "Toeslagen",
    };
    std::string out = "{\n  \"naam\": \"Voorbeeldhuishouden\",\n  \"valuta\": \"EUR\",\n  \"rekeningen\": [\n"
                      "    {\"id\": 1, \"naam\": \"Betaalrekening\", \"iban\": \"NL00VOOR0000000001\"},\n"
                      "    {\"id\": 2, \"naam\": \"Spaarrekening\", \"iban\": \"NL00VOOR0000000002\"}\n  ],\n"
                      "  \"transacties\": [\n";
    for (int i = 0; i < 2400; ++i) {
        int month = 1 + i / 200, day = 1 + static_cast<int>(rnd.below(28));
        uint32_t payee = rnd.below(std::size(payees));
        bool income = payee == 14 || payee == 15;
        long cents = income ? 80000 + rnd.below(250000) : 150 + rnd.below(18000);
        char line[320];
        std::snprintf(line, sizeof line,
                      "    {\"id\": %d, \"rekening\": %d, \"datum\": \"2024-%02d-%02d\", \"bedrag\": %s%ld.%02ld, "
                      "\"tegenpartij\": \"%s\", \"categorie\": \"%s\", \"omschrijving\": \"Kenmerk %08u\"}%s\n",
                      i + 1, rnd.below(10) == 0 ? 2 : 1, month, day, income ? "" : "-", cents / 100, cents % 100,
                      std::string(payees[payee]).c_str(),
                      std::string(categories[income ? (payee == 14 ? 7 : 8) : rnd.below(7)]).c_str(),
                      static_cast<unsigned>(rnd.next() % 100000000), i + 1 < 2400 ? "," : "");
        out += line;
    }
    out += "  ]\n}\n";
    return out;
}

std::string samplePlan() {
    Random rnd("voorbeeldplan");
    std::string out = "{\n  \"naam\": \"Voorbeeldplan 2025\",\n  \"maanden\": [\n";
    static constexpr std::string_view posts[] = {"Wonen", "Energie", "Boodschappen", "Zorg", "Vervoer",
                                                 "Vrije tijd", "Kinderen", "Sparen", "Onvoorzien"};
    for (int month = 1; month <= 12; ++month) {
        out += "    {\"maand\": \"2025-" + std::string(month < 10 ? "0" : "") + std::to_string(month) +
               "\", \"posten\": [\n";
        for (size_t p = 0; p < std::size(posts); ++p) {
            char line[200];
            long cents = 2000 + rnd.below(120000);
            std::snprintf(line, sizeof line,
                          "      {\"post\": \"%s\", \"budget\": %ld.%02ld, \"toelichting\": \"Scenario %c, "
                          "aangepast aan prijspeil %u\"}%s\n",
                          std::string(posts[p]).c_str(), cents / 100, cents % 100, 'A' + static_cast<char>(p % 3),
                          2024 + rnd.below(2), p + 1 < std::size(posts) ? "," : "");
            out += line;
        }
        out += std::string("    ]}") + (month < 12 ? "," : "") + "\n";
    }
    out += "  ]\n}\n";
    return out;
}

// ---- A larger release for the benchmark ---------------------------------------

// Size: log-uniform between lo and hi.
size_t drawSize(Random& rnd, size_t lo, size_t hi) {
    double u = static_cast<double>(rnd.next() >> 11) / static_cast<double>(uint64_t{1} << 53);
    return static_cast<size_t>(std::exp(std::log(double(lo)) + u * (std::log(double(hi)) - std::log(double(lo)))));
}

// JSON records of household data, cut to the given size.
Bytes dataSet(std::string_view seed, size_t size) {
    Random rnd(seed);
    static constexpr std::string_view fields[] = {"Boodschappen", "Wonen", "Energie", "Zorg", "Vervoer",
                                                  "Vrije tijd", "Kinderen", "Inkomen", "Toeslagen"};
    std::string out = "{\n  \"records\": [\n";
    for (unsigned i = 1; out.size() < size; ++i) {
        char line[256];
        long cents = 150 + rnd.below(250000);
        std::snprintf(line, sizeof line,
                      "    {\"id\": %u, \"datum\": \"20%02u-%02u-%02u\", \"bedrag\": %ld.%02ld, "
                      "\"categorie\": \"%s\", \"kenmerk\": \"%08u\"},\n",
                      i, 15 + rnd.below(11), 1 + rnd.below(12), 1 + rnd.below(28), cents / 100, cents % 100,
                      std::string(fields[rnd.below(std::size(fields))]).c_str(),
                      static_cast<unsigned>(rnd.next() % 100000000));
        out += line;
    }
    out.resize(size);
    return Bytes(out.begin(), out.end());
}

// Incompressible bytes, as compressed media are.
Bytes media(std::string_view seed, size_t size) {
    Random rnd(seed);
    Bytes b(size);
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = rnd.next();
        std::memcpy(&b[i], &v, std::min<size_t>(8, size - i));
    }
    return b;
}

struct BulkFile {
    std::string path;  // below "payload/"
    enum Kind { library, video, data, satellite } kind;
    size_t size;
};

// The files that bring the payload from `have` to `want` bytes, sorted by path.
std::vector<BulkFile> bulkPlan(uint64_t have, uint64_t want) {
    struct Share {
        BulkFile::Kind kind;
        unsigned percent;
        size_t lo, hi;
    };
    static constexpr Share shares[] = {
        {BulkFile::library, 35, 32 << 10, 6 << 20},
        {BulkFile::video, 40, 2 << 20, 48 << 20},
        {BulkFile::data, 20, 64 << 10, 12 << 20},
        {BulkFile::satellite, 5, 4 << 10, 64 << 10},
    };
    static constexpr const char* cultures[] = {"nl-NL", "en-GB", "de-DE", "fr-FR"};
    Random rnd("bulk");
    std::vector<BulkFile> plan;
    const uint64_t extra = want - have;
    uint64_t given = 0;
    for (size_t k = 0; k < std::size(shares); ++k) {
        const Share& s = shares[k];
        uint64_t budget = k + 1 == std::size(shares) ? extra - given : extra * s.percent / 100;
        given += budget;
        for (unsigned n = 1; budget > 0; ++n) {
            size_t size = std::min<uint64_t>(budget, drawSize(rnd, s.lo, s.hi));
            if (budget - size < s.lo) size = budget;
            budget -= size;
            char path[128];
            switch (s.kind) {
                case BulkFile::library:
                    std::snprintf(path, sizeof path, "Resources/Runtime/KorvaLendo.Module%03u.dll", n);
                    break;
                case BulkFile::video:
                    std::snprintf(path, sizeof path, "Resources/Help/Video/%02u-uitleg.mp4", n);
                    break;
                case BulkFile::data:
                    std::snprintf(path, sizeof path, "Resources/Data/Gegevens%03u.json", n);
                    break;
                case BulkFile::satellite:
                    std::snprintf(path, sizeof path, "Resources/Lang/%s/KorvaLendo.Module%03u.resources.dll",
                                  cultures[n % std::size(cultures)], n);
                    break;
            }
            plan.push_back({path, s.kind, size});
        }
    }
    std::sort(plan.begin(), plan.end(), [](const BulkFile& a, const BulkFile& b) { return a.path < b.path; });
    return plan;
}

Bytes bulkContent(const BulkFile& f) {
    switch (f.kind) {
        case BulkFile::library:
        case BulkFile::satellite: return programImage(f.path, f.size, true);
        case BulkFile::video: return media(f.path, f.size);
        case BulkFile::data: return dataSet(f.path, f.size);
    }
    return {};
}

// ---- Many small files for the benchmark --------------------------------------

struct SmallFile {
    std::string path;  // below "payload/"
    enum Kind { page, translation, icon } kind;
    size_t size;
};

// `count` small files, sorted by path: help pages, translations and icons in
// turn, in folders of about 50 files of a kind, spread over four languages.
std::vector<SmallFile> smallFilePlan(unsigned count) {
    static constexpr const char* cultures[] = {"nl-NL", "en-GB", "de-DE", "fr-FR"};
    Random rnd("small");
    std::vector<SmallFile> plan;
    plan.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned folder = i / 150;
        const char* culture = cultures[folder % std::size(cultures)];
        const size_t size = drawSize(rnd, 512, 8 << 10);
        char path[160];
        switch (i % 3) {
            case 0:
                std::snprintf(path, sizeof path, "Resources/Help/%s/Hoofdstuk%03u/pagina-%05u.html", culture,
                              folder, i);
                plan.push_back({path, SmallFile::page, size});
                break;
            case 1:
                std::snprintf(path, sizeof path, "Resources/Lang/%s/Deel%03u/KorvaLendo.Tekst%05u.resources.dll",
                              culture, folder, i);
                plan.push_back({path, SmallFile::translation, size});
                break;
            default:
                std::snprintf(path, sizeof path, "Resources/Icons/Set%03u/pictogram-%05u.png", folder, i);
                plan.push_back({path, SmallFile::icon, size});
                break;
        }
    }
    std::sort(plan.begin(), plan.end(), [](const SmallFile& a, const SmallFile& b) { return a.path < b.path; });
    return plan;
}

// A help page: HTML paragraphs of Dutch words, cut to the given size.
Bytes helpPage(std::string_view seed, size_t size) {
    Random rnd(seed);
    static constexpr std::string_view words[] = {
        "rekening", "budget", "categorie", "uitgaven", "inkomsten", "energie", "contract", "toeslag",
        "overzicht", "maand", "jaar", "sparen", "plan", "scenario", "importeren", "bank", "bedrag",
        "kies", "klik", "op", "de", "het", "een", "en", "voor", "met", "in", "van", "uw", "je",
    };
    std::string out = "<!DOCTYPE html>\n<html lang=\"nl\"><head><meta charset=\"utf-8\"><title>KorvaLendo "
                      "help</title></head>\n<body>\n";
    while (out.size() < size) {
        out += "<p>";
        for (unsigned n = 8 + rnd.below(40); n > 0; --n) {
            out += words[rnd.below(std::size(words))];
            out += n > 1 ? " " : ".";
        }
        out += "</p>\n";
    }
    out.resize(size);
    return Bytes(out.begin(), out.end());
}

Bytes smallContent(const SmallFile& f) {
    switch (f.kind) {
        case SmallFile::page: return helpPage(f.path, f.size);
        case SmallFile::translation: return programImage(f.path, f.size, true);
        case SmallFile::icon: return media(f.path, f.size);
    }
    return {};
}

// ---- The archive ------------------------------------------------------------

bool readWholeFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

int usage() {
    std::fprintf(stderr,
                 "usage: make_sample_release --app KorvaLendo.exe --version X.Y.Z --out release.zip "
                 "[--size-mib N] [--files N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string app, version, out;
    uint64_t sizeMib = 0;
    unsigned long smallFiles = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--app") app = argv[i + 1];
        else if (flag == "--version") version = argv[i + 1];
        else if (flag == "--out") out = argv[i + 1];
        else if (flag == "--size-mib") sizeMib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--files") smallFiles = std::strtoul(argv[i + 1], nullptr, 10);
        else return usage();
    }
    if (app.empty() || version.empty() || out.empty() || argc % 2 == 0) {
        return usage();
    }
    Bytes exe;
    if (!readWholeFile(app, exe) || exe.size() < 2 || exe[0] != 'M' || exe[1] != 'Z') {
        std::fprintf(stderr, "make_sample_release: %s is no Windows program\n", app.c_str());
        return 1;
    }

    struct File {
        std::string path;  // below "payload/"
        Bytes content;
    };
    std::vector<File> files;
    auto add = [&files](std::string path, Bytes content) { files.push_back({std::move(path), std::move(content)}); };
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };

    // The 16 required files; Guidance stands where the table has Import.
    add("KorvaLendo.exe", exe);
    struct Program {
        const char* name;
        size_t size;
    };
    static constexpr Program programs[] = {
        {"KorvaLendo.Core.dll", 3378176},           {"KorvaLendo.Security.dll", 412160},
        {"KorvaLendo.Guidance.dll", 301568},        {"KorvaLendo.Categories.dll", 185856},
        {"KorvaLendo.Import.dll", 738304},          {"KorvaLendo.SampleData.dll", 236544},
        {"KorvaLendo.Scenarios.dll", 334336},       {"KorvaLendo.Energy.dll", 289280},
        {"KorvaLendo.EnergyContracts.dll", 167424}, {"KorvaLendo.EnergyMarketFeed.dll", 148992},
        {"KorvaLendo.Allowances.dll", 219136},      {"KorvaLendo.UpdateAgent.exe", 118272},
        {"KorvaLendo.UpdateHost.exe", 86528},
    };
    for (const Program& p : programs) {
        std::string_view name = p.name;
        add(p.name, programImage(name, p.size, name.ends_with(".dll")));
    }
    add("KorvaLendo.ico", icon());
    add("VERSION.txt", text(version + "\n"));

    add("Resources/Voorbeelddata.json", text(sampleDataSet()));
    add("Resources/Voorbeeldplan.json", text(samplePlan()));
    static constexpr const char* screens[] = {
        "startscherm", "overzicht", "rekeningen", "transacties", "categorieen", "budget", "importeren",
        "scenarios", "energie", "energiecontracten", "toeslagen", "rapporten", "beveiliging", "instellingen",
    };
    for (int i = 0; i < 14; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "Resources/Help/Screenshots/%02d-%s.png", i + 1, screens[i]);
        add(name, screenshot(i + 1, screens[i]));
    }

    korva::ReleaseArchiveWriter release;
    korva::ZipEntryOptions options;
    options.method = 8;
    options.dataDescriptor = true;
    uint64_t total = 0;
    auto put = [&](const std::string& path, const Bytes& content, const korva::ZipEntryOptions& how) {
        release.add(path, content, how);
        total += content.size();
    };
    for (const File& f : files) {
        put(f.path, f.content, options);
    }
    // Level 6, as release builds commonly pack; one file in memory at a time.
    korva::ZipEntryOptions bulk = options;
    bulk.level = 6;
    for (const SmallFile& f : smallFilePlan(static_cast<unsigned>(smallFiles))) {
        put(f.path, smallContent(f), bulk);
    }
    if (sizeMib > 0) {
        const uint64_t want = sizeMib << 20;
        if (want < total) {
            std::fprintf(stderr, "make_sample_release: the sample alone has more than %llu MiB\n",
                         static_cast<unsigned long long>(sizeMib));
            return 1;
        }
        for (const BulkFile& f : bulkPlan(total, want)) {
            put(f.path, bulkContent(f), bulk);
        }
    }
    if (!korva::writeFileInPlace(out, release.finish(options), "make_sample_release")) {
        return 1;
    }
    return 0;
}
