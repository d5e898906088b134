// Benchmark of the extraction (not a test): the time of extractArchive beside
// its parts, each measured alone over the same bytes in the same run, and the
// process's peak memory.
//
//     payload_bench.exe make big.zip [MiB]   writes a generated release of about
//                                            MiB (default 500) of content
//     payload_bench.exe run                  the archive embedded in this program
//     payload_bench.exe run big.zip          a release archive, mapped read-only
//     payload_bench.exe install release.zip installer.exe work-folder
//                                            the work of a whole install, each
//                                            part alone (scripts/bench.sh)
//     payload_bench.exe floor release.zip installer.exe work-folder
//                                            the mandated file calls of an
//                                            install alone (scripts/bench.sh)
//     payload_bench.exe clear [release.zip]  the removals of an unpacked
//                                            release against its unpacking
//     payload_bench.exe flushes work-folder [files]
//                                            small files (4 KiB, default 400)
//                                            written and flushed with 1, 2, 4,
//                                            8 and 16 in flight: the size of
//                                            the installer's flushes in flight
//     payload_bench.exe handover [N]         N round trips between two threads
//                                            (10000): what one hand-over costs
//     payload_bench.exe starts N ROUNDS HOW  N reg.exe runs started at once, as
//                                            the installer writes its uninstall
//                                            entry, ROUNDS times; counts the
//                                            starts the system refuses, by error code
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
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/files/file.h"
#include "base/files/flushes.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/handle.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "payload/embedded.h"
#include "payload/extract.h"
#include "payload/zip_reader.h"
#include "placement/fileops.h"
#include "placement/transaction.h"
#include "system/checks.h"
#include "system/process.h"
#include "system/shell.h"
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
    Expected<std::string> temp = tempDirectory();
    if (!temp) {
        fprintf(stderr, "payload_bench: %s\n", temp.error().message().c_str());
        std::exit(1);
    }
    std::string dir = *temp + "\\" + name + "-" + std::to_string(GetCurrentProcessId());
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


// ---- The work of a whole install, each part alone ------------------------------
//
// "install ARCHIVE INSTALLER WORK" measures, over the bytes of one release and
// its installer, the work an install must do, each part alone; scripts/bench.sh
// sets it beside the installer's own run. The work folder is emptied first.
// Printed, one per line, in milliseconds:
//
//     digest          SHA-256 of the archive (mapped, as the installer reads it)
//     inflate         raw inflate of every release entry, output discarded
//     crc             CRC-32 of the inflated content
//     write_staged    create, write, flush and close every release file and
//                     the uninstaller (the installer's own bytes) in a staging
//                     folder, parent folders made on the way, the flushes in
//                     flight as the installer keeps them (FlushesInFlight)
//     write_incoming  the same again in the install folder (the incoming copies)
//     check_digests   the check's two digests: SHA-256 of each file's bytes
//                     as they are staged (the installer takes it while it
//                     inflates, and while it copies the uninstaller into
//                     staging), and of each placed file read back through
//                     hashFile
//     rename          move each incoming copy onto its name, written through
//     write_plain     write every file once more without flushing it (what an
//                     installer that never flushes spends on writing)
//     remove_staged   remove the staging folder with every staged file in it
//     child_<name>    each child process of an install, started alone through
//                     the installer's own start of a child process, with the
//                     installer's own command line (system/shell.h), and
//                     waited for; the application only started, as the
//                     installer does; child_reg is every reg.exe run of the
//                     uninstall entry, one after another
//     children        their sum
//     reg_runs        how many reg.exe runs the installer makes
//     reg_together    those runs started together and waited for together
//     shell_together  the same with the PowerShell run beside them (a first
//                     install's shell integration)
//     sqlite_probe    the SQLite probe alone
//     checks_together tasklist and the SQLite probe side by side
//     ours_extract, ours_uninstaller, ours_transaction
//                     the installer's own extractArchive, copyFile of the
//                     uninstaller and installFilesTransaction over the same bytes
//     leftover_extract, clear_leftover
//                     extractArchive into a folder named as a staging folder,
//                     which a killed run leaves behind, and its clearing as a
//                     run's start clears it (removeAllUnlessHeld)
// and "files" and "bytes": how many files the install places, and their size.

double milliseconds(Clock::time_point from) { return 1000 * seconds(from); }

// Adds the time of whatever runs in its scope to a total (milliseconds).
class Timer {
public:
    explicit Timer(double& total) : total_(total), start_(Clock::now()) {}
    ~Timer() { total_ += milliseconds(start_); }

private:
    double& total_;
    Clock::time_point start_;
};

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "payload_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const Status& status) {
    if (status) die(status->message());
}

