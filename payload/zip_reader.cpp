#include "payload/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace korva::zip {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;

constexpr size_t kEndLen = 22;
constexpr size_t kZip64LocatorLen = 20;
constexpr size_t kZip64EndLen = 56;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kMaxCommentLen = 0xffff;
constexpr uint16_t kZip64ExtraId = 0x0001;

// zlib counts in uInt: never hand it more than this at once.
constexpr size_t kMaxChunk = size_t{1} << 30;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// Applies a ZIP64 extended-information field: each 32-bit value that is all
// ones is replaced, in the order size, compressed size, header offset.
bool applyZip64Extra(std::span<const uint8_t> extra, Entry& entry, bool sizeMax, bool compressedMax,
                     bool offsetMax) {
    while (extra.size() >= 4) {
        uint16_t id = get16(extra.data());
        size_t len = get16(extra.data() + 2);
        if (len > extra.size() - 4) {
            return true;  // a damaged tail of foreign fields is not ours to judge
        }
        std::span<const uint8_t> field = extra.subspan(4, len);
        extra = extra.subspan(4 + len);
        if (id != kZip64ExtraId) {
            continue;
        }
        for (auto [wanted, value] : {std::pair{sizeMax, &entry.size},
                                     std::pair{compressedMax, &entry.compressedSize},
                                     std::pair{offsetMax, &entry.headerOffset}}) {
            if (!wanted) {
                continue;
            }
            if (field.size() < 8) {
                return false;
            }
            *value = get64(field.data());
            field = field.subspan(8);
        }
        return true;
    }
    return true;
}

}  // namespace

bool isUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<uint8_t>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The continuation bytes a lead byte takes, and the range of the
        // first of them (which rules out overlong forms, surrogates and code
        // points above U+10FFFF).
        size_t more = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (bytes.size() - i - 1 < more) {
            return false;
        }
        for (size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<uint8_t>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += more + 1;
    }
    return true;
}

std::optional<std::string_view> utf8Name(const Entry& entry) {
    // With the flag and without it alike: UTF-8 when the bytes are UTF-8.
    if (!isUtf8(entry.name)) {
        return std::nullopt;
    }
    return entry.name;
}

std::string_view faultText(Fault fault) {
    switch (fault) {
        case Fault::none: return "";
        case Fault::noEndRecord: return "zip archive: end of central directory not found";
        case Fault::badZip64End: return "zip archive: damaged ZIP64 end record";
        case Fault::badDirectory: return "zip archive: damaged central directory";
        case Fault::badLocalHeader: return "zip archive: damaged local file header";
        case Fault::dataOutOfRange: return "zip archive: entry data lies outside the archive";
        case Fault::unsupportedMethod: return "zip archive: unsupported compression method";
        case Fault::noMemory: return "zip archive: out of memory for decompression";
        case Fault::badDeflate: return "zip archive: damaged deflate data";
        case Fault::tooLong: return "zip archive: content longer than declared";
        case Fault::tooShort: return "zip archive: content shorter than declared";
        case Fault::crcMismatch: return "zip archive: CRC-32 mismatch";
    }
    return "zip archive: unknown fault";
}

Fault Archive::open(std::span<const uint8_t> bytes) {
    bytes_ = {};
    entries_.clear();
    const uint8_t* base = bytes.data();
    const size_t size = bytes.size();
    if (size < kEndLen) {
        return Fault::noEndRecord;
    }

    // The end record is the last one whose comment fits into the archive.
    size_t end = 0;
    bool found = false;
    const size_t lowest = size - kEndLen - std::min(size - kEndLen, kMaxCommentLen);
    for (size_t i = size - kEndLen + 1; i-- > lowest;) {
        if (get32(base + i) == kEndSig && get16(base + i + 20) <= size - kEndLen - i) {
            end = i;
            found = true;
            break;
        }
    }
    if (!found) {
        return Fault::noEndRecord;
    }
    uint64_t count = get16(base + end + 10);
    uint64_t directorySize = get32(base + end + 12);
    uint64_t directoryOffset = get32(base + end + 16);
    uint64_t directoryLimit = end;  // the directory lies before this

    if (end >= kZip64LocatorLen && get32(base + end - kZip64LocatorLen) == kZip64LocatorSig) {
        const size_t locator = end - kZip64LocatorLen;
        const uint64_t record = get64(base + locator + 8);
        if (record > locator || locator - record < kZip64EndLen || get32(base + record) != kZip64EndSig) {
            return Fault::badZip64End;
        }
        count = get64(base + record + 32);
        directorySize = get64(base + record + 40);
        directoryOffset = get64(base + record + 48);
        directoryLimit = record;
    }
    if (directoryOffset > directoryLimit || directoryLimit - directoryOffset < directorySize ||
        count > directorySize / kCentralHeaderLen) {
        return Fault::badDirectory;
    }

    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(count));
    size_t pos = static_cast<size_t>(directoryOffset);
    const size_t directoryEnd = static_cast<size_t>(directoryOffset + directorySize);
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* p = base + pos;
        if (directoryEnd - pos < kCentralHeaderLen || get32(p) != kCentralHeaderSig) {
            return Fault::badDirectory;
        }
        const size_t nameLen = get16(p + 28);
        const size_t extraLen = get16(p + 30);
        const size_t commentLen = get16(p + 32);
        const size_t recordLen = kCentralHeaderLen + nameLen + extraLen + commentLen;
        if (directoryEnd - pos < recordLen) {
            return Fault::badDirectory;
        }
        Entry entry;
        entry.flags = get16(p + 8);
        entry.method = get16(p + 10);
        entry.crc = get32(p + 16);
        entry.compressedSize = get32(p + 20);
        entry.size = get32(p + 24);
        entry.headerOffset = get32(p + 42);
        entry.name = std::string_view(reinterpret_cast<const char*>(p + kCentralHeaderLen), nameLen);
        constexpr uint32_t kMax32 = 0xffffffff;
        if (!applyZip64Extra({p + kCentralHeaderLen + nameLen, extraLen}, entry, entry.size == kMax32,
                             entry.compressedSize == kMax32, entry.headerOffset == kMax32)) {
            return Fault::badDirectory;
        }
        entries.push_back(entry);
        pos += recordLen;
    }
    bytes_ = bytes;
    entries_ = std::move(entries);
    return Fault::none;
}

