// Benchmark of the extraction (not a test): the time of extractArchive beside
// its parts, each measured alone over the same bytes in the same run, and the
// process's peak memory.
//
//     payload_bench.exe make big.zip [MiB]   writes a generated release of about
//                                            MiB (default 500) of content
//     payload_bench.exe run                  the archive embedded in this program
//     payload_bench.exe run big.zip          a release archive, mapped read-only
//
// Each run repeats extraction and parts (KORVA_BENCH_ROUNDS, default 5) and
// reports medians. Under Wine, from build/win/tests/payload:
//     WINEPREFIX=$PWD/../../wineprefix wine payload_bench.exe run
//
// The parts: SHA-256 of the archive; reading every release entry through the
// reader into memory (inflate and CRC-32); writing and flushing files of the
// same paths and sizes. The extraction should take at most 1.2 times their
// sum; its private memory must not grow with the archive.
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/handle.h"
#include "base/text.h"
#include "payload/embedded.h"
#include "payload/extract.h"
#include "payload/hash.h"
#include "payload/paths.h"
#include "payload/zip_reader.h"
#include "tools/zip_writer.h"

namespace korva {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

struct Memory {
    double privatePeakMiB, workingSetPeakMiB;
};
Memory peakMemory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return {counters.PeakPagefileUsage / 1048576.0, counters.PeakWorkingSetSize / 1048576.0};
}

constexpr size_t kBufferSize = 256 * 1024;

// Content of a generated release file: machine-code-like bytes, text and
// incompressible stretches, which deflate to about half.
std::vector<uint8_t> generatedContent(size_t size, uint64_t seed) {
    std::vector<uint8_t> data(size);
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    static const char text[] = "KorvaLendo.Transactions.Budget.Category.Scenario.Energy.Contract ";
    for (size_t pos = 0; pos < size;) {
        const size_t block = std::min<size_t>(size - pos, 4096);
        const uint64_t kind = next() % 4;
        for (size_t i = 0; i < block; ++i) {
            switch (kind) {
                case 0: data[pos + i] = static_cast<uint8_t>(next()); break;
                case 1: data[pos + i] = static_cast<uint8_t>(text[(i + seed) % (sizeof text - 1)]); break;
                default: data[pos + i] = static_cast<uint8_t>(0x40 + (next() % 16)); break;
            }
        }
        pos += block;
    }
    return data;
}

int make(const std::string& out, size_t mib) {
    ZipWriter w;
    for (std::string_view name : requiredReleaseFiles) {
        w.add("payload/" + std::string(name), generatedContent(64 * 1024, name.size()), {.level = 6});
    }
    const size_t fileSize = 2'600'000;
    const size_t wanted = std::min<uint64_t>(uint64_t{mib} << 20, maxReleasePayloadSize) - 16 * 64 * 1024;
    const size_t count = wanted / fileSize;
    for (size_t i = 0; i < count; ++i) {
        char name[96];
        snprintf(name, sizeof name, "payload/Resources/Data/%03zu/deel-%04zu.bin", i / 50, i);
        w.add(name, generatedContent(fileSize, 1000 + i), {.level = 6, .dataDescriptor = true});
    }
    std::vector<uint8_t> archive = w.finish();
    if (auto err = writeFile(out, {reinterpret_cast<const char*>(archive.data()), archive.size()})) {
        fprintf(stderr, "%s\n", err->message().c_str());
        return 1;
    }
    printf("%s: %zu entries, %.1f MiB archive\n", out.c_str(), count + 16, archive.size() / 1048576.0);
    return 0;
}

