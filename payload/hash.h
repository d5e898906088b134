// Content digests: SHA-256 in capital hexadecimal, through Windows' bcrypt.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korva {

// 64 capital hexadecimal characters. Should bcrypt.dll fail (it does not on
// any supported system), the result is a text that is no digest and names
// the failed call, so it never matches payloadDigest.
std::string hashBytes(std::span<const uint8_t> data);

}  // namespace korva