// The installer's copy of itself into staging as the uninstaller, with its
// digest filed for the transaction as the installer files it.
void stageUninstaller(const std::string& installerPath, const std::string& staging, StagedDigests& stagedDigests) {
    const std::string staged = joinPath({staging, "KorvaLendo.Uninstall.exe"});
    std::string digest;
    check(copyFileWithDigest(installerPath, staged, digest));
    if (auto met = stagedDigests.meet(staged)) met->first = std::move(digest);
}

// The entry's deflate or stored data, behind its local header.
std::span<const uint8_t> entryData(std::span<const uint8_t> archive, const zip::Entry& e) {
    const uint8_t* h = archive.data() + e.headerOffset;
    const size_t nameLen = h[26] | h[27] << 8, extraLen = h[28] | h[29] << 8;
    return archive.subspan(e.headerOffset + 30 + nameLen + extraLen, e.compressedSize);
}

// Inflates (or takes, when stored) the entry's data in pieces of at most
// out.size() bytes, handing each to `take`; adds the time spent in zlib alone
// to `spent`.
template <class Take>
void inflateEntry(std::span<const uint8_t> data, uint16_t method, std::span<uint8_t> out, double& spent,
                  Take take) {
    if (method == zip::methodStored) {
        for (size_t at = 0; at < data.size(); at += out.size()) {
            take(data.subspan(at, std::min(out.size(), data.size() - at)));
        }
        return;
    }
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) die("inflateInit2 failed");
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        {
            Timer t(spent);
            rc = inflate(&zs, Z_NO_FLUSH);
        }
        if (rc != Z_OK && rc != Z_STREAM_END) die("inflate failed");
        take(out.first(out.size() - zs.avail_out));
    }
    inflateEnd(&zs);
}

void writeWhole(const std::string& path, std::span<const uint8_t> content, bool flush) {
    check(mkdirAll(parentPath(path)));
    UniqueHandle file(CreateFileW(winPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) die("cannot create " + path);
    for (size_t at = 0; at < content.size();) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min(kBufferSize, content.size() - at));
        if (!WriteFile(file.get(), content.data() + at, want, &wrote, nullptr) || wrote == 0) {
            die("cannot write " + path);
        }
        at += wrote;
    }
    if (flush && !FlushFileBuffers(file.get())) die("cannot flush " + path);
    if (!file.close()) die("cannot close " + path);
}

// Starts a program through the installer's own start of a child process
// (hidden unless it is the application); waits for it unless `wait` is false.
// Returns the milliseconds until it ended, or until it was started.
double runChild(const std::string& name, const std::vector<std::string>& args, bool hidden, bool wait,
                const std::string& directory = "") {
    StartOptions options;
    options.hidden = hidden;
    if (!directory.empty()) options.workingDirectory = directory;
    const auto start = Clock::now();
    auto child = startProcess(name, args, options);
    if (!child) die(child.error().message());
    if (wait) WaitForSingleObject(child->process.get(), INFINITE);
    const double spent = milliseconds(start);
    if (!wait) WaitForSingleObject(child->process.get(), INFINITE);  // not timed
    DWORD code = 0;
    GetExitCodeProcess(child->process.get(), &code);
    if (code != 0) die(name + " ended with " + exitStatusText(code));
    return spent;
}

// Starts each command at once and waits for all of them, as the installer
// writes the uninstall entry (and, on a first install, makes the shortcuts
// beside it). Returns the milliseconds until the last one ended.
double runTogether(const std::vector<ChildCommand>& commands) {
    const auto start = Clock::now();
    std::vector<StartedProcess> children;
    for (const ChildCommand& c : commands) {
        auto child = startProcess(c.program, c.args, StartOptions{});
        if (!child) die(child.error().message());
        children.push_back(std::move(*child));
    }
    for (const StartedProcess& child : children) {
        if (Status status = waitForExit(child)) die(status->message());
    }
    return milliseconds(start);
}

// The child processes of an install, with the installer's own command lines
// (system/shell.h), for an install folder under `work`: each alone, one after
// another, and the runs the installer makes side by side together.
struct ChildTimes {
    std::vector<std::pair<std::string, double>> alone;  // their sum is the work
    size_t regRuns = 0;
    double regTogether = 0;       // the reg.exe runs started together
    double shellTogether = 0;     // PowerShell and the reg.exe runs together
    double checksTogether = 0;    // tasklist and the SQLite probe together
    double sqliteProbe = 0;
};

