/*
 * Each file added goes into the ZIP and, in the same call, into a text listing kept in memory, so
 * the two hold the same files in the same order. The listing becomes an entry itself only when the
 * archive is finished. Writing bytes to disk is a separate step that shares no state with the
 * writer.
 */
#include "tools/release_archive.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tools/sha256.h"

namespace korva {

void ReleaseArchiveWriter::add(std::string_view path, std::span<const uint8_t> content,
                               const ZipEntryOptions& options) {
    const std::string name = "payload/" + std::string(path);
    zip_.add(name, content, options);
    listing_ += name + " " + std::to_string(content.size()) + " " + sha256Hex(content) + "\n";
}

std::vector<uint8_t> ReleaseArchiveWriter::finish(const ZipEntryOptions& options) {
    zip_.add("PAYLOAD_SHA256.txt", listing_, options);
    listing_.clear();
    return zip_.finish();
}

bool writeFileInPlace(const std::string& path, std::span<const uint8_t> bytes, const char* tool) {
    const std::string temp = path + ".tmp";
    std::error_code ignored;
    {
        std::ofstream o(temp, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A failed open or write leaves the stream in a failed state, so this one test after the
        // flush covers them too.
        if (!o.flush()) {
            o.close();
            std::filesystem::remove(temp, ignored);
            std::fprintf(stderr, "%s: cannot write %s\n", tool, temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::filesystem::remove(temp, ignored);
        std::fprintf(stderr, "%s: cannot rename %s to %s\n", tool, temp.c_str(), path.c_str());
        return false;
    }
    return true;
}

}  // namespace korva
