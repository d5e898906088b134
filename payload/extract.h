// The embedded release archive and its guarded extraction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva {

inline constexpr std::array<std::string_view, 16> requiredReleaseFiles = {
    "KorvaLendo.exe",
    "KorvaLendo.Core.dll",
    "KorvaLendo.Security.dll",
    "KorvaLendo.Import.dll",
    "KorvaLendo.Categories.dll",
    "KorvaLendo.Guidance.dll",
    "KorvaLendo.SampleData.dll",
    "KorvaLendo.Scenarios.dll",
    "KorvaLendo.Energy.dll",
    "KorvaLendo.EnergyContracts.dll",
    "KorvaLendo.EnergyMarketFeed.dll",
    "KorvaLendo.Allowances.dll",
    "KorvaLendo.UpdateAgent.exe",
    "KorvaLendo.UpdateHost.exe",
    "KorvaLendo.ico",
    "VERSION.txt",
};

inline constexpr uint64_t maxReleaseFileSize = 209'715'200;
inline constexpr uint64_t maxReleasePayloadSize = 524'288'000;

// extractPayload over any archive and expected digest.
Expected<std::vector<std::string>> extractArchive(std::span<const uint8_t> archive,
                                                  std::string_view expectedDigest,
                                                  const std::string& staging);

// extractPayload over the archive embedded in this executable.
Expected<std::vector<std::string>> extractPayload(const std::string& staging);

}  // namespace korva
