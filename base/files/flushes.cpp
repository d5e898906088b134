#include "base/files/flushes.h"

#include <system_error>
#include <utility>

#include "base/files/fault_seam.h"
#include "base/files/fs.h"

namespace korva {

namespace {

#ifdef KORVA_FAULT_SEAM
// In flight at once in the fault test's fixed order: enough that a file is
// written while the one before it is still to be flushed, few enough that the
// crash explorer can go through every state.
constexpr size_t kSeamFlushesInFlight = 2;
#endif

}  // namespace

FlushesInFlight::FlushesInFlight(size_t inFlight) : inFlight_(inFlight == 0 ? 1 : inFlight) {
#ifdef KORVA_FAULT_SEAM
    if (seam::observer() != nullptr && seam::observer()->fixedOrder()) {
        deferred_ = true;
        inFlight_ = kSeamFlushesInFlight;
    }
#endif
}

FlushesInFlight::~FlushesInFlight() {
    ignoreFailure(takeAll());
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void FlushesInFlight::finish(Slot& slot) {
    slot.result = slot.file->flushAndClose(std::move(slot.work));
    slot.file.reset();
}

void FlushesInFlight::startThread() {
    try {
        threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // The threads there are carry on; with none, every file is flushed
        // at once.
        if (threads_.empty()) {
            inline_ = true;
        }
    }
}

void FlushesInFlight::hand(File file, Status work) {
    auto slot = std::make_unique<Slot>();
    slot->name = comparedName(file.path()).value_or(std::wstring());
    slot->file.emplace(std::move(file));
    slot->work = std::move(work);
    Slot& handed = *slot;
    slots_.push_back(std::move(slot));
    if (deferred_) {
        return;
    }
    if (!inline_) {
        bool wanted = false;
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(&handed);
            wanted = idle_ < waiting_.size() && threads_.size() < inFlight_;
        }
        if (wanted) {
            startThread();
        }
        if (!inline_) {
            changed_.notify_one();
            return;
        }
        std::lock_guard lock(mutex_);
        std::erase(waiting_, &handed);
    }
    finish(handed);
    handed.done = true;
}

bool FlushesInFlight::holds(std::string_view path) const {
    if (slots_.empty()) {
        return false;
    }
    Expected<std::wstring> name = comparedName(path);
    for (const std::unique_ptr<Slot>& slot : slots_) {
        if (!name || slot->name.empty() || slot->name == *name) {
            return true;
        }
    }
    return false;
}

void FlushesInFlight::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (waiting_.empty()) {
            return;  // stopping, and nothing left to flush
        }
        Slot* slot = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        finish(*slot);
        lock.lock();
        slot->done = true;
        changed_.notify_all();
    }
}

Status FlushesInFlight::takeOldest() {
    if (slots_.empty()) {
        return {};
    }
    Slot& oldest = *slots_.front();
    if (deferred_) {
        finish(oldest);
    } else {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return oldest.done; });
    }
    Status result = std::move(oldest.result);
    slots_.pop_front();
    return result;
}

Status FlushesInFlight::takeDone() {
    while (!slots_.empty() && !deferred_) {
        {
            std::lock_guard lock(mutex_);
            if (!slots_.front()->done) {
                return {};
            }
        }
        if (Status err = takeOldest()) {
            return err;
        }
    }
    return {};
}

Status FlushesInFlight::takeAll() {
    Status first;
    while (!slots_.empty()) {
        Status result = takeOldest();
        if (result && !first) {
            first = std::move(result);
        }
    }
    return first;
}

}  // namespace korva
