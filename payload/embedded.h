// The release archive and its digest, fixed when the installer is built.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korva {

// The archive's bytes, read where they lie in the executable image.
std::span<const uint8_t> releasePayload();
// SHA-256 of exactly those bytes, 64 capital hexadecimal characters.
extern const std::string_view payloadDigest;

}  // namespace korva
