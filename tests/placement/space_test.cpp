// The space check on the volumes of this machine: what it counts, and the text
// of a run that does not fit.
#include "placement/space.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/text.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::TempDir;
using testing::writeText;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kHuge = uint64_t{1} << 40;  // more than any test machine has free

uint64_t freeMiB(const std::string& dir) {
    ULARGE_INTEGER free{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(toWide(dir).c_str(), &free, nullptr, nullptr));
    return free.QuadPart / kMiB;
}

uint64_t clusterOf(const std::string& dir) {
    wchar_t root[MAX_PATH + 1];
    EXPECT_TRUE(GetVolumePathNameW(toWide(dir).c_str(), root, MAX_PATH + 1));
    DWORD sectors = 0, bytes = 0, freeClusters = 0, clusters = 0;
    EXPECT_TRUE(GetDiskFreeSpaceW(root, &sectors, &bytes, &freeClusters, &clusters));
    return uint64_t{sectors} * bytes;
}

// "onvoldoende schijfruimte op <volume>: <N> MB nodig, <M> MB vrij", taken
// apart; the free space is what the check saw, which may differ a little from
// what the test sees.
struct Shortage {
    std::string volume;
    uint64_t needed = 0;
    uint64_t available = 0;
};
std::optional<Shortage> parse(const Status& status) {
    if (!status) return std::nullopt;
    std::smatch m;
    static const std::regex form("onvoldoende schijfruimte op (.+): ([0-9]+) MB nodig, ([0-9]+) MB vrij");
    if (!std::regex_match(status->message(), m, form)) {
        ADD_FAILURE() << status->message();
        return std::nullopt;
    }
    return Shortage{m[1], std::stoull(m[2]), std::stoull(m[3])};
}

TEST(FreeSpace, ARunThatFitsPasses) {
    TempDir dir;
    ASSERT_FALSE(mkdirAll(dir / "stage"));
    ASSERT_FALSE(mkdirAll(dir / "install"));
    EXPECT_EQ(testing::outcome(checkFreeSpace(dir / "stage", dir / "install",
                                              {{"KorvaLendo.exe", 3'000'000}, {"Resources\\a.png", 0}},
                                              {"KorvaLendo.Uninstall.exe", 7'000'000})),
              "success");
}

TEST(FreeSpace, OneVolumeCountsStagingIncomingCopiesAndBackups) {
    TempDir dir;
    const std::string stage = dir / "stage", install = dir / "install";
    ASSERT_FALSE(mkdirAll(stage));
    writeText(install + "\\KorvaLendo.exe", std::string(5000, 'x'));  // backed up once, though named twice
    const uint64_t cluster = clusterOf(dir.path());
    const std::vector<DeclaredFile> release = {{"KorvaLendo.exe", kHuge}, {"KorvaLendo.exe", kHuge}};
    const DeclaredFile uninstaller{"KorvaLendo.Uninstall.exe", 1};

    auto shortage = parse(checkFreeSpace(stage, install, release, uninstaller));
    ASSERT_TRUE(shortage);
    // Staged twice, incoming twice, the uninstaller in both places (one
    // cluster each), the existing file's backup (5000 bytes in clusters).
    const uint64_t backup = (5000 + cluster - 1) / cluster * cluster;
    const uint64_t needed = 4 * kHuge + 2 * cluster + backup;
    EXPECT_EQ(shortage->needed, (needed + kMiB - 1) / kMiB);
    EXPECT_EQ(shortage->volume, "C:\\");
    const uint64_t seen = freeMiB(dir.path());
    EXPECT_LE(shortage->available, seen + 64);
    EXPECT_GE(shortage->available + 64, seen);
}

TEST(FreeSpace, TwoVolumesAreEachCheckedForTheirOwnPart) {
    // Wine's Z: drive shows the Linux root; /dev/shm is a volume of its own.
    const std::string other = "Z:\\dev\\shm";
    if (!isDirectory(other)) GTEST_SKIP() << "no second volume at " << other;
    TempDir dir;
    const std::string install = other + "\\korva-space-" + std::to_string(GetCurrentProcessId());
    ASSERT_FALSE(mkdirAll(install));
    std::shared_ptr<void> tidy(nullptr, [&](void*) { ignoreFailure(removeAll(install)); });

    // Too much for the staging volume: its own part alone is named.
    auto staging = parse(checkFreeSpace(dir.path(), install, {{"a.dll", kHuge}}, {"u.exe", 0}));
    ASSERT_TRUE(staging);
    EXPECT_EQ(staging->volume, "C:\\");
    EXPECT_EQ(staging->needed, kHuge / kMiB);

    // A release that fits on the roomier volume and not on the other, staged
    // on the roomier one: the install volume's part alone is named.
    uint64_t freeHere = freeMiB(dir.path()), freeThere = freeMiB(install);
    std::string roomy = dir.path(), tight = install, tightName = "Z:\\dev\\shm";
    if (freeThere > freeHere) {
        std::swap(roomy, tight);
        std::swap(freeHere, freeThere);
        tightName = "C:\\";
    }
    if (freeHere - freeThere < 1024) GTEST_SKIP() << "both volumes have about as much free";
    const uint64_t size = (freeThere + (freeHere - freeThere) / 2) * kMiB;
    auto placing = parse(checkFreeSpace(roomy, tight, {{"a.dll", size}}, {"u.exe", 0}));
    ASSERT_TRUE(placing);
    EXPECT_EQ(placing->volume, tightName);
    EXPECT_EQ(placing->needed, size / kMiB);
}

}  // namespace
}  // namespace korva
