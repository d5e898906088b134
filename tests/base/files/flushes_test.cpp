// Files flushed and closed several at once: each result taken back in the
// order handed over, a failed file removed, every file closed when the
// flushes go, and a path in flight known under any spelling.
#include "base/files/flushes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/text.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

std::string nameOf(size_t i) { return "file-" + std::to_string(i) + ".bin"; }

// A file created at `path` holding `content`, written and not yet flushed.
File written(const std::string& path, const std::string& content) {
    Expected<File> file = File::open(path, createAlone);
    EXPECT_TRUE(file) << file.error().message();
    EXPECT_FALSE(file->writeAll({reinterpret_cast<const uint8_t*>(content.data()), content.size()}));
    return std::move(*file);
}

TEST(FlushesInFlight, EachResultComesBackInTheOrderHandedOverAndAFailedFileIsGone) {
    testing::WorkDir dir;
    // Results by file: a failure as the caller's work stands for a failed
    // write; the first in the order handed over is the one takeAll gives.
    const std::vector<std::string> failures = {"", "", "eerste", "", "tweede", "", "", "", "", "", "", ""};
    FlushesInFlight flushes(4);
    EXPECT_EQ(flushes.inFlight(), 4u);
    for (size_t i = 0; i < failures.size(); ++i) {
        while (flushes.pending() >= flushes.inFlight()) {
            // Waited for one by one while the bound is met: the oldest first.
            const size_t oldest = i - flushes.pending();
            EXPECT_EQ(testing::outcome(flushes.takeOldest()), failures[oldest].empty() ? "success" : failures[oldest]);
        }
        const std::string path = dir.path() + "\\" + nameOf(i);
        flushes.hand(written(path, "inhoud " + std::to_string(i)),
                     failures[i].empty() ? Status() : Status(Error(failures[i])));
    }
    EXPECT_EQ(flushes.pending(), 4u);
    EXPECT_EQ(testing::outcome(flushes.takeAll()), "success");  // the failures were taken above
    EXPECT_EQ(flushes.pending(), 0u);
    for (size_t i = 0; i < failures.size(); ++i) {
        const std::string path = dir.path() + "\\" + nameOf(i);
        if (failures[i].empty()) {
            EXPECT_EQ(testing::readText(path), "inhoud " + std::to_string(i)) << path;
        } else {
            EXPECT_FALSE(fileExists(path)) << path;
        }
    }
}

TEST(FlushesInFlight, TheFirstFailureInTheOrderHandedOverWinsAndTheRestAreStillClosed) {
    testing::WorkDir dir;
    FlushesInFlight flushes(8);
    for (size_t i = 0; i < 6; ++i) {
        flushes.hand(written(dir.path() + "\\" + nameOf(i), "x"),
                     i == 1 ? Status(Error("eerste")) : i == 3 ? Status(Error("tweede")) : Status());
    }
    EXPECT_EQ(testing::outcome(flushes.takeAll()), "eerste");
    // Every other file is closed: it opens without sharing.
    for (size_t i : {0, 2, 4, 5}) {
        EXPECT_TRUE(File::open(dir.path() + "\\" + nameOf(i), FileMode{GENERIC_WRITE, 0, OPEN_EXISTING}))
            << nameOf(i);
    }
    // takeDone takes what is done without waiting, and stops at a failure
    // that is done, and gives it: until then the file is pending.
    flushes.hand(written(dir.path() + "\\a.bin", "a"));
    flushes.hand(written(dir.path() + "\\b.bin", "b"), Error("derde"));
    flushes.hand(written(dir.path() + "\\c.bin", "c"));
    std::optional<std::string> failure;
    while (!failure && flushes.pending() > 0) {
        if (Status done = flushes.takeDone()) failure = done->message();
    }
    EXPECT_EQ(failure, "derde") << "the failure was not given";
    EXPECT_FALSE(flushes.holds(dir.path() + "\\b.bin"));
    EXPECT_LE(flushes.pending(), 1u);
    EXPECT_EQ(testing::outcome(flushes.takeAll()), "success");
}

TEST(FlushesInFlight, APathInFlightIsKnownUnderAnySpellingUntilItsResultIsTaken) {
    testing::WorkDir dir;
    const std::string path = dir.path() + "\\Naam.bin";
    FlushesInFlight flushes(2);
    EXPECT_FALSE(flushes.holds(path));
    flushes.hand(written(path, "x"));
    EXPECT_TRUE(flushes.holds(path));
    EXPECT_TRUE(flushes.holds(dir.path() + "\\NAAM.BIN"));
    EXPECT_FALSE(flushes.holds(dir.path() + "\\ander.bin"));
    EXPECT_FALSE(flushes.takeOldest());
    EXPECT_FALSE(flushes.holds(path));
}

TEST(FlushesInFlight, EveryFileHandedOverIsFlushedAndClosedWhenTheFlushesGo) {
    testing::WorkDir dir;
    {
        FlushesInFlight flushes;
        EXPECT_EQ(flushes.inFlight(), kFlushesInFlight);
        for (size_t i = 0; i < 20; ++i) flushes.hand(written(dir.path() + "\\" + nameOf(i), std::string(5000, 'k')));
    }
    for (size_t i = 0; i < 20; ++i) {
        const std::string path = dir.path() + "\\" + nameOf(i);
        EXPECT_TRUE(File::open(path, FileMode{GENERIC_WRITE, 0, OPEN_EXISTING})) << path;
        EXPECT_EQ(testing::readText(path), std::string(5000, 'k'));
    }
}

}  // namespace
}  // namespace korva
