#include "payload/embedded.h"
#include "payload/extract.h"

namespace korva {

Expected<std::vector<std::string>> extractPayload(const std::string& staging) {
    return extractArchive(releasePayload(), payloadDigest, staging);
}

}  // namespace korva
