#include "tools/release_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

#include "payload/release_rules.h"
#include "payload/zip_reader.h"
#include "tools/concat.h"
#include "tools/windows_names.h"

namespace korva {

namespace {

// An entry's name in quotes for a message, every byte outside printable
// ASCII written as \xNN: a name that is not UTF-8 cannot be shown as text.
std::string shownName(std::string_view name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "\"";
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0x0F];
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// The elements of a release path, which has "\" between them; a rooted
// path's root gives none.
std::vector<std::string_view> elementsOf(std::string_view rel) {
    std::vector<std::string_view> elements;
    for (size_t start = 0; start <= rel.size();) {
        size_t end = std::min(rel.find('\\', start), rel.size());
        if (end > start) elements.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return elements;
}

// What Windows would do with the elements of a release path that the
// installer's guard lets through: the entry's name (after `what`, "entry "
// or "file ") and the path it extracts to, with "\" between its elements. One
// text per problem.
void nameProblems(std::string_view what, std::string_view name, std::string_view rel,
                  std::vector<std::string>& problems) {
    std::set<char> refused;
    bool control = false;
    for (char c : rel) {
        if (static_cast<unsigned char>(c) < 0x20) {
            control = true;
        } else if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
            refused.insert(c);
        }
    }
    if (!refused.empty()) {
        problems.push_back(concat({what, name, " holds ", std::string(refused.begin(), refused.end()),
                                   ", which Windows refuses in names"}));
    }
    if (control) {
        problems.push_back(concat({what, name, " holds control characters, which Windows refuses in names"}));
    }
    for (std::string_view element : elementsOf(rel)) {
        if (element.back() == '.' || element.back() == ' ') {
            problems.push_back(concat({what, name, " has the element \"", element,
                                       "\" ending in a dot or a space, which Windows drops"}));
        }
        if (std::string device = deviceName(element); !device.empty()) {
            problems.push_back(concat({what, name, " has the element \"", element, "\", which Windows takes for "
                                       "the device ", device}));
        }
    }
}

// Whether a refused entry's name is refused for a ":" inside a name, not for
// a drive or a path that leads out: its path (behind the first "payload/")
// holds ":" and begins with no drive letter.
bool streamName(std::string_view name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t start = path.starts_with("payload/") ? 8 : path.find("/payload/");
    if (start == std::string::npos) return false;
    if (start != 8) start += 9;
    const std::string_view rel = std::string_view(path).substr(start);
    const bool drive = rel.size() >= 2 && rel[1] == ':' && std::isalpha(static_cast<unsigned char>(rel[0]));
    return !drive && rel.find(':') != std::string_view::npos && !rel.starts_with("/") && !rel.starts_with("../") &&
           rel.find("/../") == std::string_view::npos;
}

// The path without the dots and spaces at the end of its elements, which
// Windows drops: for telling which entries name one file.
std::string withoutTrailingDots(std::string_view rel) {
    std::string out;
    for (std::string_view element : elementsOf(rel)) {
        while (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
            element.remove_suffix(1);
        }
        out.append(element);
        out += '\\';
    }
    return out;
}

// A release file's name as the problems show it.
std::string releaseName(std::string_view name, ShownNames shown) {
    constexpr std::string_view prefix = "payload/";
    if (shown == ShownNames::folder && name.starts_with(prefix)) {
        name.remove_prefix(prefix.size());
    }
    return std::string(name);
}

}  // namespace

std::vector<std::string> releaseArchiveProblems(std::span<const uint8_t> archive, ShownNames shown) {
    // A release folder holds files, an archive entries.
    const std::string_view what = shown == ShownNames::folder ? "file " : "entry ";
    std::vector<std::string> problems;
    zip::Archive zipArchive;
    if (zip::Fault fault = zipArchive.open(archive); fault != zip::Fault::none) {
        problems.push_back(concat({"not a readable ZIP archive (", zip::faultText(fault), ")"}));
        return problems;
    }
    std::set<std::string> present;
    // The release paths and the entries' names as the problems show them,
    // for the names the installer gives its own files.
    std::vector<std::string> rels;
    std::vector<std::string> relNames;
    // The first entry of each file, by the name the file system compares.
    std::map<std::u16string, std::string> files;
    uint64_t total = 0;
    bool totalReported = false;
    constexpr size_t kBufferSize = 256 * 1024;
    auto buffer = std::make_unique<uint8_t[]>(kBufferSize);
    zip::EntryReader reader;
    for (const zip::Entry& entry : zipArchive.entries()) {
        const std::string name = concat({"\"", releaseName(entry.name, shown), "\""});
        ReleaseEntryPath path = releaseEntryPath(entry.name);
        if (path.action == ReleaseEntryPath::skip) {
            continue;
        }
        if (!zip::utf8Name(entry)) {
            problems.push_back(concat({what, shownName(releaseName(entry.name, shown)), " has a name that is not UTF-8; ",
                                       shown == ShownNames::folder ? "it must be renamed in UTF-8"
                                                                   : "the archive must be written with UTF-8 names"}));
            continue;
        }
        if (path.action == ReleaseEntryPath::refuse) {
            problems.push_back(concat({what, name, streamName(entry.name)
                                                       ? " holds :, which Windows refuses in names (it would take the "
                                                         "rest for a stream of the file)"
                                                       : " has a path outside the install directory"}));
            continue;
        }
        nameProblems(what, name, path.rel, problems);
        if (auto [first, isNew] = files.try_emplace(foldedName(withoutTrailingDots(path.rel)), name); !isNew) {
            problems.push_back(concat({shown == ShownNames::folder ? "files " : "entries ", first->second, " and ", name, " name one file"}));
        }
        switch (countReleaseEntry(entry.size, total)) {
            case SizeVerdict::fileTooLarge:
                problems.push_back(concat({what, name, " declares ", std::to_string(entry.size),
                                           " bytes, more than the ", std::to_string(maxReleaseFileSize),
                                           " bytes allowed for one file"}));
                continue;
            case SizeVerdict::payloadTooLarge:
                if (!totalReported) {
                    problems.push_back(concat({"the release entries up to ", name, " declare ",
                                               std::to_string(total), " bytes, more than the ",
                                               std::to_string(maxReleasePayloadSize), " bytes allowed in all"}));
                    totalReported = true;
                }
                break;
            case SizeVerdict::fits:
                break;
        }
        zip::Fault fault = reader.open(zipArchive, entry);
        for (size_t got = 1; fault == zip::Fault::none && got > 0;) {
            fault = reader.read({buffer.get(), kBufferSize}, got);
        }
        if (fault != zip::Fault::none) {
            problems.push_back(concat({what, name, " cannot be extracted (", zip::faultText(fault), ")"}));
        }
        present.insert(path.rel);
        relNames.push_back(name);
        rels.push_back(std::move(path.rel));
    }
    for (const TransactionNameClash& clash :
         transactionNameClashes(rels, [](std::string_view rel) { return foldedName(rel); })) {
        const std::string other = clash.other < relNames.size()
                                      ? concat({what, relNames[clash.other]})
                                      : concat({"the uninstaller \"", uninstallerFileName, "\""});
        problems.push_back(concat({what, relNames[clash.path], " is ", other, " followed by \"", clash.suffix,
                                   "\", a name the installer gives its own files"}));
    }
    for (std::string_view required : requiredReleaseFiles) {
        if (!present.contains(std::string(required))) {
            const std::string path = releaseName(concat({"payload/", required}), shown);
            problems.push_back(concat({"required file \"", path, "\" is missing"}));
        }
    }
    return problems;
}

std::optional<ReleaseContents> releaseContents(std::span<const uint8_t> archive) {
    zip::Archive zipArchive;
    if (zipArchive.open(archive) != zip::Fault::none) {
        return std::nullopt;
    }
    ReleaseContents contents;
    for (const zip::Entry& entry : zipArchive.entries()) {
        ReleaseEntryPath path = releaseEntryPath(entry.name);
        if (path.action != ReleaseEntryPath::extract) {
            continue;
        }
        ++contents.files;
        contents.bytes += entry.size;
        if (path.rel != "VERSION.txt") {
            continue;
        }
        // A version text is a line; more than a page of it is no version,
        // and is shown cut.
        constexpr size_t kShown = 256;
        std::string text;
        zip::EntryReader reader;
        zip::Fault fault = reader.open(zipArchive, entry);
        uint8_t buffer[kShown];
        for (size_t got = 1; fault == zip::Fault::none && got > 0 && text.size() < kShown;) {
            fault = reader.read(buffer, got);
            text.append(reinterpret_cast<const char*>(buffer), got);
        }
        if (fault == zip::Fault::none) {
            contents.versionText = text.substr(0, kShown);
        }
    }
    return contents;
}

std::optional<std::string> releaseVersion(std::string_view versionText) {
    if (!versionText.ends_with('\n')) {
        return std::nullopt;
    }
    const std::string_view version = versionText.substr(0, versionText.size() - 1);
    size_t parts = 0;
    for (size_t start = 0; start <= version.size(); ++parts) {
        const size_t end = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, end - start);
        unsigned value = 0;
        auto [rest, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc{} || rest != part.data() + part.size() || value > 65535 ||
            (part.size() > 1 && part.front() == '0')) {
            return std::nullopt;
        }
        start = end + 1;
    }
    if (parts != 3) {
        return std::nullopt;
    }
    return std::string(version);
}

std::string releaseVersionProblem(const std::optional<std::string>& versionText, std::string_view expected,
                                  ShownNames shown) {
    const std::string file = releaseName("payload/VERSION.txt", shown);
    if (!versionText) {
        return file + " is missing or cannot be read: it holds the release's version";
    }
    std::optional<std::string> version = releaseVersion(*versionText);
    if (!version) {
        return concat({file, " reads ", shownName(*versionText),
                       ", which is no version: it must hold major.minor.patch in digits (such as 0.20.1, each "
                       "number at most 65535, without leading zeros) and a line feed"});
    }
    if (!expected.empty() && *version != expected) {
        return concat({file, " gives the version ", *version, ", not ", expected, " as asked"});
    }
    return {};
}

}  // namespace korva