ChildTimes runChildren(const std::string& work, const std::string& install, uint64_t placedBytes) {
    const std::string roaming = joinPath({work, "Roaming"}), profile = joinPath({work, "Profile"});
    SetEnvironmentVariableW(L"APPDATA", toWide(roaming).c_str());
    SetEnvironmentVariableW(L"USERPROFILE", toWide(profile).c_str());
    SetEnvironmentVariableW(L"KORVALENDO_SAMPLE_REPORT", toWide(joinPath({work, "application-started.txt"})).c_str());
    // The desktop shortcut in the work folder's profile, not on the prefix's
    // own desktop, which the shell would name.
    const ShortcutPlaces places{joinPath({profile, "Desktop", "KorvaLendo.lnk"}), startMenuShortcutPath()};
    check(mkdirAll(parentPath(places.desktop)));
    check(mkdirAll(parentPath(places.startMenu)));
    const ChildCommand shortcuts = shortcutCommand(install, places);
    const std::vector<ChildCommand> entry = uninstallEntryCommands(install, placedBytes);

    ChildTimes t;
    t.alone.emplace_back("tasklist",
                         runChild("tasklist.exe", taskListArguments(currentUserName()), true, true));
    t.alone.emplace_back("powershell", runChild(shortcuts.program, shortcuts.args, true, true));
    double reg = 0;
    for (const ChildCommand& c : entry) {
        reg += runChild(c.program, c.args, true, true);
    }
    t.regRuns = entry.size();
    t.alone.emplace_back("reg", reg);
    t.alone.emplace_back("application", runChild(joinPath({install, "KorvaLendo.exe"}), {}, false, false, install));

    t.regTogether = runTogether(entry);
    std::vector<ChildCommand> shell = entry;
    shell.insert(shell.begin(), shortcuts);
    t.shellTogether = runTogether(shell);
    {
        Timer timer(t.sqliteProbe);
        check(memorySQLiteAvailable());
    }
    {
        Timer timer(t.checksTogether);
        auto running = std::async(std::launch::async, [] { return appRunning(); });
        check(memorySQLiteAvailable());
        Expected<std::optional<std::string>> answer = running.get();
        if (!answer) die(answer.error().message());
    }
    return t;
}

// A file an install places: its path below staging and install folder, and
// its content (inflated into `owned`, or the installer's own bytes).
struct ReleaseFile {
    std::string rel;
    std::vector<uint8_t> owned;
    std::span<const uint8_t> data;
};

// Every release file of the archive inflated and checked into memory, and
// the uninstaller (the installer's bytes) last, as the installer places them.
// The time in zlib's inflate and in CRC-32 is added to `inflating` and `crc`.
std::vector<ReleaseFile> inflateRelease(std::span<const uint8_t> archive, const zip::Archive& zipArchive,
                                        std::span<const uint8_t> installer, double* inflating = nullptr,
                                        double* crc = nullptr) {
    double spentInflating = 0, spentCrc = 0;
    std::vector<ReleaseFile> release;
    std::vector<uint8_t> buffer(kBufferSize);
    for (const zip::Entry& e : zipArchive.entries()) {
        ReleaseEntryPath path = releaseEntryPath(e.name);
        if (path.action != ReleaseEntryPath::extract) continue;
        ReleaseFile& file = release.emplace_back();
        file.rel = path.rel;
        file.owned.reserve(e.size);
        uLong sum = crc32(0, nullptr, 0);
        inflateEntry(entryData(archive, e), e.method, buffer, spentInflating, [&](std::span<const uint8_t> piece) {
            {
                Timer t(spentCrc);
                sum = crc32(sum, piece.data(), static_cast<uInt>(piece.size()));
            }
            file.owned.insert(file.owned.end(), piece.begin(), piece.end());
        });
        if (sum != e.crc || file.owned.size() != e.size) die("damaged entry: " + std::string(e.name));
        file.data = file.owned;
    }
    release.push_back(ReleaseFile{"KorvaLendo.Uninstall.exe", {}, installer});
    if (inflating != nullptr) *inflating += spentInflating;
    if (crc != nullptr) *crc += spentCrc;
    return release;
}

// Every file created, written and handed to the flushes in flight as the
// installer hands its staged and incoming copies (File, FlushesInFlight), at
// the path `pathOf` gives; each file's folders made first.
template <class PathOf>
void writeInFlight(const std::vector<ReleaseFile>& release, PathOf pathOf) {
    FlushesInFlight flushes;
    for (const ReleaseFile& file : release) {
        const std::string path = pathOf(file);
        check(mkdirAll(parentPath(path)));
        while (flushes.pending() >= flushes.inFlight()) check(flushes.takeOldest());
        Expected<File> out = File::open(path, createAlone);
        if (!out) die(out.error().message());
        check(out->writeAll(file.data));
        flushes.hand(std::move(*out));
    }
    check(flushes.takeAll());
}

