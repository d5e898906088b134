#include "placement/space.h"

#include <windows.h>

#include <optional>
#include <set>

#include "base/fileio.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "placement/transaction.h"

namespace korva {

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;

// A volume as the check sees it.
struct Volume {
    std::wstring root;   // as GetVolumePathNameW gives it, with its trailing "\"
    uint64_t cluster = 4096;
    uint64_t available = 0;
};

std::optional<Volume> volumeOf(const std::string& directory) {
    std::wstring path = winPath(directory);
    Volume volume;
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!fsio::volumePathName(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        return std::nullopt;
    }
    root.resize(wcslen(root.c_str()));
    volume.root = root;
    if (!fsio::freeSpace(path.c_str(), volume.available)) {
        return std::nullopt;
    }
    uint64_t cluster = 0;
    if (fsio::clusterSize(root.c_str(), cluster) && cluster > 0) {
        volume.cluster = cluster;
    }
    return volume;
}

bool sameVolume(const Volume& a, const Volume& b) {
    return CompareStringOrdinal(a.root.c_str(), static_cast<int>(a.root.size()), b.root.c_str(),
                                static_cast<int>(b.root.size()), TRUE) == CSTR_EQUAL;
}

// The bytes a file of `size` bytes takes on the volume.
uint64_t allocated(uint64_t size, uint64_t cluster) {
    uint64_t units = size / cluster + (size % cluster != 0 ? 1 : 0);
    // Declared sizes are bounded by the release limits; no sum overflows.
    return units * cluster;
}

// "C:\" as it is; a volume mounted on a folder without its closing "\".
std::string volumeText(const std::wstring& root) {
    std::wstring text = root;
    if (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) {
        text.pop_back();
    }
    return toUtf8(text);
}

Status fits(const Volume& volume, uint64_t needed) {
    if (needed <= volume.available) {
        return {};
    }
    uint64_t neededMb = needed / kMegabyte + (needed % kMegabyte != 0 ? 1 : 0);
    uint64_t freeMb = volume.available / kMegabyte;
    return Error("onvoldoende schijfruimte op " + volumeText(volume.root) + ": " + std::to_string(neededMb) +
                 " MB nodig, " + std::to_string(freeMb) + " MB vrij");
}

}  // namespace

Status checkFreeSpace(const std::string& staging, const std::string& install,
                      const std::vector<DeclaredFile>& release, const DeclaredFile& uninstaller) {
    std::optional<Volume> stagingVolume = volumeOf(staging);
    std::optional<Volume> installVolume = volumeOf(install);

    std::vector<DeclaredFile> files = release;
    files.push_back(uninstaller);
    uint64_t forStaging = 0;
    uint64_t forInstall = 0;
    // A path named twice is backed up once.
    std::set<std::wstring> backedUp;
    for (const DeclaredFile& file : files) {
        if (stagingVolume) {
            forStaging += allocated(file.size, stagingVolume->cluster);
        }
        if (!installVolume) {
            continue;
        }
        forInstall += allocated(file.size, installVolume->cluster);
        std::string target = joinPath({install, file.rel});
        // A name the system cannot compare is counted again: more room asked
        // for, never less.
        Expected<std::wstring> key = comparedName(target);
        if (key && !backedUp.insert(std::move(*key)).second) {
            continue;
        }
        if (fileExists(target)) {
            if (Expected<uint64_t> size = fileSize(target)) {
                forInstall += allocated(*size, installVolume->cluster);
            }
        }
    }

    if (stagingVolume && installVolume && sameVolume(*stagingVolume, *installVolume)) {
        return fits(*installVolume, forStaging + forInstall);
    }
    if (stagingVolume) {
        if (Status err = fits(*stagingVolume, forStaging)) {
            return err;
        }
    }
    if (installVolume) {
        return fits(*installVolume, forInstall);
    }
    return {};
}

}  // namespace korva
