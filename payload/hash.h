// Content digests: SHA-256 in capital hexadecimal, through Windows' bcrypt.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korva {

std::string hashBytes(std::span<const uint8_t> data);

}  // namespace korva
