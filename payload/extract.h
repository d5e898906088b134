// The embedded release archive and its guarded extraction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "payload/release_rules.h"

namespace korva {

// extractPayload over any archive and expected digest.
Expected<std::vector<std::string>> extractArchive(std::span<const uint8_t> archive,
                                                  std::string_view expectedDigest,
                                                  const std::string& staging);

// extractPayload over the archive embedded in this executable.
Expected<std::vector<std::string>> extractPayload(const std::string& staging);

}  // namespace korva
