#include "payload/embedded.h"

// Both labels are set by the build's embedded_payload.S around the archive's
// bytes, which lie in the image's read-only data.
extern "C" const uint8_t korvaReleasePayloadBegin[];
extern "C" const uint8_t korvaReleasePayloadEnd[];

namespace korva {

std::span<const uint8_t> releasePayload() { return {korvaReleasePayloadBegin, korvaReleasePayloadEnd}; }

}  // namespace korva
