#include "tools/release_check.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>

#include "payload/release_rules.h"
#include "payload/zip_reader.h"

namespace korva {

namespace {

// Joins texts (without operator+ chains, which GCC 12 misjudges at -O3).
std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view p : parts) text.append(p);
    return text;
}

}  // namespace

std::vector<std::string> releaseArchiveProblems(std::span<const uint8_t> archive) {
    std::vector<std::string> problems;
    zip::Archive zipArchive;
    if (zip::Fault fault = zipArchive.open(archive); fault != zip::Fault::none) {
        problems.push_back(concat({"not a readable ZIP archive (", zip::faultText(fault), ")"}));
        return problems;
    }
    std::set<std::string> present;
    uint64_t total = 0;
    bool totalReported = false;
    constexpr size_t kBufferSize = 256 * 1024;
    auto buffer = std::make_unique<uint8_t[]>(kBufferSize);
    zip::EntryReader reader;
    for (const zip::Entry& entry : zipArchive.entries()) {
        const std::string name = concat({"\"", entry.name, "\""});
        ReleaseEntryPath path = releaseEntryPath(entry.name);
        if (path.action == ReleaseEntryPath::skip) {
            continue;
        }
        if (path.action == ReleaseEntryPath::refuse) {
            problems.push_back(concat({"entry ", name, " has a path outside the install directory"}));
            continue;
        }
        switch (countReleaseEntry(entry.size, total)) {
            case SizeVerdict::fileTooLarge:
                problems.push_back(concat({"entry ", name, " declares ", std::to_string(entry.size),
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
            problems.push_back(concat({"entry ", name, " cannot be extracted (", zip::faultText(fault), ")"}));
        }
        present.insert(path.rel);
    }
    for (std::string_view required : requiredReleaseFiles) {
        if (!present.contains(std::string(required))) {
            problems.push_back(concat({"required file \"payload/", required, "\" is missing"}));
        }
    }
    return problems;
}

}  // namespace korva
