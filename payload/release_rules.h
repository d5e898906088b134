// What a release archive must be: the required files, the size limits and the
// guard that turns an entry's name into a path inside the staging directory.
// Plain C++ (no Windows calls), shared by the extraction, the host tool that
// checks a release archive and the fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

inline constexpr std::array<std::string_view, 16> requiredReleaseFiles = {
    "KorvaLendo.exe",
    "KorvaLendo.Core.dll",
    "KorvaLendo.Security.dll",
    "KorvaLendo.Import.dll",
    "KorvaLendo.Categories.dll",
    "KorvaLendo.Guidance.dll",
    "KorvaLendo.SampleData.dll",
    "KorvaLendo.Scenarios.dll",
    "KorvaLendo.Energy.dll",
    "KorvaLendo.EnergyContracts.dll",
    "KorvaLendo.EnergyMarketFeed.dll",
    "KorvaLendo.Allowances.dll",
    "KorvaLendo.UpdateAgent.exe",
    "KorvaLendo.UpdateHost.exe",
    "KorvaLendo.ico",
    "VERSION.txt",
};

// Both inclusive: the declared size of one release entry, and the running
// total of the declared sizes of the release entries.
inline constexpr uint64_t maxReleaseFileSize = 209'715'200;
inline constexpr uint64_t maxReleasePayloadSize = 524'288'000;

// The names the install transaction gives its own files beside the place of
// a release file: the incoming copy, made ready there before it is moved
// into place, and the copy that its rollback readies of a file it restores.
inline constexpr std::string_view incomingSuffix = ".install-new";
inline constexpr std::string_view restoreSuffix = ".rollback";
inline constexpr std::array<std::string_view, 2> transactionSuffixes = {incomingSuffix, restoreSuffix};

// The uninstaller, a copy of the installer, which the install places beside
// the release's files in every install folder.
inline constexpr std::string_view uninstallerFileName = "KorvaLendo.Uninstall.exe";

// A release path that is another path of the same release, or the
// uninstaller's, followed by one of transactionSuffixes, as a whole or as one
// of its folders: the transaction's own file of the other would be this one.
struct TransactionNameClash {
    size_t path = 0;   // the index of the path that has the name
    // The index of the path whose file it names; the number of paths for the
    // uninstaller (uninstallerFileName).
    size_t other = 0;
    std::string_view suffix;
};

// Each such path among `rels` (release paths with "\" between their
// elements), in their order. `key` gives a path's text as the file system
// compares names (upper-cased one unit at a time, so that key(a + b) is
// key(a) + key(b)), as a string of any character type.
template <class Key>
std::vector<TransactionNameClash> transactionNameClashes(const std::vector<std::string>& rels, Key key) {
    using Text = decltype(key(std::string_view()));
    std::map<Text, size_t> first;
    std::vector<Text> keys;
    for (size_t i = 0; i < rels.size(); ++i) {
        keys.push_back(key(rels[i]));
        first.try_emplace(keys.back(), i);
    }
    first.try_emplace(key(uninstallerFileName), rels.size());
    std::vector<Text> suffixKeys;
    for (std::string_view suffix : transactionSuffixes) {
        suffixKeys.push_back(key(suffix));
    }
    std::vector<TransactionNameClash> clashes;
    for (size_t i = 0; i < rels.size(); ++i) {
        const Text& whole = keys[i];
        bool found = false;
        // The path itself and each of its folders.
        for (size_t end = 0; !found && end <= whole.size(); ++end) {
            if (end < whole.size() && whole[end] != static_cast<typename Text::value_type>('\\')) {
                continue;
            }
            const Text part = whole.substr(0, end);
            for (size_t s = 0; !found && s < suffixKeys.size(); ++s) {
                const Text& suffix = suffixKeys[s];
                if (part.size() <= suffix.size() || !part.ends_with(suffix)) {
                    continue;
                }
                auto other = first.find(part.substr(0, part.size() - suffix.size()));
                if (other != first.end() && other->second != i) {
                    clashes.push_back({i, other->second, transactionSuffixes[s]});
                    found = true;
                }
            }
        }
    }
    return clashes;
}

// What the extraction does with an entry, judged by its name alone.
struct ReleaseEntryPath {
    enum Action { skip, refuse, extract };
    Action action = skip;
    // For extract: the cleaned path relative to the staging directory, with
    // "\" between its elements.
    std::string rel;
};

// The name rules: "\" counts as "/"; only names that begin with "payload/"
// or hold "/payload/" are release entries, and their path is what follows the
// first "payload/"; an empty path or a directory entry is skipped; the path
// is refused when it begins with a volume name (a drive, a share or a device
// prefix), or when its cleaned form is ".", absolute, begins with "..", or
// holds ":".
ReleaseEntryPath releaseEntryPath(std::string_view name);

// Counts one release entry's declared size into the running total, in the
// order the limits are tested.
enum class SizeVerdict { fits, fileTooLarge, payloadTooLarge };
SizeVerdict countReleaseEntry(uint64_t size, uint64_t& total);

}  // namespace korva
