// The Windows Package Manager's manifest of a release: the multi-file form
// of manifest version 1.10.0 (a version, an installer and a default-locale
// file), as the community repository takes it. Plain C++, for the release
// tool make_package_manifest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

inline constexpr std::string_view kPackageIdentifier = "Dovremark.KorvaLendo";
inline constexpr std::string_view kManifestVersion = "1.10.0";
inline constexpr std::string_view kPackageLocale = "nl-NL";
// What the installer writes into the programs list: the uninstall entry's
// key name and its DisplayName and Publisher values (system/shell.cpp);
// DisplayVersion is the release's version.
inline constexpr std::string_view kUninstallKeyName = "KorvaLendo";
inline constexpr std::string_view kDisplayName = "KorvaLendo";
inline constexpr std::string_view kPublisher = "Dovremark";

// The installer's switches of its unattended runs.
inline constexpr std::string_view kSilentSwitch = "/quiet";
inline constexpr std::string_view kSilentWithProgressSwitch = "/passive";
inline constexpr std::string_view kLogSwitch = "/log \"<LOGPATH>\"";

// The installer's exit codes other than 0 (done), each with the response the
// package manager gives for it. 1603, every other failure, has no response
// of its own: the package manager reports any code it is not told of as the
// installer's failure, with the code.
struct ExpectedReturnCode {
    uint32_t code;
    std::string_view response;
    std::string_view meaning;
};
inline constexpr std::array<ExpectedReturnCode, 7> kExpectedReturnCodes = {{
    {1602, "cancelledByUser", "stopped by the user"},
    {1618, "installInProgress", "another run holds the lock of the install folder"},
    {170, "packageInUse", "KorvaLendo or one of its helpers is running"},
    {32, "fileInUse", "a file that the update replaces is in use by another program"},
    {112, "diskFull", "not enough free space"},
    {87, "invalidParameter", "an unknown argument, or a log that cannot be made"},
    {1150, "systemNotSupported", "Windows is too old for KorvaLendo (its SQLite is missing or incomplete)"},
}};

struct ManifestOptions {
    std::string version;           // X.Y.Z
    std::string installerUrl;      // https://...
    std::string installerSha256;   // 64 hexadecimal characters
    std::string license = "Proprietary";
    std::string shortDescription =
        "Persoonlijke financiën voor het huishouden: rekeningen, budget, energie en toeslagen op één plek.";
    std::string publisherUrl;      // optional
    std::string releaseDate;       // optional, YYYY-MM-DD
};

// The problem with an installer address, in English; empty when there is
// none. It must be an https address with a host (and no blank or control
// character), of at most 2048 characters.
std::string installerUrlProblem(std::string_view url);

// The problems with the options, one English text each; empty when the
// manifest can be written.
std::vector<std::string> manifestProblems(const ManifestOptions& options);

struct ManifestFile {
    std::string path;  // below the output folder, with "/" between the elements
    std::string text;  // YAML, UTF-8
};
// The three files, under "manifests/d/Dovremark/KorvaLendo/<version>/".
std::vector<ManifestFile> manifestFiles(const ManifestOptions& options);

// A YAML scalar for a text: plain where YAML reads it back as that same
// text, else in single quotes.
std::string yamlScalar(std::string_view text);

}  // namespace korva
