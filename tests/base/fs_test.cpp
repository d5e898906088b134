// winPath's extended-length form: the system takes it literally, so what the
// classic form resolves ("/", runs of separators, ".", "..") is resolved first.
#include "base/fs.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korva
