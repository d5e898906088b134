// A small ZIP writer in plain C++ and zlib, for the host tool that makes the
// sample release and for tests that need crafted archives: any name, any
// method number, a declared size or CRC-32 that need not match the content,
// raw entry data, trailing data descriptors and ZIP64 records on demand. It
// writes MS-DOS date and time zero and no attributes, so the same entries
// always give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

struct ZipEntryOptions {
    // 0 stores, 8 deflates; any other number writes the content as it is.
    uint16_t method = 8;
    int level = 9;  // deflate level
    // General purpose flag bit 3: zeros in the local header, the CRC-32 and
    // sizes in a descriptor behind the data.
    bool dataDescriptor = false;
    // ZIP64 extra fields in both headers, the 32-bit fields all ones.
    bool zip64 = false;
    // General purpose flag bit 11: the name is UTF-8 (whatever its bytes).
    bool utf8Flag = false;
    // What the headers declare, in place of the content's true values.
    std::optional<uint64_t> declaredSize = std::nullopt;
    std::optional<uint32_t> crc = std::nullopt;
    // The entry's data as written, in place of the compressed content (the
    // content then only gives the default size and CRC-32).
    std::optional<std::vector<uint8_t>> rawData = std::nullopt;
};

class ZipWriter {
public:
    void add(std::string_view name, std::span<const uint8_t> content, const ZipEntryOptions& options = {});
    void add(std::string_view name, std::string_view content, const ZipEntryOptions& options = {});
    // A deflated entry whose content is the pattern repeated count times,
    // made without holding or compressing the whole content.
    void addRepeated(std::string_view name, std::span<const uint8_t> pattern, uint64_t count,
                     const ZipEntryOptions& options = {});

    // Ends the archive: central directory and end record, with ZIP64 end
    // records when asked or needed. The writer is empty afterwards.
    std::vector<uint8_t> finish(bool zip64End = false);

private:
    struct Record {
        std::string name;
        uint16_t flags = 0;
        uint16_t method = 0;
        uint32_t crc = 0;
        uint64_t compressedSize = 0;
        uint64_t size = 0;
        uint64_t offset = 0;
        bool zip64 = false;
    };
    void addData(std::string_view name, std::span<const uint8_t> data, uint64_t size, uint32_t crc,
                 const ZipEntryOptions& options);

    std::vector<uint8_t> out_;
    std::vector<Record> records_;
};

// Raw deflate (no zlib header) of the whole content.
std::vector<uint8_t> deflateRaw(std::span<const uint8_t> content, int level = 9);

// CRC-32 as ZIP records it.
uint32_t zipCrc32(std::span<const uint8_t> content);

}  // namespace korva