// ---- The floor: the mandated file calls of an install, and nothing else -------
//
// "floor ARCHIVE INSTALLER WORK" does, over the release's files (inflated
// into memory before the clock starts) and the uninstaller, only the file
// calls an install must make, through the installer's own file layer:
//   staging    every file created, written and flushed into a staging
//              folder, eight flushes in flight (each folder made once);
//   placement  per file, in order: the target examined, its folder made, a
//              leftover incoming name removed, the incoming copy created,
//              written and flushed (eight in flight ahead of the moves),
//              moved over the target written through once its own flush is
//              taken, and the staged and the placed file read back and
//              compared with each other.
// Printed in milliseconds: floor_staging, floor_placement, floor (their sum),
// and "files". No digest, no inflating, no removal of staging: the least an
// install can spend on its files under this system. Then, in the same
// process, the installer's own functions over the same files: ours_unpack
// (extractArchive with the staged digests, the uninstaller's copy) and
// ours_place (installFilesTransaction, staged copies removed), the digest of
// the archive (taken beside the installer's start) left out.
int floorParts(const std::string& archivePath, const std::string& installerPath, const std::string& work) {
    check(removeAll(work));
    const std::string staging = joinPath({work, "Temp", "Staging"});
    const std::string install = joinPath({work, "Local", "Programs", "KorvaLendo"});
    check(mkdirAll(staging));
    MappedFile archiveFile, installerFile;
    if (!mapFile(archivePath, archiveFile)) die("cannot map " + archivePath);
    if (!mapFile(installerPath, installerFile)) die("cannot map " + installerPath);
    const std::span<const uint8_t> archive{archiveFile.data, archiveFile.size};
    const std::span<const uint8_t> installer{installerFile.data, installerFile.size};
    zip::Archive zipArchive;
    if (zipArchive.open(archive) != zip::Fault::none) die("not a ZIP archive: " + archivePath);
    // KORVA_BENCH_OURS_ONLY=1 leaves the floor out, and prints the process's
    // peak memory after the installer's functions alone.
    const bool oursOnly = getEnv("KORVA_BENCH_OURS_ONLY") == "1";
    const std::vector<ReleaseFile> release =
        oursOnly ? std::vector<ReleaseFile>() : inflateRelease(archive, zipArchive, installer);

    double stagingMs = 0, placementMs = 0;
    if (!oursOnly) {
        Timer t(stagingMs);
        FlushesInFlight flushes;
        std::vector<std::string> folders;
        for (const ReleaseFile& file : release) {
            const std::string path = joinPath({staging, file.rel});
            if (std::string folder = parentPath(path);
                std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                check(mkdirAll(folder));
                folders.push_back(std::move(folder));
            }
            while (flushes.pending() >= flushes.inFlight()) check(flushes.takeOldest());
            Expected<File> out = File::open(path, createAlone);
            if (!out) die(out.error().message());
            check(out->writeAll(file.data));
            flushes.hand(std::move(*out));
        }
        check(flushes.takeAll());
    }
    if (!oursOnly) {
        Timer t(placementMs);
        FlushesInFlight flushes;
        size_t placed = 0;
        auto placeOldest = [&] {
            const ReleaseFile& file = release[placed++];
            const std::string target = joinPath({install, file.rel});
            check(flushes.takeOldest());
            check(moveFile(target + ".install-new", target, MoveMode::writtenThrough));
            Expected<std::vector<uint8_t>> a = readFile(joinPath({staging, file.rel}));
            Expected<std::vector<uint8_t>> b = readFile(target);
            if (!a || !b || *a != *b) die("placed file differs: " + file.rel);
        };
        for (const ReleaseFile& file : release) {
            while (flushes.pending() >= flushes.inFlight()) placeOldest();
            const std::string target = joinPath({install, file.rel});
            const std::string incoming = target + ".install-new";
            Expected<PathKind> kind = examinePath(target);
            if (!kind) die(kind.error().message());
            check(mkdirAll(parentPath(target)));
            if (Status err = removePath(incoming); err && !isNotExist(*err)) die(err->message());
            Expected<File> out = File::open(incoming, createShared);
            if (!out) die(out.error().message());
            check(out->writeAll(file.data));
            flushes.hand(std::move(*out));
        }
        while (placed < release.size()) placeOldest();
    }
    printf("files %zu\nfloor_staging %.1f\nfloor_placement %.1f\nfloor %.1f\n", release.size(), stagingMs,
           placementMs, stagingMs + placementMs);
    fflush(stdout);

    // The installer's own functions over the same files in the same process
    // right after: the unpacking (extractArchive, the uninstaller's copy
    // with its digest) and the placement (installFilesTransaction, the
    // staged copies removed, the staged digests handed on).
    check(removeAll(work));
    check(mkdirAll(staging));
    double unpackMs = 0, placeMs = 0;
    std::vector<std::string> list;
    StagedDigests stagedDigests;
    const std::string expected = hashBytes(archive);
    {
        Timer t(unpackMs);
        auto extracted = extractArchive(archive, expected, staging, {}, &stagedDigests, [&] { return expected; });
        if (!extracted) die(extracted.error().message());
        list = std::move(*extracted);
        stageUninstaller(installerPath, staging, stagedDigests);
        list.emplace_back("KorvaLendo.Uninstall.exe");
    }
    {
        Timer t(placeMs);
        TransactionOptions options;
        // KORVA_BENCH_KEEP_STAGED=1 keeps the staged copies: the share of
        // their removal beside the placement.
        options.removeStagedCopies = getEnv("KORVA_BENCH_KEEP_STAGED") != "1";
        options.stagedDigests = &stagedDigests;
        auto state = installFilesTransaction(staging, install, list, options);
        if (!state) die(state.error().message());
    }
    printf("ours_unpack %.1f\nours_place %.1f\n", unpackMs, placeMs);
    if (oursOnly) printf("ours_peak_private_mib %.1f\n", peakMemory().privatePeakMiB);
    fflush(stdout);
    check(removeAll(work));
    return 0;
}

