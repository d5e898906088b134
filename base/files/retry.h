// Another program often holds a file for a moment: a virus scanner or the
// search indexer opens each new or renamed file, a backup tool reads it.
// Windows then refuses an open, a move or a removal with a sharing violation,
// a lock violation or "access denied" until that program lets go. The file
// operations try such a call again, with short pauses that grow, for about
// two seconds; then the last answer stands, unchanged.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/error.h"

namespace korva {

// ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED: the
// answers a brief hold gives. Nothing else is tried again.
bool isHeldError(uint32_t code);

// The pauses between the attempts of one operation: 10, 20, 40 ... ms, 2000
// ms in all at most.
class RetryPauses {
public:
    static constexpr uint32_t firstPauseMs = 10;
    static constexpr uint32_t budgetMs = 2000;

    // Pauses before the next attempt; false, without a pause, once the
    // budget is spent.
    bool pause();

private:
    uint32_t next_ = firstPauseMs;
    uint32_t spent_ = 0;
};

// The error code of a failed attempt, 0 for success.
inline uint32_t failureCode(const Status& status) { return status ? status->code() : 0; }
template <class T>
uint32_t failureCode(const Expected<T>& result) {
    return result ? 0 : result.error().code();
}

#ifdef KORVA_FAULT_SEAM
// Tells the seam's observer (base/fault_seam.h) that an operation tried more
// than once has its final result.
void tellRetried(unsigned attempts);
#else
inline void tellRetried(unsigned) {}
#endif

// Runs `attempt` (returning Status or Expected<T>) until it succeeds, fails
// with an error a hold does not explain, or the budget is spent; returns the
// last attempt's result.
template <class Attempt>
std::invoke_result_t<Attempt&> retryWhileHeld(Attempt&& attempt) {
    RetryPauses pauses;
    for (unsigned attempts = 1;; ++attempts) {
        auto result = attempt();
        uint32_t code = failureCode(result);
        if (code == 0 || !isHeldError(code) || !pauses.pause()) {
            if (attempts > 1) {
                tellRetried(attempts);
            }
            return result;
        }
    }
}

}  // namespace korva
