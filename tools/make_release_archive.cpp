// Makes the release archive of a release folder:
//
//     make_release_archive DIR release.zip
//
// DIR holds the program files at its root, as they stand in the install
// folder. Every file below it becomes an entry under "payload/": first the
// required files in the order of their table, then all others in the byte
// order of their UTF-8 paths, whatever order the file system lists them in.
// Each entry is deflated, has its name flagged as UTF-8 (general purpose bit
// 11), MS-DOS date and time zero and no extra field; folders get no entries of
// their own. Last comes "PAYLOAD_SHA256.txt" at the root: one line for each
// release file, "payload/<path> <size> <SHA-256>", as the sample release has
// it. The same files give the same bytes, whatever their times, owners or
// modes.
//
// A symbolic link or any other file that is no plain file is refused, naming
// it as it stands in DIR, and so is a name holding "\" (which Windows refuses
// in a name, and the installer would take for a folder), an installer that a
// release made (KorvaLendo-Setup-*.exe and its digest file, which would carry
// one release inside the next) and a release whose sizes the installer would
// refuse; nothing is read then. The archive is written under a temporary name and renamed into
// place: a failed run leaves no archive.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "payload/release_rules.h"
#include "tools/release_archive.h"

namespace {

namespace fs = std::filesystem;

struct ReleaseFile {
    std::string rel;  // below the folder, with "/" between the elements
    fs::path path;
    uint64_t size = 0;
};

// Required files first, in the table's order; the rest by their bytes.
bool releaseOrder(const ReleaseFile& a, const ReleaseFile& b) {
    auto rank = [](const std::string& rel) {
        auto at = std::find(korva::requiredReleaseFiles.begin(), korva::requiredReleaseFiles.end(), rel);
        return static_cast<size_t>(at - korva::requiredReleaseFiles.begin());
    };
    const size_t ra = rank(a.rel), rb = rank(b.rel);
    if (ra != rb) return ra < rb;
    return a.rel < b.rel;
}

// A file that a release puts beside the installer it makes: the installer,
// signed or not, or its digest file.
bool isReleaseOutput(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.starts_with("KorvaLendo-Setup-") && (name.ends_with(".exe") || name.ends_with(".exe.sha256"));
}

bool readWholeFile(const fs::path& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_release_archive DIR release.zip\n");
        return 2;
    }
    const fs::path root = argv[1];
    const std::string out = argv[2];
    const std::string label = "release folder " + root.string();
    std::vector<std::string> problems;
    auto problem = [&](const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), text.c_str());
        problems.push_back(text);
    };

    std::error_code error;
    if (!fs::is_directory(root, error)) {
        problem("no such folder");
        return 1;
    }
    std::vector<ReleaseFile> files;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::directory_entry& entry = *walk;
        const std::string rel = entry.path().lexically_relative(root).generic_string();
        const fs::file_status status = entry.symlink_status(error);
        if (error) break;
        if (fs::is_directory(status)) continue;
        if (rel.find('\\') != std::string::npos) {
            problem("\"" + rel + "\" holds \\ in its name, which Windows refuses in names (it separates folders)");
        } else if (fs::is_symlink(status)) {
            problem("\"" + rel + "\" is a symbolic link; a release folder holds plain files only");
        } else if (!fs::is_regular_file(status)) {
            problem("\"" + rel + "\" is no plain file; a release folder holds plain files only");
        } else if (isReleaseOutput(entry.path())) {
            problem("\"" + rel + "\" is an installer or digest file that a release made; it cannot be part of a "
                    "release (give the release an output folder outside the release folder)");
        } else {
            files.push_back({rel, entry.path(), entry.file_size(error)});
            if (error) break;
        }
    }
    if (error) {
        problem("cannot be read (" + error.message() + ")");
        return 1;
    }
    std::sort(files.begin(), files.end(), releaseOrder);

    // The installer's size limits, before any file is read.
    uint64_t total = 0;
    bool totalReported = false;
    for (const ReleaseFile& f : files) {
        switch (korva::countReleaseEntry(f.size, total)) {
            case korva::SizeVerdict::fileTooLarge:
                problem("\"" + f.rel + "\" has " + std::to_string(f.size) + " bytes, more than the " +
                        std::to_string(korva::maxReleaseFileSize) + " bytes allowed for one file");
                break;
            case korva::SizeVerdict::payloadTooLarge:
                if (!totalReported) {
                    problem("the release files up to \"" + f.rel + "\" have " + std::to_string(total) +
                            " bytes, more than the " + std::to_string(korva::maxReleasePayloadSize) +
                            " bytes allowed in all");
                    totalReported = true;
                }
                break;
            case korva::SizeVerdict::fits:
                break;
        }
    }
    if (files.empty()) {
        problem("holds no files");
    }
    if (!problems.empty()) {
        return 1;
    }

    korva::ReleaseArchiveWriter release;
    const korva::ZipEntryOptions options{.method = 8, .level = 9, .utf8Flag = true};
    std::vector<uint8_t> content;
    for (const ReleaseFile& f : files) {
        if (!readWholeFile(f.path, content)) {
            problem("\"" + f.rel + "\" cannot be read");
            return 1;
        }
        release.add(f.rel, content, options);
    }
    if (!korva::writeFileInPlace(out, release.finish(options), "make_release_archive")) {
        return 1;
    }
    return 0;
}