int installParts(const std::string& archivePath, const std::string& installerPath, const std::string& work) {
    check(removeAll(work));
    const std::string staging = joinPath({work, "Temp", "Staging"});
    const std::string install = joinPath({work, "Local", "Programs", "KorvaLendo"});
    MappedFile archiveFile, installerFile;
    if (!mapFile(archivePath, archiveFile)) die("cannot map " + archivePath);
    if (!mapFile(installerPath, installerFile)) die("cannot map " + installerPath);
    const std::span<const uint8_t> archive{archiveFile.data, archiveFile.size};
    const std::span<const uint8_t> installer{installerFile.data, installerFile.size};

    double digest = 0;
    std::string expected;
    {
        Timer t(digest);
        expected = hashBytes(archive);
    }
    zip::Archive zipArchive;
    if (zipArchive.open(archive) != zip::Fault::none) die("not a ZIP archive: " + archivePath);

    double inflating = 0, crc = 0, writeStaged = 0, writeIncoming = 0, checkDigests = 0, rename = 0,
           writePlain = 0;
    uint64_t files = 0, bytes = 0;
    // Every file's content inflated into memory first; each part below then
    // goes over all files, its flushes in flight as the installer keeps them.
    const std::vector<ReleaseFile> release = inflateRelease(archive, zipArchive, installer, &inflating, &crc);
    for (const ReleaseFile& file : release) {
        ++files;
        bytes += file.data.size();
    }
    {
        Timer t(writeStaged);
        writeInFlight(release, [&](const ReleaseFile& f) { return joinPath({staging, f.rel}); });
    }
    {
        Timer t(writeIncoming);
        writeInFlight(release, [&](const ReleaseFile& f) { return joinPath({install, f.rel}) + ".install-new"; });
    }
    for (const ReleaseFile& file : release) {
        const std::string target = joinPath({install, file.rel});
        Timer t(rename);
        if (!MoveFileExW(winPath(target + ".install-new").c_str(), winPath(target).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            die("cannot move " + target + ".install-new");
        }
    }
    for (const ReleaseFile& file : release) {
        // The staged side's digest of the bytes on their way into the
        // incoming copy, the placed file read back.
        Timer t(checkDigests);
        const std::string stagedDigest = hashBytes(file.data);
        auto placedDigest = hashFile(joinPath({install, file.rel}));
        if (!placedDigest || *placedDigest != stagedDigest) die("digests differ: " + file.rel);
    }
    for (const ReleaseFile& file : release) {
        Timer t(writePlain);
        writeWhole(joinPath({work, "Plain", file.rel}), file.data, false);
    }

    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(joinPath({work, "Local"})).c_str());
    const ChildTimes children = runChildren(work, install, bytes);

    // The installer's own functions over the same bytes.
    double removeStaged = 0;
    {
        Timer t(removeStaged);
        check(removeAll(staging));
    }
    check(removeAll(install));
    check(mkdirAll(staging));
    double oursExtract = 0, oursUninstaller = 0, oursTransaction = 0;
    std::vector<std::string> list;
    StagedDigests stagedDigests;  // as the installer hands them on
    {
        Timer t(oursExtract);
        auto extracted = extractArchive(archive, expected, staging, {}, &stagedDigests);
        if (!extracted) die(extracted.error().message());
        list = std::move(*extracted);
    }
    {
        Timer t(oursUninstaller);
        // With its digest, filed for the transaction as the installer does.
        stageUninstaller(installerPath, staging, stagedDigests);
    }
    list.emplace_back("KorvaLendo.Uninstall.exe");
    {
        Timer t(oursTransaction);
        TransactionOptions options;
        options.removeStagedCopies = true;  // as the installer places them
        options.stagedDigests = &stagedDigests;
        auto state = installFilesTransaction(staging, install, list, options);
        if (!state) die(state.error().message());
    }

    // A leftover of the same files, as a killed run leaves its staging
    // folder, cleared as the next run's start clears it.
    double leftoverExtract = 0, clearLeftover = 0;
    {
        const std::string leftover = joinPath({work, "Temp", "KorvaLendoRelease-1"});
        check(mkdirAll(leftover));
        {
            Timer t(leftoverExtract);
            auto extracted = extractArchive(archive, expected, leftover);
            if (!extracted) die(extracted.error().message());
        }
        {
            Timer t(clearLeftover);
            check(removeAllUnlessHeld(leftover));
        }
    }

    printf("flushes_in_flight %zu\n", kFlushesInFlight);
    printf("files %llu\nbytes %llu\n", static_cast<unsigned long long>(files),
           static_cast<unsigned long long>(bytes));
    printf("digest %.1f\ninflate %.1f\ncrc %.1f\nwrite_staged %.1f\nwrite_incoming %.1f\n", digest, inflating, crc,
           writeStaged, writeIncoming);
    printf("check_digests %.1f\nrename %.1f\nwrite_plain %.1f\nremove_staged %.1f\n", checkDigests, rename,
           writePlain, removeStaged);
    double childrenTotal = 0;
    for (const auto& [name, ms] : children.alone) {
        printf("child_%s %.1f\n", name.c_str(), ms);
        childrenTotal += ms;
    }
    printf("children %.1f\n", childrenTotal);
    printf("reg_runs %zu\nreg_together %.1f\nshell_together %.1f\n", children.regRuns, children.regTogether,
           children.shellTogether);
    printf("sqlite_probe %.1f\nchecks_together %.1f\n", children.sqliteProbe, children.checksTogether);
    printf("ours_extract %.1f\nours_uninstaller %.1f\nours_transaction %.1f\n", oursExtract, oursUninstaller,
           oursTransaction);
    printf("leftover_extract %.1f\nclear_leftover %.1f\n", leftoverExtract, clearLeftover);
    fflush(stdout);
    check(removeAll(work));
    return 0;
}

