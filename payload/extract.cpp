#include "payload/extract.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/file.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/paths.h"
#include "payload/zip_reader.h"

namespace korva {

namespace {

constexpr std::string_view kDamaged = "de ingebouwde releasepayload is beschadigd";
constexpr std::string_view kInvalidPath = "ongeldig pad in releasepayload";
constexpr std::string_view kFileTooLarge = "releasebestand is onverwacht groot";
constexpr std::string_view kPayloadTooLarge = "releasepayload is onverwacht groot";
constexpr std::string_view kMissing = "releasepayload mist %s";

// Between the decompressor and the file.
constexpr size_t kBufferSize = 256 * 1024;

Error zipError(zip::Fault fault) { return Error(std::string(zip::faultText(fault))); }

// One entry into its open target: the entry streamed into the file, then
// the flush and the close whatever the streaming gave; the first failure
// wins. A file left unfinished stays, showing how far the entry could be
// read: the staging folder goes as a whole.
Status copyEntry(zip::EntryReader& entry, File file, std::span<uint8_t> buffer) {
    file.keepUnfinished();
    Status copied;
    for (;;) {
        size_t got = 0;
        if (zip::Fault fault = entry.read(buffer, got); fault != zip::Fault::none) {
            copied = zipError(fault);
            break;
        }
        if (got == 0) {
            break;
        }
        if (Status err = file.writeAll(buffer.first(got))) {
            copied = std::move(err);
            break;
        }
    }
    Status result = file.flushAndClose(std::move(copied));
    entry.close();
    return result;
}

// The release files the archive declares, when every one passes the path and
// size rules; nothing when one breaks them.
std::optional<std::vector<DeclaredFile>> declaredFiles(const zip::Archive& archive) {
    std::vector<DeclaredFile> files;
    uint64_t total = 0;
    for (const zip::Entry& record : archive.entries()) {
        ReleaseEntryPath path = releaseEntryPath(record.name);
        if (path.action == ReleaseEntryPath::skip) {
            continue;
        }
        if (path.action == ReleaseEntryPath::refuse ||
            countReleaseEntry(record.size, total) != SizeVerdict::fits) {
            return std::nullopt;
        }
        files.push_back({std::move(path.rel), record.size});
    }
    return files;
}

}  // namespace

Expected<std::vector<std::string>> extractArchive(std::span<const uint8_t> archive,
                                                  std::string_view expectedDigest,
                                                  const std::string& staging,
                                                  const BeforeWriting& beforeWriting) {
    if (hashBytes(archive) != expectedDigest) {
        return fail(Error(std::string(kDamaged)));
    }
    zip::Archive zipArchive;
    if (zip::Fault fault = zipArchive.open(archive); fault != zip::Fault::none) {
        return fail(zipError(fault));
    }
    // A release entry whose name is not UTF-8 is refused before anything is
    // written: its file would get a garbled name.
    for (const zip::Entry& record : zipArchive.entries()) {
        if (!zip::utf8Name(record) && releaseEntryPath(record.name).action != ReleaseEntryPath::skip) {
            return fail(Error(std::string(kInvalidPath)));
        }
    }
    if (beforeWriting) {
        if (auto files = declaredFiles(zipArchive)) {
            if (Status err = beforeWriting(*files)) {
                return fail(*err);
            }
        }
    }

    std::vector<std::string> extracted;
    std::unique_ptr<uint8_t[]> buffer;
    zip::EntryReader entry;
    uint64_t total = 0;
    // The folders this extraction has made or found, by their path as joined:
    // each is made once, not looked up again for every file in it. The
    // staging folder belongs to this run, so nothing takes them away
    // meanwhile.
    std::unordered_set<std::string> folders;
    for (const zip::Entry& record : zipArchive.entries()) {
        ReleaseEntryPath path = releaseEntryPath(record.name);
        if (path.action == ReleaseEntryPath::skip) {
            continue;
        }
        if (path.action == ReleaseEntryPath::refuse) {
            return fail(Error(std::string(kInvalidPath)));
        }
        switch (countReleaseEntry(record.size, total)) {
            case SizeVerdict::fileTooLarge: return fail(Error(std::string(kFileTooLarge)));
            case SizeVerdict::payloadTooLarge: return fail(Error(std::string(kPayloadTooLarge)));
            case SizeVerdict::fits: break;
        }
        const std::string target = joinPath({staging, path.rel});
        if (std::string folder = parentPath(target); !folders.contains(folder)) {
            if (auto err = mkdirAll(folder)) {
                return fail(*err);
            }
            folders.insert(std::move(folder));
        }
        if (zip::Fault fault = entry.open(zipArchive, record); fault != zip::Fault::none) {
            return fail(zipError(fault));
        }
        Expected<File> file = File::open(target, createAlone);
        if (!file) {
            entry.close();
            return fail(file.error());
        }
        if (!buffer) {
            buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
        }
        if (auto err = copyEntry(entry, std::move(*file), {buffer.get(), kBufferSize})) {
            return fail(*err);
        }
        extracted.push_back(std::move(path.rel));
    }

    for (std::string_view name : requiredReleaseFiles) {
        if (!fileExists(joinPath({staging, name}))) {
            return fail(errorf(kMissing, name));
        }
    }
    return extracted;
}

}  // namespace korva
