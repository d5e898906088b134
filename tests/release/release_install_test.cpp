// A release made by scripts/release.sh from a release folder, installed under
// Wine as a user installs it: the fixture test release_from_folder made it
// (release_test.sh), with VERSION.txt "0.20.1" and a file whose name goes
// beyond ASCII.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/end_to_end.h"
#include "tests/support/testing.h"

namespace korva::testing {
namespace {

// The file of the release folder whose name goes beyond ASCII.
constexpr const char* namedFile = "Resources\\Help\\Privéfinanciën – overzicht €.html";

TEST_F(EndToEnd, ReleaseMadeFromAFolderInstalls) {
    Profile profile("Sanne Bakker");
    const std::string installer = buildFile(KORVA_RELEASE_INSTALLER);
    const std::string release = buildFile(KORVA_RELEASE_ARCHIVE);
    ASSERT_TRUE(exists(installer)) << installer;
    const auto files = releaseFiles(release);
    ASSERT_TRUE(files.contains(namedFile)) << "the release has no " << namedFile;

    Outcome outcome = run(installer, profile);
    // Every file of the release, the uninstaller, the shortcuts, the
    // application started, and the uninstall entry read back from the
    // registry, whose DisplayVersion is the release's own.
    expectInstalled(outcome, profile, installer, release, KORVA_RELEASE_VERSION);
    // That file under its own name.
    EXPECT_THAT(namesIn(profile.install + "\\Resources\\Help"),
                ::testing::Contains("Privéfinanciën – overzicht €.html"));
    EXPECT_EQ(readText(profile.install + "\\" + namedFile), files.at(namedFile));
}

}  // namespace
}  // namespace korva::testing
