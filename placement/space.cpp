#include "placement/space.h"

#include <windows.h>

#include <optional>

#include "base/files/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "placement/transaction.h"

namespace korva {

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;

bool sameVolume(const VolumeSpace& a, const VolumeSpace& b) {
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

Status fits(const VolumeSpace& volume, uint64_t needed) {
    if (needed <= volume.available) {
        return {};
    }
    uint64_t neededMb = needed / kMegabyte + (needed % kMegabyte != 0 ? 1 : 0);
    uint64_t freeMb = volume.available / kMegabyte;
    return Error("onvoldoende schijfruimte op " + volumeText(volume.root) + ": " + std::to_string(neededMb) +
                 " MB nodig, " + std::to_string(freeMb) + " MB vrij")
        .withKind(ErrorKind::diskFull);
}

}  // namespace

Status checkFreeSpace(const std::string& staging, const std::string& install,
                      const std::vector<DeclaredFile>& release, const DeclaredFile& uninstaller) {
    std::optional<VolumeSpace> stagingVolume = volumeSpace(staging);
    std::optional<VolumeSpace> installVolume = volumeSpace(install);

    std::vector<DeclaredFile> files = release;
    files.push_back(uninstaller);
    uint64_t forStaging = 0;
    uint64_t forInstall = 0;
    // A path named twice is backed up once.
    PathsMet<bool> backedUp;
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
        Expected<std::pair<bool&, bool>> met = backedUp.meet(target);
        if (met && !met->second) {
            continue;
        }
        if (std::optional<uint64_t> size = existingFileSize(target)) {
            forInstall += allocated(*size, installVolume->cluster);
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
