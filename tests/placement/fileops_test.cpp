// The three file operations on real files in a fresh folder per test.
#include "placement/fileops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/files/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "tests/support/file_hold.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::readText;
using testing::systemText;
using testing::TempDir;
using testing::writeText;

std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return data;
}

TEST(FileExists, TrueOnlyForAnExistingFile) {
    TempDir dir;
    writeText(dir / "f.txt", "x");
    ASSERT_FALSE(mkdirAll(dir / "d"));
    const struct {
        std::string path;
        bool want;
    } cases[] = {
        {dir / "f.txt", true},
        {dir / "d", false},
        {dir / "missing.txt", false},
        {dir / "missing\\f.txt", false},
        {dir / "f.txt\\below", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileExists(c.path), c.want) << c.path;
    }
}

TEST(FileCopy, MissingSourceFailsToOpenAndCreatesNothing) {
    TempDir dir;
    std::string source = dir / "missing.bin";
    Status err = copyFile(source, dir / "new\\tree\\f.bin");
    EXPECT_EQ(testing::outcome(err), "open " + source + ": " + systemText(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(isDirectory(dir / "new"));
}

TEST(FileCopy, MakesTheTargetTreeAndStreamsEveryByte) {
    TempDir dir;
    // Several buffers' worth and an odd tail.
    std::string content = pattern((5 << 20) / 2 + 7);
    writeText(dir / "source.bin", content);
    std::string target = dir / "a\\b\\c\\f.bin";
    ASSERT_EQ(testing::outcome(copyFile(dir / "source.bin", target)), "success");
    EXPECT_TRUE(readText(target) == content);
    EXPECT_EQ(readText(dir / "source.bin").size(), content.size());
}

TEST(FileCopy, TargetHoldsExactlyTheSourceBytes) {
    const struct {
        std::string source;
        std::optional<std::string> oldTarget;
    } cases[] = {
        {"short", "a much longer previous content"},
        {"", "previous"},
        {"", std::nullopt},
        {"fresh", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeText(dir / "s", c.source);
        if (c.oldTarget) writeText(dir / "t", *c.oldTarget);
        EXPECT_EQ(testing::outcome(copyFile(dir / "s", dir / "t")), "success");
        EXPECT_EQ(readText(dir / "t"), c.source) << "old target: " << c.oldTarget.value_or("(none)");
    }
}

TEST(FileCopy, FailuresNameTheirStepAndPath) {
    TempDir dir;
    writeText(dir / "s", "data");
    writeText(dir / "blocker", "a file where a directory should be");
    ASSERT_FALSE(mkdirAll(dir / "dir"));

    EXPECT_EQ(testing::outcome(copyFile(dir / "s", dir / "blocker\\sub\\t")),
              "mkdir " + dir / "blocker" + ": " + systemText(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(testing::outcome(copyFile(dir / "s", dir / "dir")), "open " + dir / "dir" + ": " + systemText(ERROR_ACCESS_DENIED));
}

TEST(FileCopy, WithDigestGivesTheDigestOfTheBytesCopied) {
    // Empty, one piece, and more pieces than the hashing queue holds.
    for (size_t size : {size_t{0}, size_t{1000}, size_t{(3 << 20) + 5}}) {
        TempDir dir;
        std::string content = pattern(size);
        writeText(dir / "s", content);
        std::string digest = "stale";
        ASSERT_EQ(testing::outcome(copyFileWithDigest(dir / "s", dir / "sub\\t", digest)), "success") << size;
        EXPECT_TRUE(readText(dir / "sub\\t") == content) << size;
        EXPECT_EQ(digest, hashBytes({reinterpret_cast<const uint8_t*>(content.data()), content.size()})) << size;
    }
    // A failed copy gives its error and no digest.
    TempDir dir;
    std::string digest = "stale";
    EXPECT_EQ(testing::outcome(copyFileWithDigest(dir / "missing", dir / "t", digest)),
              "open " + dir / "missing" + ": " + systemText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(digest, "");
    EXPECT_FALSE(fileExists(dir / "t"));
}

TEST(FileReplace, MovesOntoAMissingOrAnExistingTarget) {
    for (bool targetExists : {false, true}) {
        TempDir dir;
        writeText(dir / "f.install-new", "new");
        if (targetExists) writeText(dir / "f", "old");
        EXPECT_EQ(testing::outcome(replaceFile(dir / "f.install-new", dir / "f")), "success");
        EXPECT_EQ(readText(dir / "f"), "new") << targetExists;
        EXPECT_FALSE(fileExists(dir / "f.install-new")) << targetExists;
    }
}

TEST(FileReplace, OntoADirectoryFailsAsARenameAndLeavesBoth) {
    TempDir dir;
    writeText(dir / "s", "new");
    writeText(dir / "t\\inside", "kept");
    Status err = replaceFile(dir / "s", dir / "t");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "rename " + dir / "s" + " " + dir / "t" + ": " + systemText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readText(dir / "s"), "new");
    EXPECT_EQ(readText(dir / "t\\inside"), "kept");
}

TEST(FileReplace, ErrorTextOfEachMove) {
    TempDir dir;
    writeText(dir / "existing", "old");
    // The plain move names itself and both paths.
    EXPECT_EQ(testing::outcome(replaceFile(dir / "missing", dir / "absent")),
              "rename " + dir / "missing" + " " + dir / "absent" + ": " + systemText(ERROR_FILE_NOT_FOUND));
    // The replacing move gives the system's text alone.
    EXPECT_EQ(testing::outcome(replaceFile(dir / "missing", dir / "existing")), systemText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(readText(dir / "existing"), "old");
}

TEST(FileOps, TargetBeyondTheClassicPathLength) {
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
    std::string target = deep + "\\KorvaLendo.exe";
    ASSERT_GT(target.size(), 260u);
    writeText(dir / "s", "payload");

    ASSERT_EQ(testing::outcome(copyFile(dir / "s", target + ".install-new")), "success");
    EXPECT_TRUE(fileExists(target + ".install-new"));
    ASSERT_EQ(testing::outcome(replaceFile(target + ".install-new", target)), "success");
    EXPECT_EQ(readText(target), "payload");
    EXPECT_FALSE(fileExists(target + ".install-new"));
    ASSERT_EQ(testing::outcome(copyFile(target, dir / "back")), "success");
    EXPECT_EQ(readText(dir / "back"), "payload");

    // An update of that file: the replacing move over the existing one.
    writeText(dir / "s", "update");
    ASSERT_EQ(testing::outcome(copyFile(dir / "s", target + ".install-new")), "success");
    ASSERT_EQ(testing::outcome(replaceFile(target + ".install-new", target)), "success");
    ASSERT_EQ(testing::outcome(copyFile(target, dir / "back")), "success");
    EXPECT_EQ(readText(dir / "back"), "update");
    EXPECT_FALSE(fileExists(target + ".install-new"));
}

TEST(FileReplace, ReplacingMoveErrorBeyondTheClassicPathLengthIsTheSystemTextAlone) {
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 300) deep += "\\" + std::string(40, 'e');
    std::string target = deep + "\\KorvaLendo.exe";
    writeText(dir / "s", "old");
    ASSERT_EQ(testing::outcome(copyFile(dir / "s", target)), "success");
    EXPECT_EQ(testing::outcome(replaceFile(deep + "\\missing", target)), systemText(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(testing::outcome(copyFile(target, dir / "back")), "success");
    EXPECT_EQ(readText(dir / "back"), "old");
}

// Each operation that another program's brief hold can refuse: held for a
// moment it succeeds; held past the retry budget it fails, about two seconds
// later, with exactly the error the call gives at once.
struct HeldCase {
    const char* name;
    const char* held;  // the file held: "s" (holds "new") or "t" (holds "old")
    DWORD share;       // how the other program shares it
    std::function<Status(const TempDir&)> operation;
    // The Windows call the operation makes, made once while the hold lasts:
    // its error code.
    std::function<DWORD(const TempDir&)> direct;
    std::function<std::string(const TempDir&, DWORD)> refused;  // the error's text
    std::function<void(const TempDir&)> done;                   // after success
};

DWORD openCode(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
    HANDLE h = CreateFileW(toWide(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    return code;
}

const DWORD kAllShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const HeldCase heldCases[] = {
    {"copy from a file held without sharing", "s", 0,
     [](const TempDir& d) { return copyFile(d / "s", d / "c"); },
     [](const TempDir& d) { return openCode(d / "s", GENERIC_READ, kAllShare, OPEN_EXISTING); },
     [](const TempDir& d, DWORD code) { return "open " + d / "s" + ": " + systemText(code); },
     [](const TempDir& d) { EXPECT_EQ(readText(d / "c"), "new"); }},
    {"copy onto a file held without sharing", "t", 0,
     [](const TempDir& d) { return copyFile(d / "s", d / "t"); },
     [](const TempDir& d) { return openCode(d / "t", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING); },
     [](const TempDir& d, DWORD code) { return "open " + d / "t" + ": " + systemText(code); },
     [](const TempDir& d) { EXPECT_EQ(readText(d / "t"), "new"); }},
    {"replacing move over a file held for reading", "t", testing::FileHold::scannerShare,
     [](const TempDir& d) { return replaceFile(d / "s", d / "t"); },
     [](const TempDir& d) {
         return MoveFileExW(toWide(d / "s").c_str(), toWide(d / "t").c_str(), MOVEFILE_REPLACE_EXISTING)
                    ? DWORD{0}
                    : GetLastError();
     },
     [](const TempDir&, DWORD code) { return systemText(code); },
     [](const TempDir& d) {
         EXPECT_EQ(readText(d / "t"), "new");
         EXPECT_FALSE(fileExists(d / "s"));
     }},
    {"plain move of a file held for reading", "s", testing::FileHold::scannerShare,
     [](const TempDir& d) { return replaceFile(d / "s", d / "n"); },
     [](const TempDir& d) {
         return MoveFileExW(toWide(d / "s").c_str(), toWide(d / "n").c_str(), MOVEFILE_REPLACE_EXISTING)
                    ? DWORD{0}
                    : GetLastError();
     },
     [](const TempDir& d, DWORD code) { return "rename " + d / "s" + " " + d / "n" + ": " + systemText(code); },
     [](const TempDir& d) { EXPECT_EQ(readText(d / "n"), "new"); }},
    {"removal of a file held for reading", "t", testing::FileHold::scannerShare,
     [](const TempDir& d) { return removePath(d / "t"); },
     [](const TempDir& d) { return DeleteFileW(toWide(d / "t").c_str()) ? DWORD{0} : GetLastError(); },
     [](const TempDir& d, DWORD code) { return "remove " + d / "t" + ": " + systemText(code); },
     [](const TempDir& d) { EXPECT_FALSE(fileExists(d / "t")); }},
    {"digest of a file held without sharing", "t", 0,
     [](const TempDir& d) -> Status {
         auto digest = hashFile(d / "t");
         if (!digest) return digest.error();
         EXPECT_EQ(*digest, hashBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("old"), 3)));
         return {};
     },
     [](const TempDir& d) { return openCode(d / "t", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING); },
     [](const TempDir& d, DWORD code) { return "open " + d / "t" + ": " + systemText(code); },
     [](const TempDir&) {}},
};

TEST(HeldFile, ABriefHoldIsWaitedOut) {
    for (const HeldCase& c : heldCases) {
        TempDir dir;
        writeText(dir / "s", "new");
        writeText(dir / "t", "old");
        testing::FileHold hold(dir / c.held, c.share);
        ASSERT_NE(c.direct(dir), 0u) << c.name << ": the hold refuses nothing";
        auto start = std::chrono::steady_clock::now();
        hold.releaseAfter(std::chrono::milliseconds(300));
        Status result = c.operation(dir);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(testing::outcome(result), "success") << c.name;
        EXPECT_GE(took.count(), 280) << c.name << ": done while the file was held";
        EXPECT_LT(took.count(), 1500) << c.name;
        std::printf("[ info ] %s, held 300 ms: done after %lld ms\n", c.name, static_cast<long long>(took.count()));
        c.done(dir);
    }
}

TEST(HeldFile, AHoldPastTheBudgetGivesTheCallsOwnError) {
    for (const HeldCase& c : heldCases) {
        TempDir dir;
        writeText(dir / "s", "new");
        writeText(dir / "t", "old");
        testing::FileHold hold(dir / c.held, c.share);
        DWORD code = c.direct(dir);
        ASSERT_NE(code, 0u) << c.name << ": the hold refuses nothing";
        auto start = std::chrono::steady_clock::now();
        Status result = c.operation(dir);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(testing::outcome(result), c.refused(dir, code)) << c.name;
        EXPECT_GE(took.count(), 1990) << c.name;
        EXPECT_LT(took.count(), 10000) << c.name << ": far beyond the budget";
        std::printf("[ info ] %s, held throughout: \"%s\" after %lld ms\n", c.name, testing::outcome(result).c_str(),
                    static_cast<long long>(took.count()));
        hold.release();
        EXPECT_EQ(readText(dir / "t"), "old") << c.name;
        EXPECT_EQ(readText(dir / "s"), "new") << c.name;
    }
}

TEST(HeldFile, AReadOnlyFileIsRemovedAtOnce) {
    TempDir dir;
    writeText(dir / "r", "x");
    ASSERT_TRUE(SetFileAttributesW(toWide(dir / "r").c_str(), FILE_ATTRIBUTE_READONLY));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::outcome(removePath(dir / "r")), "success");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "tried again";
    EXPECT_FALSE(fileExists(dir / "r"));
}

}  // namespace
}  // namespace korva
