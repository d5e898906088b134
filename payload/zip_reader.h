// A ZIP archive reader over bytes that stay where they lie: the central
// directory in its order, ZIP64 end records and size fields, and entries read
// as streams (stored or raw deflate) through the caller's bounded buffer, each
// checked against its CRC-32 and declared length while it is read.
//
// Plain C++ and zlib, no Windows calls: the installer, the host tool that
// checks a release archive and the fuzz target all build it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korva::zip {

// What the reader found wrong; each kind of damage has its own short text.
enum class Fault {
    none,
    noEndRecord,
    badZip64End,
    badDirectory,
    badLocalHeader,
    dataOutOfRange,
    unsupportedMethod,
    noMemory,
    badDeflate,
    tooLong,
    tooShort,
    crcMismatch,
};

// The short English text of a fault ("" for Fault::none).
std::string_view faultText(Fault fault);

inline constexpr uint16_t methodStored = 0;
inline constexpr uint16_t methodDeflate = 8;

// One central-directory record.
struct Entry {
    std::string_view name;    // the name's bytes as recorded, inside the archive
    uint64_t size = 0;        // declared uncompressed size
    uint64_t compressedSize = 0;
    uint64_t headerOffset = 0;  // of the local file header
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
};

// General purpose flag bit 11: the archiver says that the name is UTF-8.
inline constexpr uint16_t flagUtf8Name = 0x0800;

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isUtf8(std::string_view bytes);

// The entry's name as UTF-8 text, or nothing. With flag bit 11 the name is
// UTF-8 by the archiver's word. Without it the name is taken as UTF-8 when it
// is well-formed UTF-8: what archivers write in practice (Info-ZIP on Linux
// writes UTF-8 without the flag; ASCII is both). A name that is not, with the
// flag or without it, has no reading that can be trusted (older tools, among
// them Windows' own compressed folders, write a DOS code page without the
// flag) and gives nothing: it is never guessed at, and no byte is ever
// replaced by U+FFFD.
std::optional<std::string_view> utf8Name(const Entry& entry);

// The central directory of an archive. The bytes must outlive the object and
// every EntryReader opened from it.
class Archive {
public:
    Fault open(std::span<const uint8_t> bytes);

    std::span<const uint8_t> bytes() const { return bytes_; }
    // In central-directory order.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::span<const uint8_t> bytes_;
    std::vector<Entry> entries_;
};

// The content of one entry as a stream. A read hands out at most the declared
// size; a byte beyond it fails at once with tooLong. When the content ends, a
// shorter length (tooShort) or a different CRC-32 (crcMismatch) fails that
// read; after the end has passed its checks, reads give 0 bytes.
class EntryReader {
public:
    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Finds the entry's data behind its local header and prepares to read it.
    Fault open(const Archive& archive, const Entry& entry);
    // Fills the front of the buffer with the next bytes of content; got is 0
    // only at the end. An empty buffer is not allowed.
    Fault read(std::span<uint8_t> buffer, size_t& got);
    // Ends reading (also done by open and by the destructor).
    void close();

private:
    struct Inflater;

    Fault fill(uint8_t* out, size_t want, size_t& got);
    Fault finish();

    std::span<const uint8_t> data_;  // the compressed bytes
    size_t consumed_ = 0;            // of data_
    uint64_t declared_ = 0;
    uint64_t produced_ = 0;
    uint32_t expectedCrc_ = 0;
    uint32_t crc_ = 0;
    uint16_t method_ = 0;
    bool open_ = false;
    bool ended_ = false;  // the stream itself has ended (deflate end block)
    bool checked_ = false;  // the end has been judged; reads give fault_
    Fault fault_ = Fault::none;
    std::unique_ptr<Inflater> inflater_;
};

}  // namespace korva::zip
