// The retry helper alone: which answers it tries again, how often, how long,
// and that the last answer stands unchanged.
#include "base/files/retry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace korva {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(RetryWhileHeld, EachHoldAnswerIsTriedForAboutTwoSecondsThenStands) {
    for (DWORD code : {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED}) {
        int attempts = 0;
        auto start = Clock::now();
        Status result = retryWhileHeld([&]() -> Status {
            ++attempts;
            return Error("open C:\\x: held " + std::to_string(attempts), code);
        });
        long long took = msSince(start);
        std::printf("[ info ] error %lu: %d attempts in %lld ms\n", static_cast<unsigned long>(code), attempts, took);
        ASSERT_TRUE(result);
        // The last attempt's own error, not a new one.
        EXPECT_EQ(result->message(), "open C:\\x: held " + std::to_string(attempts));
        EXPECT_EQ(result->code(), code);
        // Pauses of 10, 20, 40, 80, 160, 320, 640 and the 730 left: eight
        // pauses, nine attempts.
        EXPECT_EQ(attempts, 9);
        EXPECT_GE(took, 1990);
        EXPECT_LT(took, 10000) << "pauses far beyond their lengths";
    }
}

TEST(RetryWhileHeld, OtherAnswersAndSuccessStandAtOnce) {
    for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_PATH_NOT_FOUND}, DWORD{ERROR_DISK_FULL},
                       DWORD{ERROR_INVALID_NAME}, DWORD{0}}) {
        int attempts = 0;
        auto start = Clock::now();
        Status result = retryWhileHeld([&]() -> Status {
            ++attempts;
            return code == 0 ? Status() : Status(Error("failed", code));
        });
        EXPECT_EQ(attempts, 1) << code;
        EXPECT_EQ(static_cast<bool>(result), code != 0) << code;
        EXPECT_LT(msSince(start), 1000) << code << ": paused";
    }
}

TEST(RetryWhileHeld, AHoldThatEndsLetsTheNextAttemptSucceed) {
    int attempts = 0;
    auto start = Clock::now();
    Expected<int> result = retryWhileHeld([&]() -> Expected<int> {
        if (++attempts < 4) return fail(Error("held", ERROR_SHARING_VIOLATION));
        return 42;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_EQ(attempts, 4);
    // 10 + 20 + 40 ms of pauses before the fourth attempt.
    long long took = msSince(start);
    EXPECT_GE(took, 65);
    EXPECT_LT(took, 1900) << "waited out the budget";
}

}  // namespace
}  // namespace korva
