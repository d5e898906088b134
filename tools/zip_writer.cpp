#include "tools/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korva {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "zip writer: %s\n", what);
    std::abort();
}

constexpr uint32_t kMax32 = 0xffffffff;

void put16(std::vector<uint8_t>& out, uint64_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint64_t v) {
    put16(out, v & 0xffff);
    put16(out, (v >> 16) & 0xffff);
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, v & kMax32);
    put32(out, v >> 32);
}
void putBytes(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

uint32_t narrow32(uint64_t v, bool zip64) { return zip64 || v > kMax32 ? kMax32 : static_cast<uint32_t>(v); }

// Deflate with the given flush at the end of the input; appends to out.
void deflateInto(std::vector<uint8_t>& out, std::span<const uint8_t> content, int level, int flush) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        die("deflateInit2 failed");
    }
    uint8_t buffer[64 * 1024];
    size_t pos = 0;
    int rc = Z_OK;
    do {
        const size_t chunk = std::min<size_t>(content.size() - pos, size_t{1} << 30);
        zs.next_in = const_cast<Bytef*>(content.data() + pos);
        zs.avail_in = static_cast<uInt>(chunk);
        const bool last = pos + chunk == content.size();
        do {
            zs.next_out = buffer;
            zs.avail_out = sizeof buffer;
            rc = deflate(&zs, last ? flush : Z_NO_FLUSH);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
        } while (zs.avail_out == 0);
        pos += chunk;
    } while (pos < content.size());
    deflateEnd(&zs);
    if (flush == Z_FINISH && rc != Z_STREAM_END) {
        die("deflate did not finish");
    }
}

}  // namespace

std::vector<uint8_t> deflateRaw(std::span<const uint8_t> content, int level) {
    std::vector<uint8_t> out;
    deflateInto(out, content, level, Z_FINISH);
    return out;
}

uint32_t zipCrc32(std::span<const uint8_t> content) {
    return static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), content.data(), content.size()));
}

void ZipWriter::add(std::string_view name, std::string_view content, const ZipEntryOptions& options) {
    add(name, {reinterpret_cast<const uint8_t*>(content.data()), content.size()}, options);
}

void ZipWriter::add(std::string_view name, std::span<const uint8_t> content, const ZipEntryOptions& options) {
    std::vector<uint8_t> packed;
    std::span<const uint8_t> data = content;
    if (options.rawData) {
        data = *options.rawData;
    } else if (options.method == 8) {
        packed = deflateRaw(content, options.level);
        data = packed;
    }
    addData(name, data, content.size(), zipCrc32(content), options);
}

void ZipWriter::addRepeated(std::string_view name, std::span<const uint8_t> pattern, uint64_t count,
                            const ZipEntryOptions& options) {
    // A full flush ends on a byte boundary with nothing to refer back to, so
    // one compressed pattern can be repeated; an empty final block ends it.
    std::vector<uint8_t> segment;
    deflateInto(segment, pattern, options.level, Z_FULL_FLUSH);
    std::vector<uint8_t> data;
    data.reserve(segment.size() * count + 2);
    uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    const uint32_t patternCrc = zipCrc32(pattern);
    for (uint64_t i = 0; i < count; ++i) {
        data.insert(data.end(), segment.begin(), segment.end());
        crc = static_cast<uint32_t>(crc32_combine(crc, patternCrc, static_cast<z_off_t>(pattern.size())));
    }
    data.push_back(0x03);
    data.push_back(0x00);
    ZipEntryOptions deflated = options;
    deflated.method = 8;
    addData(name, data, pattern.size() * count, crc, deflated);
}

