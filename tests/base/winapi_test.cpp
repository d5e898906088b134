#include "base/winapi.h"

#include <gtest/gtest.h>

#include "base/error.h"

// Declared for the lookups below, defined nowhere: no system library exports
// them. Zero is success for both result types, as for an NTSTATUS.
extern "C" LONG NTAPI KorvaMissingProcedure(ULONG value);
extern "C" void WINAPI KorvaMissingVoidProcedure();

namespace korva {
namespace {

TEST(SystemProc, ResolvesFromTheSystemDirectoryAndCaches) {
    const auto& first = decltype(WINAPI_PROC("user32.dll", GetSystemMetrics))::address();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, *decltype(WINAPI_PROC("user32.dll", GetSystemMetrics))::address());
    Expected<int> width = WINAPI_PROC("user32.dll", GetSystemMetrics)(SM_CXSCREEN);
    ASSERT_TRUE(width) << width.error().message();
    EXPECT_GT(*width, 0);
}

// A lookup that fails is an error with the system's text, never a zero
// result that a caller could take for success.
TEST(SystemProc, WhatCannotBeFoundIsAnErrorWithTheSystemsText) {
    struct Case {
        const char* what;
        Expected<LONG> result;
        DWORD code;
    };
    const Case cases[] = {
        {"a procedure the library lacks", WINAPI_PROC("ntdll.dll", KorvaMissingProcedure)(7), ERROR_PROC_NOT_FOUND},
        {"a library the system lacks", WINAPI_PROC("korva-missing-library.dll", KorvaMissingProcedure)(7),
         ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result) << "gave " << *c.result;
        EXPECT_EQ(c.result.error().code(), c.code);
        EXPECT_EQ(c.result.error().message(), systemMessage(c.code));
    }
    // A second call gives the same error, from the lookup kept.
    Expected<LONG> again = WINAPI_PROC("ntdll.dll", KorvaMissingProcedure)(7);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), static_cast<uint32_t>(ERROR_PROC_NOT_FOUND));

    Expected<void> nothing = WINAPI_PROC("user32.dll", KorvaMissingVoidProcedure)();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code(), static_cast<uint32_t>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
}  // namespace korva
