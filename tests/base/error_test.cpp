#include "base/error.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

TEST(ErrorFormat, VerbsInsertTextsAndOnlyPercentWKeepsTheCause) {
    Error inner("hash komt niet overeen");
    Error plain = errorf("controle na plaatsing faalde voor %s: %v", "a\\b.dll", inner);
    EXPECT_EQ(plain.message(), "controle na plaatsing faalde voor a\\b.dll: hash komt niet overeen");
    EXPECT_EQ(plain.cause(), nullptr);

    Error wrapped = errorf("controle na plaatsing faalde voor %s: %w", "x", inner);
    EXPECT_EQ(wrapped.message(), "controle na plaatsing faalde voor x: hash komt niet overeen");
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->message(), "hash komt niet overeen");

    Error e("E"), r("R");
    Error both = errorf("installatie mislukt: %v; %w", e, r);
    EXPECT_EQ(both.message(), "installatie mislukt: E; R");
    ASSERT_NE(both.cause(), nullptr);
    EXPECT_EQ(both.cause()->message(), "R");
    EXPECT_EQ(errorf("100%% klaar").message(), "100% klaar");
}

TEST(ErrorFormat, NotExistIsFoundThroughWrappedCauses) {
    Error missing = fileError("open", "C:\\nergens\\x", ERROR_FILE_NOT_FOUND);
    Error noPath = fileError("open", "C:\\nergens\\x", ERROR_PATH_NOT_FOUND);
    Error denied = fileError("open", "C:\\x", ERROR_ACCESS_DENIED);
    EXPECT_TRUE(isNotExist(missing));
    EXPECT_TRUE(isNotExist(noPath));
    EXPECT_FALSE(isNotExist(denied));
    Error twice = errorf("buiten: %w", errorf("binnen: %w", missing));
    EXPECT_TRUE(isNotExist(twice));
    EXPECT_FALSE(isNotExist(errorf("buiten: %v", missing)));
    EXPECT_FALSE(isNotExist(errorf("buiten: %w", denied)));
}

TEST(PlatformTexts, SystemMessageAndFileErrorForms) {
    EXPECT_EQ(systemMessage(ERROR_FILE_NOT_FOUND), testing::systemText(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(systemMessage(ERROR_FILE_NOT_FOUND).empty());
    EXPECT_NE(systemMessage(ERROR_ACCESS_DENIED).back(), '\n');
    EXPECT_EQ(systemMessage(0x2A5B7C3Du), "winapi error #710638653");

    EXPECT_EQ(fileError("open", "C:\\a b\\c.txt", ERROR_FILE_NOT_FOUND).message(),
              "open C:\\a b\\c.txt: " + testing::systemText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(renameError("C:\\a", "C:\\b", ERROR_ACCESS_DENIED).message(),
              "rename C:\\a C:\\b: " + testing::systemText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(winError(ERROR_ACCESS_DENIED).code(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
}

TEST(Text, Utf8RoundTrip) {
    std::string dutch = "privé financiën O’Brien";
    EXPECT_EQ(toUtf8(toWide(dutch)), dutch);
    EXPECT_EQ(toWide("é"), std::wstring(1, 0xE9));
}

}  // namespace
}  // namespace korva
