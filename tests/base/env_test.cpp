// The user's temporary directory as the system gives it, and the error when
// it cannot give one.
#include "base/env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files/fs.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

TEST(TempDirectory, AnExistingAbsoluteFolderWithoutTrailingSeparator) {
    Expected<std::string> temp = tempDirectory();
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_GE(temp->size(), 3u);
    EXPECT_EQ((*temp)[1], ':') << *temp;
    EXPECT_EQ((*temp)[2], '\\') << *temp;
    EXPECT_NE(temp->back(), '\\') << *temp;
    EXPECT_TRUE(isDirectory(*temp)) << *temp;
}

// TMP and TEMP longer than the system accepts: no folder, and the system's
// own error rather than an empty path.
TEST(TempDirectory, OverlongVariablesGiveTheSystemsError) {
    const std::string overlong = "C:\\" + std::string(300, 't');
    testing::ScopedEnvChanges env;
    env.set("TMP", overlong);
    env.set("TEMP", overlong);

    wchar_t probe[MAX_PATH + 2];
    SetLastError(0);
    ASSERT_EQ(GetTempPathW(MAX_PATH + 2, probe), 0u) << "the system gives a temporary folder all the same";
    DWORD code = GetLastError();
    ASSERT_NE(code, 0u);

    Expected<std::string> temp = tempDirectory();
    ASSERT_FALSE(temp) << "gave " << *temp;
    EXPECT_EQ(temp.error().message(), testing::systemText(code));
    EXPECT_EQ(temp.error().code(), code);
}

TEST(VariableNotFound, NamesTheVariable) {
    EXPECT_EQ(variableNotFound("LOCALAPPDATA").message(), "LOCALAPPDATA kon niet worden gevonden");
    EXPECT_EQ(variableNotFound("USERPROFILE").message(), "USERPROFILE kon niet worden gevonden");
}

}  // namespace
}  // namespace korva