// ---- The removals against the unpacking ----------------------------------------
//
// "clear [ARCHIVE]" unpacks the release (extractArchive) into a folder of
// TEMP named as a staging folder, and removes it again, in each round three
// times: as a leftover staging folder is cleared at a run's start
// (removeAllUnlessHeld), as the run's own staging folder and the uninstall
// mode's Resources go (removeAll), and by a plain removal that follows any
// link (FindFirstFileW, DeleteFileW, RemoveDirectoryW), for comparison; and
// once more file by file, as the placement removes each staged copy
// (OwnTree::removeFile), against removing each by its path (removePath).
// Prints the medians of the rounds (KORVA_BENCH_ROUNDS, 3 unless set).

// Removes the folder and everything in it by name, following links.
bool removePlainly(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ok = removePlainly(path) && ok;
        } else {
            ok = DeleteFileW(path.c_str()) != 0 && ok;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return RemoveDirectoryW(folder.c_str()) != 0 && ok;
}

int clearParts(std::span<const uint8_t> archive, const char* label, int rounds) {
    const std::string digest = hashBytes(archive);
    Expected<std::string> temp = tempDirectory();
    if (!temp) die(temp.error().message());
    const std::string leftover = joinPath({*temp, "KorvaLendoRelease-" + std::to_string(GetCurrentProcessId())});
    std::vector<double> unpack, clear, removal, plain, oneByOne, byPath;
    size_t files = 0;
    std::vector<std::string> list;
    auto unpacked = [&] {
        (void)removeAll(leftover);
        check(makeDirectory(leftover));
        auto start = Clock::now();
        auto result = extractArchive(archive, digest, leftover);
        if (!result) die(result.error().message());
        files = result->size();
        list = std::move(*result);
        return milliseconds(start);
    };
    auto timed = [](auto&& work) {
        const auto start = Clock::now();
        work();
        return milliseconds(start);
    };
    for (int round = 0; round < rounds; ++round) {
        unpack.push_back(unpacked());
        clear.push_back(timed([&] { check(removeAllUnlessHeld(leftover)); }));
        unpacked();
        removal.push_back(timed([&] { check(removeAll(leftover)); }));
        unpacked();
        plain.push_back(timed([&] {
            if (!removePlainly(winPath(leftover))) die("the plain removal failed");
        }));
        if (isDirectory(leftover)) die("a removal left " + leftover);
        unpacked();
        oneByOne.push_back(timed([&] {
            Expected<OwnTree> tree = OwnTree::open(leftover);
            if (!tree) die(tree.error().message());
            for (const std::string& rel : list) check(tree->removeFile(rel));
        }));
        unpacked();
        byPath.push_back(timed([&] {
            for (const std::string& rel : list) check(removePath(joinPath({leftover, rel})));
        }));
    }
    (void)removeAll(leftover);
    const double unpacking = median(unpack);
    printf("%s: %zu files, %d rounds, medians (ms)\n", label, files, rounds);
    auto line = [&](const char* what, double ms) {
        printf("  %-58s %9.1f ms  %5.2f of the unpacking  %6.1f us per file\n", what, ms, ms / unpacking,
               1000 * ms / files);
    };
    line("unpacking (extractArchive)", unpacking);
    line("clearing it as a leftover (removeAllUnlessHeld)", median(clear));
    line("removing it as the run's end and the uninstall do (removeAll)", median(removal));
    line("plain removal by name, links followed", median(plain));
    line("its files one by one as staged copies go (OwnTree::removeFile)", median(oneByOne));
    line("its files one by one by their paths (removePath)", median(byPath));
    return 0;
}

