#include "base/winapi.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(SystemProc, ResolvesFromTheSystemDirectoryAndCaches) {
    auto first = decltype(WINAPI_PROC("user32.dll", GetSystemMetrics))::address();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, decltype(WINAPI_PROC("user32.dll", GetSystemMetrics))::address());
    EXPECT_GT(WINAPI_PROC("user32.dll", GetSystemMetrics)(SM_CXSCREEN), 0);
}

TEST(SystemProc, MissingLibraryGivesZeroAndProcNotFound) {
    SetLastError(0);
    EXPECT_EQ(WINAPI_PROC("korva-missing-library.dll", GetSystemMetrics)(SM_CXSCREEN), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
}  // namespace korva
