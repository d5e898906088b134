// winPath's extended-length form: the system takes it literally, so what the
// classic form resolves ("/", runs of separators, ".", "..") is resolved first.
// The compared name's upper-casing, a file's identity, the probe before a
// move over a file. The folders mkdirAll made, and their removal; a removal
// of a leftover that is told to stop.
#include "base/files/fs.h"
#include "base/files/tree.h"

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/handle.h"
#include "base/text.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

TEST(WinPath, ShortPathsPassAsTheyAre) {
    EXPECT_EQ(winPath("C:\\a/b\\..\\c"), L"C:\\a/b\\..\\c");
    EXPECT_EQ(winPath("rel\\x"), L"rel\\x");
}

TEST(WinPath, LongPathsAreResolvedAndPrefixed) {
    const std::string part(60, 'p');
    const std::string clean = "C:\\" + part + "\\" + part + "\\" + part + "\\" + part + "\\f.txt";
    const std::string messy = "C:/" + part + "\\\\" + part + "\\.\\x\\..\\" + part + "/" + part + "\\f.txt";
    EXPECT_EQ(winPath(messy), L"\\\\?\\" + toWide(clean));
    EXPECT_EQ(winPath(clean), L"\\\\?\\" + toWide(clean));
    const std::string unc = "\\\\host\\share\\" + part + "\\" + part + "\\" + part + "\\" + part + "\\f";
    EXPECT_EQ(winPath(unc), L"\\\\?\\UNC\\" + toWide(unc.substr(2)));
    const std::string device = "\\\\?\\" + clean;
    EXPECT_EQ(winPath(device), toWide(device));
}

TEST(WinPath, LongPathWithDotDotWorksOnDisk) {
    testing::TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 280) deep += "\\" + std::string(40, 'd');
    ASSERT_FALSE(mkdirAll(deep));
    std::string viaDotDot = deep + "\\x\\..\\f.txt";
    ASSERT_FALSE(writeFile(viaDotDot, "content"));
    auto data = readFile(deep + "\\f.txt");
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(std::string(data->begin(), data->end()), "content");
}

// Names upper-cased unit by unit, as the file system compares them.
TEST(UpperCasedName, AsTheFileSystemComparesNames) {
    EXPECT_EQ(upperCasedName(L"korvalendo.UpdateAgent.exe").value_or(L""), L"KORVALENDO.UPDATEAGENT.EXE");
    EXPECT_EQ(upperCasedName(L"\u00e9\u00e8.exe").value_or(L""), L"\u00c9\u00c8.EXE");
    EXPECT_EQ(upperCasedName(L"").value_or(L"x"), L"");
    EXPECT_EQ(comparedName("C:\\a\\Korva.exe").value_or(L"x"), upperCasedName(L"C:\\a\\korva.EXE").value_or(L"y"));
}

// Size and last-write time: the same file reads alike, a file written anew
// at the path does not.
TEST(FileIdentity, TellsAFileFromOneWrittenLaterAtItsPath) {
    testing::TempDir dir;
    const std::string file = dir / "KorvaLendo.Uninstall.exe";
    ASSERT_FALSE(writeFile(file, "earlier"));
    auto first = fileIdentity(file);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->size, 7u);
    EXPECT_NE(first->lastWrite, 0u);
    EXPECT_EQ(fileIdentity(file).value_or(FileIdentity{}), *first);
    Sleep(20);
    ASSERT_FALSE(removePath(file));
    ASSERT_FALSE(writeFile(file, "reinstl"));  // the same size
    auto second = fileIdentity(file);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->size, first->size);
    EXPECT_NE(second->lastWrite, first->lastWrite);
    EXPECT_EQ(fileIdentity(dir / "missing").error().message(),
              "examine " + (dir / "missing") + ": " + testing::systemText(ERROR_FILE_NOT_FOUND));
}

