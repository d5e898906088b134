#include "base/files/retry.h"

#include <windows.h>

#include <algorithm>

#include "base/files/fault_seam.h"

namespace korva {

bool isHeldError(uint32_t code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

bool RetryPauses::pause() {
    if (spent_ >= budgetMs) {
        return false;
    }
    uint32_t length = std::min(next_, budgetMs - spent_);
    spent_ += length;
    next_ *= 2;
#ifdef KORVA_FAULT_SEAM
    if (seam::Observer* observer = seam::observer()) {
        observer->pausing(length);
        return true;
    }
#endif
    Sleep(length);
    return true;
}

#ifdef KORVA_FAULT_SEAM
void tellRetried(unsigned attempts) {
    if (seam::Observer* observer = seam::observer()) {
        observer->retried(attempts);
    }
}
#endif

}  // namespace korva
