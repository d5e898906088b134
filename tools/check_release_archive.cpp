// Checks a release archive before the build embeds it:
//
//     check_release_archive [--version X.Y.Z] [--summary] [--label TEXT] [--folder-names] release.zip
//
// Prints every problem and exits 1 when the installer would refuse it. With
// --version the release's payload/VERSION.txt must give that version; with
// --summary it must give a version, and what the release holds is printed on
// standard output, one "name value" line each:
//
//     version 0.20.1
//     files 33
//     bytes 7612416
//
// The problems are printed after "release archive release.zip: ", or after
// "TEXT: " when --label is given (for an archive the caller made from a folder).
// With --folder-names they name each release file as it stands in the release
// folder the archive was made of ("KorvaLendo.exe", not "payload/KorvaLendo.exe").
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tools/release_check.h"

int main(int argc, char** argv) {
    std::string version, label, path;
    bool summary = false, versionAsked = false;
    korva::ShownNames shown = korva::ShownNames::archive;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version" && i + 1 < argc) {
            version = argv[++i];
            versionAsked = true;
        } else if (arg == "--label" && i + 1 < argc) {
            label = argv[++i];
        } else if (arg == "--folder-names") {
            shown = korva::ShownNames::folder;
        } else if (arg == "--summary") {
            summary = true;
        } else if (path.empty() && !arg.starts_with("--")) {
            path = arg;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty() || (versionAsked && version.empty())) {
        std::fprintf(stderr, "usage: check_release_archive [--version X.Y.Z] [--summary] [--label TEXT] [--folder-names] "
                             "release.zip\n");
        return 2;
    }
    if (label.empty()) label = "release archive " + path;

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", label.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> problems = korva::releaseArchiveProblems(bytes, shown);
    std::optional<korva::ReleaseContents> contents = korva::releaseContents(bytes);
    // A VERSION.txt that is missing or damaged is among the problems already.
    if (contents && contents->versionText && (versionAsked || summary)) {
        if (std::string problem = korva::releaseVersionProblem(contents->versionText, version, shown); !problem.empty()) {
            problems.push_back(problem);
        }
    }
    for (const std::string& p : problems) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), p.c_str());
    }
    if (problems.empty() && (!contents || ((versionAsked || summary) && !contents->versionText))) {
        problems.push_back(shown == korva::ShownNames::folder ? "VERSION.txt cannot be read"
                                                              : "payload/VERSION.txt cannot be read");
        std::fprintf(stderr, "%s: %s\n", label.c_str(), problems.back().c_str());
    }
    if (!problems.empty()) {
        std::fprintf(stderr, "%s is not fit to be embedded (%zu problem%s)\n", label.c_str(), problems.size(),
                     problems.size() == 1 ? "" : "s");
        return 1;
    }
    if (summary) {
        std::printf("version %s\nfiles %llu\nbytes %llu\n", korva::releaseVersion(*contents->versionText)->c_str(),
                    static_cast<unsigned long long>(contents->files),
                    static_cast<unsigned long long>(contents->bytes));
    }
    return 0;
}
