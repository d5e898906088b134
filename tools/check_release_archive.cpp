// Checks a release archive before the build embeds it:
//
//     check_release_archive release.zip
//
// Prints every problem and exits 1 when the installer would refuse it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/release_check.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: check_release_archive release.zip\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "release archive %s: cannot be read\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> problems = korva::releaseArchiveProblems(bytes);
    for (const std::string& p : problems) {
        std::fprintf(stderr, "release archive %s: %s\n", argv[1], p.c_str());
    }
    if (!problems.empty()) {
        std::fprintf(stderr, "release archive %s is not fit to be embedded (%zu problem%s)\n", argv[1],
                     problems.size(), problems.size() == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