// A read-only view of a whole file.
struct MappedFile {
    UniqueHandle file, mapping;
    const uint8_t* data = nullptr;
    size_t size = 0;
    ~MappedFile() {
        if (data) UnmapViewOfFile(data);
    }
};
bool mapFile(const std::string& path, MappedFile& m) {
    m.file.reset(CreateFileW(winPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!m.file) return false;
    LARGE_INTEGER size{};
    GetFileSizeEx(m.file.get(), &size);
    m.mapping.reset(CreateFileMappingW(m.file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!m.mapping) return false;
    m.data = static_cast<const uint8_t*>(MapViewOfFile(m.mapping.get(), FILE_MAP_READ, 0, 0, 0));
    m.size = static_cast<size_t>(size.QuadPart);
    return m.data != nullptr;
}

// The reader alone: every release entry inflated (and checked) into memory.
bool readThrough(std::span<const uint8_t> bytes, uint64_t& total) {
    zip::Archive archive;
    if (archive.open(bytes) != zip::Fault::none) return false;
    auto buffer = std::make_unique<uint8_t[]>(kBufferSize);
    zip::EntryReader reader;
    for (const zip::Entry& e : archive.entries()) {
        if (releaseEntryPath(e.name).action != ReleaseEntryPath::extract) continue;
        if (reader.open(archive, e) != zip::Fault::none) return false;
        for (size_t got = 1; got > 0;) {
            if (reader.read({buffer.get(), kBufferSize}, got) != zip::Fault::none) return false;
            total += got;
        }
    }
    return true;
}

// The file system alone: files of the same paths and sizes, written through
// the same buffer size, flushed and closed.
bool writeSame(std::span<const uint8_t> bytes, const std::string& staging) {
    zip::Archive archive;
    if (archive.open(bytes) != zip::Fault::none) return false;
    std::vector<uint8_t> buffer(kBufferSize, 0x5a);
    for (const zip::Entry& e : archive.entries()) {
        ReleaseEntryPath path = releaseEntryPath(e.name);
        if (path.action != ReleaseEntryPath::extract) continue;
        const std::string target = joinPath({staging, path.rel});
        if (mkdirAll(parentPath(target))) return false;
        UniqueHandle file(CreateFileW(winPath(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        for (uint64_t left = e.size; left > 0;) {
            DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(left, kBufferSize)), wrote = 0;
            if (!WriteFile(file.get(), buffer.data(), chunk, &wrote, nullptr)) return false;
            left -= wrote;
        }
        if (!FlushFileBuffers(file.get()) || !file.close()) return false;
    }
    return true;
}

std::string freshDirectory(const std::string& name) {
    std::string dir = tempDirectory() + "\\" + name + "-" + std::to_string(GetCurrentProcessId());
    (void)removeAll(dir);
    (void)mkdirAll(dir);
    return dir;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run(std::span<const uint8_t> bytes, const char* label, int rounds) {
    const std::string digest = hashBytes(bytes);  // also brings the archive into memory once
    printf("%s: archive %.1f MiB, %d rounds, medians\n", label, bytes.size() / 1048576.0, rounds);

    std::vector<double> extraction, hashing, reading, writing, ratio;
    Memory afterExtraction{};
    size_t files = 0;
    uint64_t content = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string staging = freshDirectory("korva-bench-extract");
        auto start = Clock::now();
        auto result = extractArchive(bytes, digest, staging);
        extraction.push_back(seconds(start));
        if (round == 0) afterExtraction = peakMemory();
        if (!result) {
            fprintf(stderr, "extraction failed: %s\n", result.error().message().c_str());
            return 1;
        }
        files = result->size();
        (void)removeAll(staging);

        start = Clock::now();
        const std::string again = hashBytes(bytes);
        hashing.push_back(seconds(start));

        content = 0;
        start = Clock::now();
        const bool readOk = readThrough(bytes, content);
        reading.push_back(seconds(start));

        const std::string writeDir = freshDirectory("korva-bench-write");
        start = Clock::now();
        const bool writeOk = writeSame(bytes, writeDir);
        writing.push_back(seconds(start));
        (void)removeAll(writeDir);
        if (again != digest || !readOk || !writeOk) {
            fprintf(stderr, "a part failed\n");
            return 1;
        }
        ratio.push_back(extraction.back() / (hashing.back() + reading.back() + writing.back()));
    }

    const double parts = median(hashing) + median(reading) + median(writing);
    printf("  %zu files, %.1f MiB of content\n", files, content / 1048576.0);
    printf("  extraction             %8.3f s\n", median(extraction));
    printf("  parts alone            %8.3f s  (SHA-256 %.3f s, read+inflate+CRC %.3f s, write+flush %.3f s)\n",
           parts, median(hashing), median(reading), median(writing));
    printf("  extraction / parts     %8.2f  (median of the rounds' ratios %.2f)\n", median(extraction) / parts,
           median(ratio));
    printf("  peak private memory    %8.1f MiB after the first extraction, %.1f MiB after all\n",
           afterExtraction.privatePeakMiB, peakMemory().privatePeakMiB);
    printf("  peak working set       %8.1f MiB after the first extraction (mapped archive pages included)\n",
           afterExtraction.workingSetPeakMiB);
    return 0;
}

}  // namespace
}  // namespace korva

int main(int argc, char** argv) {
    using namespace korva;
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc >= 3) {
        return make(argv[2], argc > 3 ? std::stoul(argv[3]) : 500);
    }
    const int rounds = getEnv("KORVA_BENCH_ROUNDS").empty() ? 5 : std::stoi(getEnv("KORVA_BENCH_ROUNDS"));
    if (mode == "run" && argc == 2) {
        return run(releasePayload(), "embedded payload", rounds);
    }
    if (mode == "run" && argc == 3) {
        MappedFile m;
        if (!mapFile(argv[2], m)) {
            fprintf(stderr, "cannot map %s\n", argv[2]);
            return 1;
        }
        return run({m.data, m.size}, argv[2], rounds);
    }
    fprintf(stderr, "usage: payload_bench make OUT.zip [MiB] | run [ARCHIVE.zip]\n");
    return 2;
}
