#include "payload/extract.h"


namespace korva {

Expected<std::vector<std::string>> extractArchive(std::span<const uint8_t>, std::string_view,
                                                  const std::string&) {
    return fail(Error("releasepayload: nog niet gebouwd"));
}

}  // namespace korva
