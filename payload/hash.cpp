#include "payload/hash.h"

namespace korva {

std::string hashBytes(std::span<const uint8_t>) { return std::string(64, '0'); }

}  // namespace korva