// The probe opens and closes a file as a move over it needs it and writes
// nothing; a holder that does not share deletion refuses it, after the
// retries; a read-only file is not opened.
TEST(ProbeReplaceable, RefusedWhereAMoveOverTheFileWouldBe) {
    testing::TempDir dir;
    const std::string file = dir / "a.dll";
    ASSERT_FALSE(writeFile(file, "content"));
    auto before = fileIdentity(file);
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(probeReplaceable(file));
    EXPECT_EQ(fileIdentity(file).value_or(FileIdentity{}), *before);
    EXPECT_EQ(testing::readText(file), "content");

    {
        UniqueHandle held(CreateFileW(toWide(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        DWORD start = GetTickCount();
        Status refused = probeReplaceable(file);
        DWORD took = GetTickCount() - start;
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message(), "open " + file + ": " + testing::systemText(ERROR_SHARING_VIOLATION));
        EXPECT_GE(took, 1900u) << "gave up before the retry budget";
    }

    ASSERT_TRUE(SetFileAttributesW(toWide(file).c_str(), FILE_ATTRIBUTE_READONLY));
    {
        UniqueHandle held(CreateFileW(toWide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
        EXPECT_FALSE(probeReplaceable(file));
    }
    SetFileAttributesW(toWide(file).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// mkdirAll tells which folders it made, outermost first; only those go
// again, each only while it holds nothing and is still the folder made.
TEST(MadeFolders, OnlyWhatTheCallMadeAndOnlyWhileEmpty) {
    testing::TempDir dir;
    const std::string stood = dir / "Local";
    ASSERT_FALSE(mkdirAll(stood));
    const std::string install = stood + "\\Programs\\KorvaLendo";
    std::vector<MadeFolder> made;
    ASSERT_FALSE(mkdirAll(install, &made));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].path, stood + "\\Programs");
    EXPECT_EQ(made[1].path, install);
    // Already there: nothing made.
    std::vector<MadeFolder> again;
    ASSERT_FALSE(mkdirAll(install, &again));
    EXPECT_TRUE(again.empty());

    // A folder that holds anything stays, and so does everything above it.
    ASSERT_FALSE(writeFile(install + "\\KorvaLendo.exe", "program"));
    Status kept = removeMadeFolder(made[1]);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->code(), static_cast<uint32_t>(ERROR_DIR_NOT_EMPTY)) << kept->message();
    EXPECT_TRUE(removeMadeFolder(made[0]));
    EXPECT_TRUE(fileExists(install + "\\KorvaLendo.exe"));

    // Empty, they go innermost first; what stood before stays; a missing one
    // is no failure.
    ASSERT_FALSE(removePath(install + "\\KorvaLendo.exe"));
    EXPECT_FALSE(removeMadeFolder(made[1]));
    EXPECT_FALSE(removeMadeFolder(made[0]));
    EXPECT_FALSE(isDirectory(stood + "\\Programs"));
    EXPECT_TRUE(isDirectory(stood));
    EXPECT_FALSE(removeMadeFolder(made[1]));

    // Another folder put at the name is not the one made.
    std::vector<MadeFolder> remade;
    ASSERT_FALSE(mkdirAll(install, &remade));
    ASSERT_EQ(remade.size(), 2u);
    ASSERT_FALSE(moveFile(install, stood + "\\Elders", MoveMode::plain));
    ASSERT_FALSE(makeDirectory(install));
    Status other = removeMadeFolder(remade[1]);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->code(), static_cast<uint32_t>(ERROR_CANT_RESOLVE_FILENAME)) << other->message();
    EXPECT_TRUE(isDirectory(install));
}

// A removal told to stop ends before its next entry: every entry gone is
// gone whole, the rest stays in its folder, and a later removal finishes it.
TEST(RemoveAllUnlessHeld, StopsBetweenEntriesWhenAsked) {
    testing::TempDir dir;
    const std::string leftover = dir / "KorvaLendoRelease-7";
    ASSERT_FALSE(mkdirAll(leftover + "\\Resources"));
    for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(writeFile(leftover + "\\Resources\\" + std::to_string(i) + ".png", std::string(100, 'x')));
    }
    int asked = 0;
    Status stopped = removeAllUnlessHeld(leftover, [&] { return ++asked > 5; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code(), static_cast<uint32_t>(ERROR_CANCELLED)) << stopped->message();
    EXPECT_EQ(asked, 6);
    ASSERT_TRUE(isDirectory(leftover + "\\Resources"));
    int left = 0;
    ASSERT_FALSE(forEachInFolder(leftover + "\\Resources", [&](const std::string&, bool) { ++left; }));
    // The first entry is the folder Resources; four of its files went.
    EXPECT_EQ(left, 16);
    EXPECT_FALSE(removeAllUnlessHeld(leftover, [] { return false; }));
    EXPECT_FALSE(isDirectory(leftover));
}

}  // namespace
}  // namespace korva
