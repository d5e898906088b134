#include "tests/support/small_volume.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/handle.h"
#include "base/text.h"
#include "tests/support/unix_shell.h"

namespace korva::testing {

namespace {

using namespace std::chrono_literals;

uint64_t totalBytes(const std::string& folder) {
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(toWide(folder).c_str(), nullptr, &total, nullptr)) return 0;
    return total.QuadPart;
}

}  // namespace

SmallVolume::SmallVolume(const std::string& folder, uint64_t bytes) : folder_(folder) {
    const uint64_t page = 4096;
    bytes_ = (bytes + page - 1) / page * page;
    unixFolder_ = unixPath(folder);
    if (unixFolder_.empty()) {
        reason_ = "no Linux path for " + folder + " (not under Wine?)";
        return;
    }
    if (totalBytes(folder) == bytes_) {
        reason_ = folder + " already lies on a volume of that size";
        return;
    }
    std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes_) + " korva-small-volume " +
                          shellQuoted(unixFolder_);
    if (!startShell(command)) {
        reason_ = "cannot start /bin/sh for: " + command;
        return;
    }
    mounted_ = waitFor([&] { return totalBytes(folder_) == bytes_; });
    if (!mounted_) {
        reason_ = "mounting was refused: " + command;
    }
}

SmallVolume::~SmallVolume() {
    if (!mounted_) return;
    // Lazily: a handle the installer's processes left behind does not keep
    // the volume.
    startShell("umount -l " + shellQuoted(unixFolder_));
    waitFor([&] { return totalBytes(folder_) != bytes_; });
}

uint64_t freeBytes(const std::string& folder) {
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(toWide(folder).c_str(), &free, nullptr, nullptr)) return 0;
    return free.QuadPart;
}

uint64_t fillVolume(const std::string& folder) {
    std::string path = folder + "\\een ander programma.bin";
    UniqueHandle file(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 0;
    std::vector<char> block(1 << 20, 'x');
    uint64_t written = 0;
    for (DWORD size = static_cast<DWORD>(block.size()); size >= 512;) {
        DWORD wrote = 0;
        if (WriteFile(file.get(), block.data(), size, &wrote, nullptr) && wrote == size) {
            written += wrote;
        } else {
            written += wrote;
            size /= 2;
        }
    }
    FlushFileBuffers(file.get());
    return written;
}

}  // namespace korva::testing
