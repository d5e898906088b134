// The build's check of a release archive before it is embedded: what the
// installer's own guards would refuse, found at build time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korva {

// One English text per problem; empty when the archive would extract: it
// reads as a ZIP archive, no release entry has a refused path or damaged
// content, the declared sizes keep within both limits, and every required
// release file is there directly below "payload/".
std::vector<std::string> releaseArchiveProblems(std::span<const uint8_t> archive);

}  // namespace korva