struct EntryReader::Inflater {
    z_stream stream{};
    bool ready = false;
    ~Inflater() {
        if (ready) {
            inflateEnd(&stream);
        }
    }
};

EntryReader::EntryReader() = default;
EntryReader::~EntryReader() = default;

void EntryReader::close() {
    open_ = false;
    data_ = {};
}

Fault EntryReader::open(const Archive& archive, const Entry& entry) {
    close();
    const std::span<const uint8_t> bytes = archive.bytes();
    const uint64_t size = bytes.size();
    if (entry.headerOffset > size || size - entry.headerOffset < kLocalHeaderLen) {
        return Fault::badLocalHeader;
    }
    const uint8_t* header = bytes.data() + entry.headerOffset;
    if (get32(header) != kLocalHeaderSig) {
        return Fault::badLocalHeader;
    }
    const uint64_t start = entry.headerOffset + kLocalHeaderLen + get16(header + 26) + get16(header + 28);
    if (start > size || size - start < entry.compressedSize) {
        return Fault::dataOutOfRange;
    }
    if (entry.method != methodStored && entry.method != methodDeflate) {
        return Fault::unsupportedMethod;
    }
    if (entry.method == methodDeflate) {
        if (!inflater_) {
            inflater_ = std::make_unique<Inflater>();
        }
        if (!inflater_->ready) {
            if (inflateInit2(&inflater_->stream, -MAX_WBITS) != Z_OK) {
                return Fault::noMemory;
            }
            inflater_->ready = true;
        } else if (inflateReset(&inflater_->stream) != Z_OK) {
            return Fault::noMemory;
        }
    }
    data_ = bytes.subspan(static_cast<size_t>(start), static_cast<size_t>(entry.compressedSize));
    consumed_ = 0;
    declared_ = entry.size;
    produced_ = 0;
    expectedCrc_ = entry.crc;
    crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    method_ = entry.method;
    ended_ = false;
    checked_ = false;
    fault_ = Fault::none;
    open_ = true;
    return Fault::none;
}

Fault EntryReader::fill(uint8_t* out, size_t want, size_t& got) {
    got = 0;
    if (ended_) {
        return Fault::none;
    }
    if (method_ == methodStored) {
        got = std::min(want, data_.size() - consumed_);
        std::memcpy(out, data_.data() + consumed_, got);
        consumed_ += got;
        ended_ = consumed_ == data_.size();
        return Fault::none;
    }
    z_stream& zs = inflater_->stream;
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(want);
    for (;;) {
        const size_t input = std::min(data_.size() - consumed_, kMaxChunk);
        zs.next_in = const_cast<Bytef*>(data_.data() + consumed_);
        zs.avail_in = static_cast<uInt>(input);
        const uInt roomBefore = zs.avail_out;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        consumed_ += input - zs.avail_in;
        got = want - zs.avail_out;
        switch (rc) {
            case Z_STREAM_END:
                ended_ = true;
                return Fault::none;
            case Z_OK:
            case Z_BUF_ERROR:
                if (got > 0) {
                    return Fault::none;
                }
                // No output yet: go on only while the input moves forward.
                if (zs.avail_in == input && zs.avail_out == roomBefore) {
                    return Fault::badDeflate;  // the data ends inside the stream
                }
                continue;
            case Z_MEM_ERROR:
                return Fault::noMemory;
            default:
                return Fault::badDeflate;
        }
    }
}

Fault EntryReader::finish() {
    checked_ = true;
    if (produced_ < declared_) {
        return Fault::tooShort;
    }
    if (crc_ != expectedCrc_) {
        return Fault::crcMismatch;
    }
    return Fault::none;
}

Fault EntryReader::read(std::span<uint8_t> buffer, size_t& got) {
    got = 0;
    if (!open_ || buffer.empty()) {
        return Fault::none;
    }
    if (checked_) {
        return fault_;
    }
    Fault fault = Fault::none;
    const uint64_t remaining = declared_ - produced_;
    if (remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>({buffer.size(), remaining, kMaxChunk}));
        fault = fill(buffer.data(), want, got);
        if (fault == Fault::none && got > 0) {
            crc_ = static_cast<uint32_t>(crc32_z(crc_, buffer.data(), got));
            produced_ += got;
            return Fault::none;
        }
        if (fault == Fault::none) {
            fault = finish();  // the content ended before its declared size
        }
    } else {
        // Everything declared has been handed out: one byte more is too long.
        uint8_t extra = 0;
        size_t more = 0;
        fault = fill(&extra, 1, more);
        if (fault == Fault::none) {
            fault = more > 0 ? Fault::tooLong : finish();
        }
    }
    got = 0;
    checked_ = true;
    fault_ = fault;
    return fault;
}

}  // namespace korva::zip
