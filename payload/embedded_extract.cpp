#include "payload/embedded.h"
#include "payload/extract.h"

namespace korva {

Expected<std::vector<std::string>> extractPayload(const std::string& staging, const BeforeWriting& beforeWriting,
                                                  StagedDigests* digests, const ArchiveDigest& archiveDigest,
                                                  const ExtractionProgress& progress) {
    return extractArchive(releasePayload(), payloadDigest, staging, beforeWriting, digests, archiveDigest,
                          progress);
}

}  // namespace korva
