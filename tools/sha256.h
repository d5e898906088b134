// SHA-256 for the host tools (the installer itself uses Windows' bcrypt).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korva {

// 64 capital hexadecimal characters, as hashBytes writes them.
std::string sha256Hex(std::span<const uint8_t> data);

}  // namespace korva
