#include "payload/embedded.h"

namespace korva {

std::span<const uint8_t> releasePayload() { return {}; }
const std::string_view payloadDigest = "";

}  // namespace korva
