// The rollback over hand-made placements: every kind of problem note, their
// order, and what a second run does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/handle.h"
#include "placement/fileops.h"
#include "placement/transaction.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::readText;
using testing::systemText;
using testing::TempDir;
using testing::writeText;

TEST(Rollback, GoesOnPastEveryProblemAndListsThemFromLastToFirst) {
    TempDir dir;
    const std::string install = dir / "install";
    const std::string backup = dir / "install\\Update\\InstallerRollback\\20240102-030405";
    auto in = [&](const std::string& rel) { return install + "\\" + rel; };

    writeText(in("p1.txt"), "placed 1");  // its backup copy was deleted
    writeText(in("p2.txt"), "placed 2");  // new, held open without sharing
    writeText(in("p3.txt"), "placed 3");  // a directory blocks its restore file
    writeText(in("p3.txt.rollback\\x"), "in the way");
    writeText(backup + "\\p3.txt", "old 3");
    writeText(in("p4.txt\\x"), "a directory where the file was");
    writeText(backup + "\\p4.txt", "old 4");
    writeText(in("sub\\p5.txt"), "placed 5");
    writeText(backup + "\\sub\\p5.txt", "old 5");
    // A leftover restore file, here a second name of another file: it must go
    // before the copy, or the copy would write through it.
    writeText(dir / "other.txt", "someone else's content");
    ASSERT_TRUE(CreateHardLinkW(winPath(in("sub\\p5.txt.rollback")).c_str(), winPath(dir / "other.txt").c_str(),
                                nullptr));
    // p6.txt: new and already gone.
    writeText(in("p7.txt"), "placed 7");
    const std::vector<placement> placed = {{"p1.txt", true},      {"p2.txt", false}, {"p3.txt", true},
                                           {"p4.txt", true},      {"sub\\p5.txt", true},
                                           {"p6.txt", false},     {"p7.txt", false}};

    UniqueHandle held(CreateFileW(winPath(in("p2.txt")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    const std::string head = "rollback was niet volledig; herstelkopieën zijn bewaard in " + backup + ": ";
    const std::string p4 = "p4.txt: origineel kon niet worden teruggezet: rename " + in("p4.txt.rollback") + " " +
                           in("p4.txt") + ": " + systemText(ERROR_ACCESS_DENIED);
    const std::string p3 = "p3.txt: herstelkopie kon niet worden klaargezet: open " + in("p3.txt.rollback") + ": " +
                           systemText(ERROR_ACCESS_DENIED);
    const std::string p2 = "p2.txt: nieuw bestand kon niet worden verwijderd: remove " + in("p2.txt") + ": " +
                           systemText(ERROR_SHARING_VIOLATION);
    const std::string p1 = "p1.txt: herstelkopie ontbreekt";

    // A second run meets the same problems and nothing new.
    for (int run = 1; run <= 2; ++run) {
        Status err = rollback(install, backup, placed);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), head + p4 + "; " + p3 + "; " + p2 + "; " + p1) << run;
        EXPECT_EQ(err->cause(), nullptr);
        EXPECT_EQ(readText(in("p1.txt")), "placed 1");
        EXPECT_EQ(readText(in("p3.txt")), "placed 3");
        EXPECT_EQ(readText(in("p4.txt.rollback")), "old 4");
        EXPECT_EQ(readText(in("sub\\p5.txt")), "old 5");
        EXPECT_FALSE(fileExists(in("sub\\p5.txt.rollback")));
        EXPECT_EQ(readText(dir / "other.txt"), "someone else's content");
        EXPECT_EQ(readText(backup + "\\sub\\p5.txt"), "old 5");
        EXPECT_FALSE(fileExists(in("p6.txt")));
        EXPECT_FALSE(fileExists(in("p7.txt")));
    }

    held.reset();
    EXPECT_EQ(testing::outcome(rollback(install, backup, placed)), head + p4 + "; " + p3 + "; " + p1);
    EXPECT_FALSE(fileExists(in("p2.txt")));
}

TEST(Rollback, SecondRunAfterSuccessChangesNothing) {
    TempDir dir;
    const std::string install = dir / "install";
    const std::string backup = dir / "backup";
    writeText(install + "\\a.txt", "placed a");
    writeText(backup + "\\a.txt", "old a");
    writeText(install + "\\b\\new.txt", "placed new");
    const std::vector<placement> placed = {{"a.txt", true}, {"b\\new.txt", false}};

    EXPECT_EQ(testing::outcome(rollback(install, backup, {})), "success");
    EXPECT_EQ(readText(install + "\\a.txt"), "placed a");
    for (int run = 1; run <= 2; ++run) {
        EXPECT_EQ(testing::outcome(rollback(install, backup, placed)), "success") << run;
        EXPECT_EQ(readText(install + "\\a.txt"), "old a");
        EXPECT_EQ(readText(backup + "\\a.txt"), "old a");
        EXPECT_FALSE(fileExists(install + "\\b\\new.txt"));
        EXPECT_FALSE(fileExists(install + "\\a.txt.rollback"));
        EXPECT_TRUE(isDirectory(install + "\\b"));
    }
    // installState's operation is the same walk.
    writeText(install + "\\a.txt", "placed again");
    EXPECT_EQ(testing::outcome(installState{install, backup, placed}.rollback()), "success");
    EXPECT_EQ(readText(install + "\\a.txt"), "old a");
}

}  // namespace
}  // namespace korva