void ZipWriter::addData(std::string_view name, std::span<const uint8_t> data, uint64_t size, uint32_t crc,
                        const ZipEntryOptions& options) {
    Record r;
    r.name = std::string(name);
    r.flags = static_cast<uint16_t>((options.dataDescriptor ? 0x0008 : 0) | (options.utf8Flag ? 0x0800 : 0));
    r.method = options.method;
    r.crc = options.crc.value_or(crc);
    r.compressedSize = data.size();
    r.size = options.declaredSize.value_or(size);
    r.offset = out_.size();
    r.zip64 = options.zip64;

    const bool descriptor = options.dataDescriptor;
    put32(out_, 0x04034b50);
    put16(out_, r.zip64 ? 45 : 20);
    put16(out_, r.flags);
    put16(out_, r.method);
    put16(out_, 0);  // time
    put16(out_, 0);  // date
    put32(out_, descriptor ? 0 : r.crc);
    put32(out_, descriptor ? 0 : narrow32(r.compressedSize, r.zip64));
    put32(out_, descriptor ? 0 : narrow32(r.size, r.zip64));
    put16(out_, r.name.size());
    put16(out_, r.zip64 ? 20 : 0);
    putBytes(out_, r.name);
    if (r.zip64) {
        put16(out_, 0x0001);
        put16(out_, 16);
        put64(out_, descriptor ? 0 : r.size);
        put64(out_, descriptor ? 0 : r.compressedSize);
    }
    out_.insert(out_.end(), data.begin(), data.end());
    if (descriptor) {
        put32(out_, 0x08074b50);
        put32(out_, r.crc);
        if (r.zip64) {
            put64(out_, r.compressedSize);
            put64(out_, r.size);
        } else {
            put32(out_, r.compressedSize);
            put32(out_, r.size);
        }
    }
    records_.push_back(std::move(r));
}

std::vector<uint8_t> ZipWriter::finish(bool zip64End) {
    const uint64_t directoryOffset = out_.size();
    for (const Record& r : records_) {
        put32(out_, 0x02014b50);
        put16(out_, r.zip64 ? 45 : 20);  // made by
        put16(out_, r.zip64 ? 45 : 20);  // needed
        put16(out_, r.flags);
        put16(out_, r.method);
        put16(out_, 0);
        put16(out_, 0);
        put32(out_, r.crc);
        put32(out_, narrow32(r.compressedSize, r.zip64));
        put32(out_, narrow32(r.size, r.zip64));
        put16(out_, r.name.size());
        put16(out_, r.zip64 ? 28 : 0);
        put16(out_, 0);  // comment
        put16(out_, 0);  // disk
        put16(out_, 0);  // internal attributes
        put32(out_, 0);  // external attributes
        put32(out_, narrow32(r.offset, r.zip64));
        putBytes(out_, r.name);
        if (r.zip64) {
            put16(out_, 0x0001);
            put16(out_, 24);
            put64(out_, r.size);
            put64(out_, r.compressedSize);
            put64(out_, r.offset);
        }
    }
    const uint64_t directorySize = out_.size() - directoryOffset;
    const uint64_t count = records_.size();
    zip64End = zip64End || count > 0xffff || directoryOffset > kMax32 || directorySize > kMax32;
    if (zip64End) {
        const uint64_t recordOffset = out_.size();
        put32(out_, 0x06064b50);
        put64(out_, 44);  // size of the rest of the record
        put16(out_, 45);
        put16(out_, 45);
        put32(out_, 0);
        put32(out_, 0);
        put64(out_, count);
        put64(out_, count);
        put64(out_, directorySize);
        put64(out_, directoryOffset);
        put32(out_, 0x07064b50);
        put32(out_, 0);
        put64(out_, recordOffset);
        put32(out_, 1);
    }
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, zip64End ? 0xffff : count);
    put16(out_, zip64End ? 0xffff : count);
    put32(out_, zip64End ? kMax32 : directorySize);
    put32(out_, zip64End ? kMax32 : directoryOffset);
    put16(out_, 0);  // comment
    records_.clear();
    std::vector<uint8_t> archive;
    archive.swap(out_);
    return archive;
}

}  // namespace korva
