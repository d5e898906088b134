// The benchmark's measure of the work an install must do, each part alone,
// over the same bytes as the install: the machine's limits that the
// installer's own time is set beside.
//
//     korva_parts <release.zip> <installer.exe> <work folder>
//
// The work folder is emptied first. Printed, one per line, in milliseconds:
//
//     digest          SHA-256 of the archive (bcrypt, as the installer)
//     inflate         raw inflate of every release entry, output discarded
//     crc             CRC-32 of the inflated content
//     write_staged    create, write, flush and close every release file and
//                     the uninstaller (the installer's own bytes) in a
//                     staging folder, parent folders made on the way
//     write_incoming  the same again in the install folder (the incoming
//                     copies)
//     check_digests   read each staged and each placed file whole and take
//                     its SHA-256 (the two digests of the check)
//     rename          move each incoming copy onto its name, written through
//     child <name>    each child process of an install, started alone with
//                     the installer's command line, hidden, and waited for;
//                     the application only started, as the installer does
//     children        their sum
// and "files" and "bytes": how many files the install places, and their size.
#include <windows.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/handle.h"
#include "base/text.h"
#include "payload/hash.h"
#include "payload/paths.h"
#include "payload/release_rules.h"
#include "payload/zip_reader.h"
#include "system/process.h"

namespace {

using korva::joinPath;
using korva::toUtf8;
using korva::toWide;
using korva::UniqueHandle;

constexpr DWORD kChunk = 8 << 20;

double nowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Adds the time of whatever runs in its scope to a total.
class Timer {
public:
    explicit Timer(double& total) : total_(total), start_(nowMs()) {}
    ~Timer() { total_ += nowMs() - start_; }

private:
    double& total_;
    double start_;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "korva_parts: %s\n", what.c_str());
    std::exit(1);
}

void check(const korva::Status& status) {
    if (status) die(status->message());
}

// The entry's deflate or stored data, behind its local header.
std::span<const uint8_t> entryData(std::span<const uint8_t> archive, const korva::zip::Entry& e) {
    const uint8_t* h = archive.data() + e.headerOffset;
    const size_t nameLen = h[26] | h[27] << 8, extraLen = h[28] | h[29] << 8;
    return archive.subspan(e.headerOffset + 30 + nameLen + extraLen, e.compressedSize);
}

// Inflates (or copies, when stored) the entry's data in pieces of at most
// out.size() bytes, handing each piece to `take`; returns the time spent in
// zlib alone.
template <class Take>
double inflateEntry(std::span<const uint8_t> data, uint16_t method, std::span<uint8_t> out, Take take) {
    double spent = 0;
    if (method == korva::zip::methodStored) {
        for (size_t at = 0; at < data.size(); at += out.size()) {
            take(data.subspan(at, std::min(out.size(), data.size() - at)));
        }
        return spent;
    }
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) die("inflateInit2 failed");
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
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
    return spent;
}

void writeWhole(const std::string& path, std::span<const uint8_t> content) {
    check(korva::mkdirAll(korva::parentPath(path)));
    UniqueHandle file(CreateFileW(korva::winPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) die("cannot create " + path);
    for (size_t at = 0; at < content.size();) {
        DWORD wrote = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(kChunk, content.size() - at));
        if (!WriteFile(file.get(), content.data() + at, want, &wrote, nullptr) || wrote == 0) {
            die("cannot write " + path);
        }
        at += wrote;
    }
    if (!FlushFileBuffers(file.get()) || !file.close()) die("cannot flush " + path);
}

std::string readDigest(const std::string& path, std::vector<uint8_t>& buffer) {
    UniqueHandle file(CreateFileW(korva::winPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.get(), &size)) die("cannot open " + path);
    buffer.resize(static_cast<size_t>(size.QuadPart));
    for (size_t at = 0; at < buffer.size();) {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(kChunk, buffer.size() - at));
        if (!ReadFile(file.get(), buffer.data() + at, want, &got, nullptr) || got == 0) die("cannot read " + path);
        at += got;
    }
    return korva::hashBytes(buffer);
}

