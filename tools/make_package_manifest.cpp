// Writes the Windows Package Manager's manifest of a release
// (scripts/release.sh runs it for --url):
//
//     make_package_manifest --version X.Y.Z --url URL --sha256 HEX --out DIR
//                           [--license TEXT] [--description TEXT]
//                           [--publisher-url URL] [--release-date YYYY-MM-DD]
//     make_package_manifest --check --url URL [--license TEXT] [--description TEXT]
//
// Three files under DIR/manifests/d/Dovremark/KorvaLendo/X.Y.Z/: the version,
// the installer (the x64 installer at URL with the SHA-256 HEX, its switches,
// its exit codes with the package manager's responses, the programs list's
// entry it writes) and the default locale (nl-NL). Each file is written under
// a temporary name and renamed into place. Every problem with the options is
// named, and then nothing is written (exit code 1; 2 for a wrong command line).
// With --check only the options are checked, before the installer is built,
// and nothing is written.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/package_manifest.h"
#include "tools/release_archive.h"

int main(int argc, char** argv) {
    korva::ManifestOptions options;
    std::string out;
    bool versionGiven = false, urlGiven = false, digestGiven = false, check = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--check") {
            check = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "make_package_manifest: %s needs a value\n", argv[i]);
            return 2;
        }
        const std::string value = argv[i + 1];
        if (flag == "--version") options.version = value, versionGiven = true;
        else if (flag == "--url") options.installerUrl = value, urlGiven = true;
        else if (flag == "--sha256") options.installerSha256 = value, digestGiven = true;
        else if (flag == "--out") out = value;
        else if (flag == "--license") options.license = value;
        else if (flag == "--description") options.shortDescription = value;
        else if (flag == "--publisher-url") options.publisherUrl = value;
        else if (flag == "--release-date") options.releaseDate = value;
        else {
            std::fprintf(stderr, "make_package_manifest: unknown option \"%s\"\n", argv[i]);
            return 2;
        }
    }
    if (check && urlGiven) {
        // The version and the digest come with the installer.
        options.version = "0.0.0";
        options.installerSha256 = std::string(64, '0');
        versionGiven = digestGiven = true;
        out = "-";
    }
    if (!versionGiven || !urlGiven || !digestGiven || out.empty()) {
        std::fprintf(stderr, "usage: make_package_manifest --version X.Y.Z --url URL --sha256 HEX --out DIR "
                             "[--license TEXT] [--description TEXT] [--publisher-url URL] [--release-date DATE]\n"
                             "       make_package_manifest --check --url URL [--license TEXT] [--description TEXT]\n");
        return 2;
    }
    const std::vector<std::string> problems = korva::manifestProblems(options);
    for (const std::string& p : problems) std::fprintf(stderr, "make_package_manifest: %s\n", p.c_str());
    if (!problems.empty()) return 1;
    if (check) return 0;
    for (const korva::ManifestFile& file : korva::manifestFiles(options)) {
        const std::filesystem::path path = std::filesystem::path(out) / file.path;
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) {
            std::fprintf(stderr, "make_package_manifest: %s cannot be made (%s)\n",
                         path.parent_path().string().c_str(), error.message().c_str());
            return 1;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(file.text.data());
        if (!korva::writeFileInPlace(path.string(), {bytes, file.text.size()}, "make_package_manifest")) return 1;
    }
    return 0;
}
