// The embedded release archive and its guarded extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files/fs.h"
#include "payload/release_rules.h"

namespace korva {

// A release file as the archive declares it: its path relative to the staging
// (and install) directory and its declared uncompressed size.
struct DeclaredFile {
    std::string rel;
    uint64_t size = 0;
};

// Called once the archive's digest has been verified and before the first
// file is written, with every release file the extraction will write, in
// archive order; an error ends the extraction with that error. It is not
// called for an archive that breaks a path or size rule: the extraction then
// fails at the entry concerned, as it would without it.
using BeforeWriting = std::function<Status(const std::vector<DeclaredFile>&)>;

// The content digest of each file an extraction wrote, by its path in the
// staging directory, taken from the checked bytes as they came out of the
// archive: a path written twice holds that of its last content. Filled only
// when every digest could be taken and filed; otherwise left empty.
using StagedDigests = PathsMet<std::string>;

// The archive's digest (hashBytes of exactly its bytes) when it was taken
// ahead, while other work went on: the integrity test waits for it and
// compares it. Left empty, the digest is taken at the start of the
// extraction.
using ArchiveDigest = std::function<std::string()>;

// What an extraction tells and asks as it goes, on the calling thread.
struct ExtractionProgress {
    // Told after each piece of a release file is written, with the bytes
    // written so far and the total the archive declares for its release
    // files.
    std::function<void(uint64_t written, uint64_t total)> written;
    // Asked before each release file is begun: true ends the extraction there,
    // with extractionStoppedText, leaving no file half written.
    std::function<bool()> stop;
};

inline constexpr std::string_view extractionStoppedText = "het uitpakken is afgebroken";

// extractPayload over any archive and expected digest.
Expected<std::vector<std::string>> extractArchive(std::span<const uint8_t> archive,
                                                  std::string_view expectedDigest,
                                                  const std::string& staging,
                                                  const BeforeWriting& beforeWriting = {},
                                                  StagedDigests* digests = nullptr,
                                                  const ArchiveDigest& archiveDigest = {},
                                                  const ExtractionProgress& progress = {});

// extractPayload over the archive embedded in this executable.
Expected<std::vector<std::string>> extractPayload(const std::string& staging,
                                                  const BeforeWriting& beforeWriting = {},
                                                  StagedDigests* digests = nullptr,
                                                  const ArchiveDigest& archiveDigest = {},
                                                  const ExtractionProgress& progress = {});

}  // namespace korva