// Starts a program through the installer's own start of a child process
// (hidden unless it is the application, standard handles on the null
// device); waits for it unless `wait` is false. Returns the milliseconds
// until it ended, or until it was started.
double runChild(const std::string& name, const std::vector<std::string>& args, bool hidden, bool wait,
                const std::string& directory = "") {
    korva::StartOptions options;
    options.hidden = hidden;
    if (!directory.empty()) options.workingDirectory = directory;
    const double start = nowMs();
    auto child = korva::startProcess(name, args, options);
    if (!child) die(child.error().message());
    if (wait) WaitForSingleObject(child->process.get(), INFINITE);
    const double spent = nowMs() - start;
    if (!wait) WaitForSingleObject(child->process.get(), INFINITE);  // not timed
    DWORD code = 0;
    GetExitCodeProcess(child->process.get(), &code);
    if (code != 0) die(name + " ended with " + korva::exitStatusText(code));
    return spent;
}

std::string doubledQuotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += c;
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: korva_parts <release.zip> <installer.exe> <work folder>\n");
        return 2;
    }
    const std::string archivePath = toUtf8(argv[1]), installerPath = toUtf8(argv[2]), work = toUtf8(argv[3]);
    check(korva::removeAll(work));
    const std::string staging = joinPath({work, "Temp", "Staging"});
    const std::string install = joinPath({work, "Local", "Programs", "KorvaLendo"});

    auto archive = korva::readFile(archivePath);
    if (!archive) die(archive.error().message());
    auto installer = korva::readFile(installerPath);
    if (!installer) die(installer.error().message());

    double digest = 0;
    {
        Timer t(digest);
        if (korva::hashBytes(*archive).size() != 64) die("SHA-256 failed");
    }

    korva::zip::Archive zip;
    if (zip.open(*archive) != korva::zip::Fault::none) die("not a ZIP archive: " + archivePath);

    double inflating = 0, crc = 0, writeStaged = 0, writeIncoming = 0, checkDigests = 0, rename = 0;
    uint64_t files = 0, bytes = 0;
    std::vector<uint8_t> buffer(256 * 1024), content, readBack;
    std::vector<std::string> placed;
    auto placeOne = [&](const std::string& rel, std::span<const uint8_t> data) {
        const std::string stagedPath = joinPath({staging, rel});
        const std::string target = joinPath({install, rel});
        const std::string incoming = target + ".install-new";
        {
            Timer t(writeStaged);
            writeWhole(stagedPath, data);
        }
        {
            Timer t(writeIncoming);
            writeWhole(incoming, data);
        }
        {
            Timer t(rename);
            if (!MoveFileExW(korva::winPath(incoming).c_str(), korva::winPath(target).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                die("cannot move " + incoming);
            }
        }
        {
            Timer t(checkDigests);
            if (readDigest(stagedPath, readBack) != readDigest(target, readBack)) die("digests differ: " + rel);
        }
        ++files;
        bytes += data.size();
    };
    for (const korva::zip::Entry& e : zip.entries()) {
        korva::ReleaseEntryPath path = korva::releaseEntryPath(e.name);
        if (path.action != korva::ReleaseEntryPath::extract) continue;
        content.clear();
        content.reserve(e.size);
        uLong sum = crc32(0, nullptr, 0);
        inflating += inflateEntry(entryData(*archive, e), e.method, buffer, [&](std::span<const uint8_t> piece) {
            {
                Timer t(crc);
                sum = crc32(sum, piece.data(), static_cast<uInt>(piece.size()));
            }
            content.insert(content.end(), piece.begin(), piece.end());
        });
        if (sum != e.crc || content.size() != e.size) die("damaged entry: " + std::string(e.name));
        placeOne(path.rel, content);
    }
    placeOne("KorvaLendo.Uninstall.exe", *installer);

    // The child processes of an install, with the installer's command lines.
    const std::string localDir = joinPath({work, "Local"}), roaming = joinPath({work, "Roaming"}),
                      profile = joinPath({work, "Profile"});
    check(korva::mkdirAll(roaming));
    check(korva::mkdirAll(profile));
    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(localDir).c_str());
    SetEnvironmentVariableW(L"APPDATA", toWide(roaming).c_str());
    SetEnvironmentVariableW(L"USERPROFILE", toWide(profile).c_str());
    SetEnvironmentVariableW(L"KORVALENDO_SAMPLE_REPORT", toWide(joinPath({work, "application-started.txt"})).c_str());
    const std::string app = joinPath({install, "KorvaLendo.exe"});
    const std::string desktopLink = joinPath({profile, "Desktop", "KorvaLendo.lnk"});
    const std::string startLink =
        joinPath({roaming, "Microsoft", "Windows", "Start Menu", "Programs", "KorvaLendo.lnk"});
    check(korva::mkdirAll(korva::parentPath(desktopLink)));
    check(korva::mkdirAll(korva::parentPath(startLink)));
    const std::string script =
        "$w=New-Object -ComObject WScript.Shell; $s=$w.CreateShortcut('" + doubledQuotes(desktopLink) +
        "'); $s.TargetPath='" + doubledQuotes(app) + "'; $s.WorkingDirectory='" + doubledQuotes(install) +
        "'; $s.Description='KorvaLendo - privé financiën lokaal op je pc'; $s.Save(); $t=$w.CreateShortcut('" +
        doubledQuotes(startLink) + "'); $t.TargetPath='" + doubledQuotes(app) + "'; $t.WorkingDirectory='" +
        doubledQuotes(install) + "'; $t.Description='KorvaLendo'; $t.Save()";
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";
    const std::string uninstaller = joinPath({install, "KorvaLendo.Uninstall.exe"});
    struct Value {
        const char* name;
        const char* type;
        std::string data;
    };
    const Value values[] = {
        {"DisplayName", "REG_SZ", "KorvaLendo"},
        {"Publisher", "REG_SZ", "Dovremark"},
        {"DisplayVersion", "REG_SZ", "0.19.2"},
        {"InstallLocation", "REG_SZ", install},
        {"UninstallString", "REG_SZ", "\"" + uninstaller + "\" /uninstall"},
        {"NoModify", "REG_DWORD", "1"},
        {"NoRepair", "REG_DWORD", "1"},
    };

    std::vector<std::pair<std::string, double>> children;
    children.emplace_back("tasklist",
                          runChild("tasklist.exe", {"/FI", "IMAGENAME eq KorvaLendo.exe", "/NH"}, true, true));
    children.emplace_back("powershell", runChild("powershell.exe",
                                                 {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                  "-Command", script},
                                                 true, true));
    double reg = 0;
    for (const Value& v : values) {
        reg += runChild("reg.exe", {"ADD", key, "/v", v.name, "/t", v.type, "/d", v.data, "/f"}, true, true);
    }
    children.emplace_back("reg_x7", reg);
    children.emplace_back("application", runChild(app, {}, false, false, install));

    double childrenTotal = 0;
    std::printf("files %llu\nbytes %llu\n", static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(bytes));
    std::printf("digest %.1f\ninflate %.1f\ncrc %.1f\nwrite_staged %.1f\nwrite_incoming %.1f\n", digest, inflating,
                crc, writeStaged, writeIncoming);
    std::printf("check_digests %.1f\nrename %.1f\n", checkDigests, rename);
    for (const auto& [name, ms] : children) {
        std::printf("child_%s %.1f\n", name.c_str(), ms);
        childrenTotal += ms;
    }
    std::printf("children %.1f\n", childrenTotal);
    std::fflush(stdout);
    check(korva::removeAll(work));
    return 0;
}
