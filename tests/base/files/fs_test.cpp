// winPath's extended-length form: the system takes it literally, so what the
// classic form resolves ("/", runs of separators, ".", "..") is resolved first.
// The compared name's upper-casing, a file's identity, the probe before a
// move over a file.
#include "base/files/fs.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korva
