// The build's check of a release archive before it is embedded: what the
// installer's own guards would refuse, found at build time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// How the problems name a release file: as the archive names its entry
// ("payload/KorvaLendo.exe"), or as it stands in the release folder the
// archive was made of ("KorvaLendo.exe").
enum class ShownNames { archive, folder };

// One English text per problem; empty when the archive would extract: it
// reads as a ZIP archive, no release entry has a refused path or damaged
// content, the declared sizes keep within both limits, and every required
// release file is there directly below "payload/".
std::vector<std::string> releaseArchiveProblems(std::span<const uint8_t> archive,
                                                ShownNames shown = ShownNames::archive);

// What a release archive holds: its release files (the entries below
// "payload/" that the installer extracts) with their declared bytes, and the
// content of its "payload/VERSION.txt", when it has one.
struct ReleaseContents {
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::optional<std::string> versionText;
};
// Of an archive that reads as a ZIP archive; nothing otherwise.
std::optional<ReleaseContents> releaseContents(std::span<const uint8_t> archive);

// The version a release's VERSION.txt gives: three whole numbers with dots
// between them ("0.20.1"), in digits without leading zeros, each at most
// 65535 (a part of the executable's version block), and a line feed.
// Nothing when the text reads otherwise.
std::optional<std::string> releaseVersion(std::string_view versionText);

// The problem with the version of a release, in English; empty when there is
// none. The version text must give a version (releaseVersion), and that
// version must be `expected` when one is given.
std::string releaseVersionProblem(const std::optional<std::string>& versionText, std::string_view expected = {},
                                  ShownNames shown = ShownNames::archive);

}  // namespace korva
