// The build's check of a given release archive (tools/release_check.cpp,
// which the host tool check_release_archive runs before embedding).
#include "tools/release_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "payload/release_rules.h"
#include "tools/zip_writer.h"

namespace korva {
namespace {

void addRequired(ZipWriter& w, std::string_view leaveOut = "") {
    for (std::string_view name : requiredReleaseFiles) {
        if (name != leaveOut) w.add("payload/" + std::string(name), name);
    }
}

TEST(ReleaseCheck, AFitArchiveHasNoProblems) {
    ZipWriter w;
    addRequired(w);
    w.add("PAYLOAD_SHA256.txt", "lijst");
    EXPECT_EQ(releaseArchiveProblems(w.finish()), std::vector<std::string>{});
}

TEST(ReleaseCheck, NamesWhatTheInstallerWouldRefuse) {
    ZipWriter w;
    addRequired(w, "VERSION.txt");
    w.add("payload/../buiten.txt", "x");
    w.add("payload/groot.bin", "", {.method = 0, .declaredSize = maxReleaseFileSize + 1});
    w.add("payload/kapot.txt", "inhoud", {.crc = 7});
    std::vector<std::string> problems = releaseArchiveProblems(w.finish());
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0], "entry \"payload/../buiten.txt\" has a path outside the install directory");
    EXPECT_EQ(problems[1], "entry \"payload/groot.bin\" declares 209715201 bytes, more than the 209715200 bytes "
                           "allowed for one file");
    EXPECT_EQ(problems[2], "entry \"payload/kapot.txt\" cannot be extracted (zip archive: CRC-32 mismatch)");
    EXPECT_EQ(problems[3], "required file \"payload/VERSION.txt\" is missing");
}

TEST(ReleaseCheck, CountsTheTotalOfTheDeclaredSizes) {
    ZipWriter w;
    for (int i = 0; i < 3; ++i) {
        w.add("payload/deel" + std::to_string(i) + ".bin", "", {.method = 0, .declaredSize = 200u << 20});
    }
    std::vector<std::string> problems = releaseArchiveProblems(w.finish());
    EXPECT_THAT(problems, ::testing::Contains("the release entries up to \"payload/deel2.bin\" declare 629145600 "
                                              "bytes, more than the 524288000 bytes allowed in all"));
}

TEST(ReleaseCheck, BytesThatAreNoArchive) {
    const std::string text = "geen archief";
    EXPECT_EQ(releaseArchiveProblems({reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
              std::vector<std::string>{"not a readable ZIP archive (zip archive: end of central directory not found)"});
}

}  // namespace
}  // namespace korva
