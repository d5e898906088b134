#include "tools/package_manifest.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "tools/concat.h"

namespace korva {

namespace {

bool isHex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool isDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    const int month = (s[5] - '0') * 10 + (s[6] - '0'), day = (s[8] - '0') * 10 + (s[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The number of characters of a UTF-8 text (its bytes that begin one).
size_t characters(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string installerUrlProblem(std::string_view url) {
    const std::string shown = concat({"--url ", url});
    std::string scheme;
    if (size_t colon = url.find("://"); colon != std::string_view::npos) {
        for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme != "https") {
        return concat({shown, " is no https address: the package manager downloads the installer from an "
                              "https:// address only (one such as https://downloads.example.nl/KorvaLendo-Setup.exe)"});
    }
    const std::string_view rest = url.substr(url.find("://") + 3);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find('@') != std::string_view::npos) {
        return concat({shown, " names no host (or a user name before it): it must read https://HOST/PATH"});
    }
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return concat({shown, " holds a blank or a control character: write a blank as %20"});
        }
    }
    if (url.size() > 2048) return concat({shown.substr(0, 80), "... is longer than the 2048 characters allowed"});
    return {};
}

std::vector<std::string> manifestProblems(const ManifestOptions& o) {
    std::vector<std::string> problems;
    if (std::string p = installerUrlProblem(o.installerUrl); !p.empty()) problems.push_back(p);
    if (!isHex64(o.installerSha256)) problems.push_back("the installer's SHA-256 is no 64 hexadecimal digits");
    if (o.version.empty() || o.version.size() > 128 || o.version.find_first_of("\\/:*?\"<>|") != std::string::npos) {
        problems.push_back(concat({"the version \"", o.version, "\" cannot name a package version"}));
    }
    if (characters(o.license) < 3 || characters(o.license) > 512) {
        problems.push_back(concat({"--license \"", o.license, "\" must have 3 to 512 characters"}));
    }
    if (characters(o.shortDescription) < 3 || characters(o.shortDescription) > 256) {
        problems.push_back(concat({"--description \"", o.shortDescription, "\" must have 3 to 256 characters"}));
    }
    for (std::string_view text : {std::string_view(o.license), std::string_view(o.shortDescription)}) {
        if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            problems.push_back(concat({"\"", text, "\" holds a line break or a control character"}));
        }
    }
    if (!o.publisherUrl.empty()) {
        if (std::string p = installerUrlProblem(o.publisherUrl); !p.empty()) {
            problems.push_back(concat({"the publisher's address: ", p}));
        }
    }
    if (!o.releaseDate.empty() && !isDate(o.releaseDate)) {
        problems.push_back(concat({"the release date \"", o.releaseDate, "\" is no YYYY-MM-DD"}));
    }
    return problems;
}

std::string yamlScalar(std::string_view text) {
    // Plain only for a word of letters, digits and . _ - that begins with a
    // letter and is none of YAML 1.1's booleans or null, or for a version of
    // three numbers, which no YAML reader takes for a number.
    static constexpr std::string_view special[] = {"y", "n", "yes", "no", "true", "false", "on", "off", "null", "~"};
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool word = !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
                      std::all_of(text.begin(), text.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
                      }) &&
                      std::find(std::begin(special), std::end(special), lower) == std::end(special);
    const bool version = std::count(text.begin(), text.end(), '.') == 2 && std::isdigit(static_cast<unsigned char>(text.front())) &&
                         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }) &&
                         text.back() != '.' && text.find("..") == std::string_view::npos;
    if (word || version) return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
}

std::vector<ManifestFile> manifestFiles(const ManifestOptions& o) {
    const std::string folder = concat({"manifests/d/Dovremark/KorvaLendo/", o.version, "/"});
    const std::string id(kPackageIdentifier);
    // The digest in capitals, as the repository's own manifests give it.
    std::string digest = o.installerSha256;
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto header = [&](std::string_view schema) {
        return concat({"# Made by scripts/release.sh for KorvaLendo ", o.version, "\n",
                       "# yaml-language-server: $schema=https://aka.ms/winget-manifest.", schema, ".",
                       kManifestVersion, ".schema.json\n\n", "PackageIdentifier: ", yamlScalar(id), "\n",
                       "PackageVersion: ", yamlScalar(o.version), "\n"});
    };
    auto footer = [&](std::string_view type) {
        return concat({"ManifestType: ", type, "\nManifestVersion: ", kManifestVersion, "\n"});
    };

    std::string version = header("version");
    version += concat({"DefaultLocale: ", kPackageLocale, "\n", footer("version")});

    std::string installer = header("installer");
    installer += concat({"InstallerLocale: ", kPackageLocale, "\n", "InstallerType: exe\n", "Scope: user\n",
                         "InstallModes:\n- interactive\n- silent\n- silentWithProgress\n", "InstallerSwitches:\n",
                         "  Silent: ", yamlScalar(kSilentSwitch), "\n", "  SilentWithProgress: ",
                         yamlScalar(kSilentWithProgressSwitch), "\n", "  Log: ", yamlScalar(kLogSwitch), "\n",
                         "ExpectedReturnCodes:\n"});
    for (const ExpectedReturnCode& code : kExpectedReturnCodes) {
        installer += concat({"- InstallerReturnCode: ", std::to_string(code.code), "\n  ReturnResponse: ",
                             code.response, "\n"});
    }
    installer += concat({"UpgradeBehavior: install\n", "ProductCode: ", yamlScalar(kUninstallKeyName), "\n"});
    if (!o.releaseDate.empty()) installer += concat({"ReleaseDate: ", yamlScalar(o.releaseDate), "\n"});
    installer += concat({"AppsAndFeaturesEntries:\n", "- DisplayName: ", yamlScalar(kDisplayName), "\n",
                         "  Publisher: ", yamlScalar(kPublisher), "\n", "  DisplayVersion: ", yamlScalar(o.version),
                         "\n", "  ProductCode: ", yamlScalar(kUninstallKeyName), "\n", "Installers:\n",
                         "- Architecture: x64\n", "  InstallerUrl: ", yamlScalar(o.installerUrl), "\n",
                         "  InstallerSha256: ", digest, "\n", footer("installer")});

    std::string locale = header("defaultlocale");
    locale += concat({"PackageLocale: ", kPackageLocale, "\n", "Publisher: ", yamlScalar(kPublisher), "\n"});
    if (!o.publisherUrl.empty()) locale += concat({"PublisherUrl: ", yamlScalar(o.publisherUrl), "\n"});
    locale += concat({"PackageName: ", yamlScalar(kDisplayName), "\n", "License: ", yamlScalar(o.license), "\n",
                      "ShortDescription: ", yamlScalar(o.shortDescription), "\n", "Moniker: korvalendo\n",
                      "Tags:\n- financien\n- budget\n- huishouden\n", footer("defaultLocale")});

    return {{folder + id + ".yaml", version},
            {folder + id + ".installer.yaml", installer},
            {folder + id + ".locale." + std::string(kPackageLocale) + ".yaml", locale}};
}

}  // namespace korva