// Small files written and flushed as the installer writes its staged and
// incoming copies (File, FlushesInFlight), with 1, 2, 4, 8 and 16 in flight:
// the milliseconds a file costs with each.
std::string nameOf(size_t i) { return "file-" + std::to_string(i) + ".bin"; }

int flushesInFlight(const std::string& work, size_t count) {
    const std::vector<uint8_t> content = generatedContent(4096, 7);
    printf("flushes_in_flight %zu (the installer's)\n", kFlushesInFlight);
    {
        // The floor: the same files written and closed without a flush.
        check(removeAll(work));
        check(mkdirAll(work));
        const auto start = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            Expected<File> file = File::open(joinPath({work, "file-" + std::to_string(i) + ".bin"}), createAlone);
            if (!file) die(file.error().message());
            check(file->writeAll(content));
            file->close();
        }
        printf("unflushed %.3f ms a file\n", milliseconds(start) / static_cast<double>(count));
    }
    for (size_t inFlight : {1, 2, 4, 8, 16}) {
        check(removeAll(work));
        check(mkdirAll(work));
        const auto start = Clock::now();
        {
            FlushesInFlight flushes(inFlight);
            for (size_t i = 0; i < count; ++i) {
                while (flushes.pending() >= flushes.inFlight()) check(flushes.takeOldest());
                Expected<File> file = File::open(joinPath({work, "file-" + std::to_string(i) + ".bin"}), createAlone);
                if (!file) die(file.error().message());
                check(file->writeAll(content));
                flushes.hand(std::move(*file));
            }
            check(flushes.takeAll());
        }
        printf("in_flight_%zu %.3f ms a file\n", inFlight, milliseconds(start) / static_cast<double>(count));
        fflush(stdout);
    }
    // The same with each file then moved over one that stands, written
    // through, in the order written, as the transaction places its copies:
    // each move once its own file's flush is taken, while the flushes of the
    // files after it are in flight.
    for (size_t inFlight : {size_t{1}, kFlushesInFlight}) {
        check(removeAll(work));
        check(mkdirAll(work));
        for (size_t i = 0; i < count; ++i) check(writeFile(joinPath({work, nameOf(i)}), "old"));
        const auto start = Clock::now();
        {
            FlushesInFlight flushes(inFlight);
            size_t moved = 0;
            auto moveOldest = [&] {
                check(flushes.takeOldest());
                check(moveFile(joinPath({work, nameOf(moved) + ".new"}), joinPath({work, nameOf(moved)}),
                               MoveMode::writtenThrough));
                ++moved;
            };
            for (size_t i = 0; i < count; ++i) {
                while (flushes.pending() >= flushes.inFlight()) moveOldest();
                Expected<File> file = File::open(joinPath({work, nameOf(i) + ".new"}), createAlone);
                if (!file) die(file.error().message());
                check(file->writeAll(content));
                flushes.hand(std::move(*file));
            }
            while (flushes.pending() > 0) moveOldest();
        }
        printf("in_flight_%zu_moved %.3f ms a file\n", inFlight, milliseconds(start) / static_cast<double>(count));
        fflush(stdout);
    }
    check(removeAll(work));
    return 0;
}

// ---- A hand-over between two threads --------------------------------------------
//
// "handover [N]": N round trips between two threads through a mutex and a
// condition variable (std::mutex, std::condition_variable, as the extraction,
// the digests and the flushes in flight hand their work over), each side
// waiting for the other's turn: the cost of one hand-over that wakes a
// waiting thread and of its answer. Prints the microseconds a round trip.
int handovers(size_t count) {
    std::mutex mutex;
    std::condition_variable changed;
    size_t turn = 0;  // even: the other thread's turn, odd: this one's
    std::thread other([&] {
        for (size_t i = 0; i < count; ++i) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return turn == 2 * i; });
            ++turn;
            lock.unlock();
            changed.notify_all();
        }
    });
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return turn == 2 * i + 1; });
        ++turn;
        lock.unlock();
        changed.notify_all();
    }
    const double ms = milliseconds(start);
    other.join();
    printf("handover_round_trip %.1f us (%zu round trips)\n", 1000 * ms / static_cast<double>(count), count);
    return 0;
}

