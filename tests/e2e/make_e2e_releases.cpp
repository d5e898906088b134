// Makes the release archives of the end-to-end tests from the sample release,
// each for an installer of its own that the test build links:
//
//     make_e2e_releases sample-release.zip out-folder
//
//   next.zip       the next release: every file of the sample release changed
//                  (programs, libraries and pictures with bytes appended behind
//                  their end, which leaves them usable; VERSION.txt "0.19.3"),
//                  and one help screenshot more;
//   unsafe.zip     the sample release with an entry "payload/../x" behind its
//                  first file: the installer must refuse it;
//   ownname.zip    the sample release with an entry
//                  "payload/KorvaLendo.exe.install-new" behind its last file,
//                  the name the installer gives its incoming copy of
//                  KorvaLendo.exe: the installer must refuse it before it
//                  writes anything;
//   noversion.zip  the sample release without "payload/VERSION.txt";
//   noprogram.zip  the sample release whose KorvaLendo.exe is no program, so
//                  that the start of the installed application fails;
//   large.zip      the next release with 400 data files of 64 KiB more
//                  (Resources/Gegevens), for an update whose placement
//                  lasts long enough to be killed in the middle;
//   many.zip       the sample release with 2,500 small files more (help pages
//                  of 512 bytes to 8 KiB, 50 to a folder), whose unpacking
//                  and placement each last seconds.
//
// Entries are deflated with a trailing data descriptor, like the sample's, and
// each archive ends with its own PAYLOAD_SHA256.txt. The same inputs always
// give the same bytes.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "payload/zip_reader.h"
#include "tools/sha256.h"
#include "tools/zip_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct File {
    std::string name;  // as in the archive, "payload/..."
    Bytes content;
};

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool readWholeFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// The release entries of the sample, without its listing.
bool readRelease(const Bytes& archiveBytes, std::vector<File>& files) {
    korva::zip::Archive archive;
    if (archive.open(archiveBytes) != korva::zip::Fault::none) return false;
    for (const auto& entry : archive.entries()) {
        if (!entry.name.starts_with("payload/")) continue;
        korva::zip::EntryReader reader;
        if (reader.open(archive, entry) != korva::zip::Fault::none) return false;
        File file{std::string(entry.name), {}};
        uint8_t buffer[65536];
        for (;;) {
            size_t got = 0;
            if (reader.read(buffer, got) != korva::zip::Fault::none) return false;
            if (got == 0) break;
            file.content.insert(file.content.end(), buffer, buffer + got);
        }
        files.push_back(std::move(file));
    }
    return !files.empty();
}

bool write(const std::string& path, const std::vector<File>& files) {
    korva::ZipWriter zip;
    korva::ZipEntryOptions options;
    options.method = 8;
    options.dataDescriptor = true;
    std::string listing;
    for (const File& f : files) {
        zip.add(f.name, f.content, options);
        listing += f.name + " " + std::to_string(f.content.size()) + " " + korva::sha256Hex(f.content) + "\n";
    }
    zip.add("PAYLOAD_SHA256.txt", listing, options);
    Bytes archive = zip.finish();
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_e2e_releases sample-release.zip out-folder\n");
        return 2;
    }
    Bytes sampleBytes;
    std::vector<File> sample;
    if (!readWholeFile(argv[1], sampleBytes) || !readRelease(sampleBytes, sample)) {
        std::fprintf(stderr, "make_e2e_releases: cannot read the release entries of %s\n", argv[1]);
        return 1;
    }
    std::string out = argv[2];

    std::vector<File> next = sample;
    for (File& f : next) {
        if (f.name == "payload/VERSION.txt") {
            f.content = bytes("0.19.3\n");
        } else {
            Bytes trailer = bytes("\nKorvaLendo 0.19.3\n");
            f.content.insert(f.content.end(), trailer.begin(), trailer.end());
        }
    }
    next.push_back({"payload/Resources/Help/Screenshots/15-nieuw-in-0.19.3.png",
                    bytes("\x89PNG\r\n\x1a\n(nieuw in 0.19.3)\n")});

    std::vector<File> unsafe = sample;
    unsafe.insert(unsafe.begin() + 1, File{"payload/../x", bytes("buiten de installatiemap\n")});

    std::vector<File> ownName = sample;
    ownName.push_back({"payload/KorvaLendo.exe.install-new", bytes("geen programma\n")});

    std::vector<File> noVersion;
    for (const File& f : sample) {
        if (f.name != "payload/VERSION.txt") noVersion.push_back(f);
    }

    std::vector<File> noProgram = sample;
    for (File& f : noProgram) {
        if (f.name == "payload/KorvaLendo.exe") f.content = bytes("Dit is geen Windows-programma.\n");
    }

    std::vector<File> large = next;
    for (int i = 0; i < 400; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "payload/Resources/Gegevens/blok-%03d.dat", i);
        Bytes content;
        for (int line = 0; content.size() < 64 * 1024; ++line) {
            char text[80];
            int n = std::snprintf(text, sizeof text, "KorvaLendo 0.19.3 gegevensblok %03d regel %05d\n", i, line);
            content.insert(content.end(), text, text + n);
        }
        content.resize(64 * 1024);
        large.push_back({name, std::move(content)});
    }

    std::vector<File> many = sample;
    for (int i = 0; i < 2500; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "payload/Hulp/deel-%02d/pagina-%04d.html", i / 50, i);
        const size_t size = 512 + static_cast<size_t>(i * 7919 % (8 * 1024 - 512));
        Bytes content;
        for (int line = 0; content.size() < size; ++line) {
            char text[96];
            int n = std::snprintf(text, sizeof text, "<p>KorvaLendo hulp, pagina %04d, alinea %04d.</p>\n", i, line);
            content.insert(content.end(), text, text + n);
        }
        content.resize(size);
        many.push_back({name, std::move(content)});
    }

    bool ok = write(out + "/next.zip", next) && write(out + "/unsafe.zip", unsafe) &&
              write(out + "/ownname.zip", ownName) &&
              write(out + "/noversion.zip", noVersion) && write(out + "/noprogram.zip", noProgram) &&
              write(out + "/large.zip", large) && write(out + "/many.zip", many);
    if (!ok) {
        std::fprintf(stderr, "make_e2e_releases: cannot write into %s\n", out.c_str());
        return 1;
    }
    return 0;
}
