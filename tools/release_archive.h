// The release archive as the installer takes it: each release file under
// "payload/", and last "PAYLOAD_SHA256.txt" at the root, one line for each
// release file, "payload/<path> <size> <SHA-256>". For the host tools that
// make release archives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zip_writer.h"

namespace korva {

class ReleaseArchiveWriter {
public:
    // Adds the release file `path` (below "payload/", with "/" between the
    // elements) and lists it.
    void add(std::string_view path, std::span<const uint8_t> content, const ZipEntryOptions& options);
    // Ends the archive with the listing, written with `options`.
    std::vector<uint8_t> finish(const ZipEntryOptions& options);

private:
    ZipWriter zip_;
    std::string listing_;
};

// Writes `bytes` to `path` under a temporary name and renames it into place,
// so that a failed run leaves no file at `path`; false, with a message that
// names `tool` on standard error, when it cannot.
bool writeFileInPlace(const std::string& path, std::span<const uint8_t> bytes, const char* tool);

}  // namespace korva