// ---- Many children started at once --------------------------------------------

// "starts N ROUNDS HOW": in each round N children (reg.exe QUERY of a key that
// is there) are started one after another without waiting, and then waited
// for, as the installer writes its uninstall entry. HOW is how each is started:
//     ours     the installer's own start (system/process.h): standard handles
//              of their own, handed over in a handle list
//     bare     CreateProcessW with nothing inherited, no standard handles
//     std      standard handles of their own, inherited without a list
//     serial   the installer's own start, each child waited for before the next
// Prints each refused start's error and the count of refusals by code; exit
// code 1 when any start was refused.
int starts(int count, int rounds, const std::string& how) {
    const std::string reg = joinPath({getEnv("SystemRoot").empty() ? "C:\\windows" : getEnv("SystemRoot"),
                                      "system32", "reg.exe"});
    const std::vector<std::string> args = {"QUERY", "HKCU\\Software", "/ve"};
    std::map<DWORD, int> refused;
    int started = 0, failedExit = 0;
    auto bare = [&](bool standardHandles) -> Expected<StartedProcess> {
        std::wstring line = toWide(buildCommandLine(reg, args));
        STARTUPINFOW info{};
        info.cb = sizeof info;
        UniqueHandle in, out;
        if (standardHandles) {
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            in.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
            out.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr));
            info.dwFlags = STARTF_USESTDHANDLES;
            info.hStdInput = in.get();
            info.hStdOutput = out.get();
            info.hStdError = out.get();
        }
        PROCESS_INFORMATION created{};
        if (!CreateProcessW(toWide(reg).c_str(), line.data(), nullptr, nullptr, standardHandles, CREATE_NO_WINDOW,
                            nullptr, nullptr, &info, &created)) {
            DWORD code = GetLastError();
            return fail(Error("fork/exec " + reg + ": " + systemMessage(code), code));
        }
        return StartedProcess{UniqueHandle(created.hProcess), UniqueHandle(created.hThread)};
    };
    auto startOne = [&]() -> Expected<StartedProcess> {
        if (how == "bare") return bare(false);
        if (how == "std") return bare(true);
        return startProcess(reg, args, StartOptions{});
    };
    auto ended = [&](const StartedProcess& child) {
        WaitForSingleObject(child.process.get(), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(child.process.get(), &code);
        if (code != 0) ++failedExit;
    };
    const auto begin = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        std::vector<StartedProcess> children;
        for (int i = 0; i < count; ++i) {
            auto child = startOne();
            if (!child) {
                ++refused[child.error().code()];
                printf("round %d, start %d: %s (error %u)\n", round, i, child.error().message().c_str(),
                       static_cast<unsigned>(child.error().code()));
                continue;
            }
            ++started;
            if (how == "serial") {
                ended(*child);
            } else {
                children.push_back(std::move(*child));
            }
        }
        for (const StartedProcess& child : children) ended(child);
    }
    int total = 0;
    for (const auto& [code, n] : refused) {
        printf("refused %d with error %u\n", n, static_cast<unsigned>(code));
        total += n;
    }
    printf("%s: %d started, %d refused, %d ended with a non-zero code, in %.1f s\n", how.c_str(), started, total,
           failedExit, seconds(begin));
    return total == 0 ? 0 : 1;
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
    if (mode == "clear" && argc <= 3) {
        const int clearRounds = getEnv("KORVA_BENCH_ROUNDS").empty() ? 3 : rounds;
        if (argc == 2) return clearParts(releasePayload(), "embedded payload", clearRounds);
        MappedFile m;
        if (!mapFile(argv[2], m)) {
            fprintf(stderr, "cannot map %s\n", argv[2]);
            return 1;
        }
        return clearParts({m.data, m.size}, argv[2], clearRounds);
    }
    if (mode == "install" && argc == 5) {
        return installParts(argv[2], argv[3], argv[4]);
    }
    if (mode == "floor" && argc == 5) {
        return floorParts(argv[2], argv[3], argv[4]);
    }
    if (mode == "flushes" && (argc == 3 || argc == 4)) {
        return flushesInFlight(argv[2], argc == 4 ? std::stoul(argv[3]) : 400);
    }
    if (mode == "handover" && (argc == 2 || argc == 3)) {
        return handovers(argc == 3 ? std::stoul(argv[2]) : 10000);
    }
    if (mode == "starts" && argc == 5) {
        return starts(std::stoi(argv[2]), std::stoi(argv[3]), argv[4]);
    }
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
    fprintf(stderr,
            "usage: payload_bench make OUT.zip [MiB] | run [ARCHIVE.zip] | install|floor ARCHIVE.zip INSTALLER.exe WORK\n"
            "       | clear [ARCHIVE.zip] | flushes WORK [FILES] | handover [N] | starts N ROUNDS ours|bare|std|serial\n");
    return 2;
}
