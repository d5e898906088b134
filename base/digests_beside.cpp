#include "base/digests_beside.h"

#include <system_error>

namespace korva {

namespace {

// The bytes that may wait for the digests' thread: how far the caller may run
// ahead of the hashing.
constexpr size_t kBesideQueueBytes = 512 * 1024;

}  // namespace

DigestsBeside::DigestsBeside() {
    try {
        thread_.emplace([this] { work(); });
    } catch (const std::system_error&) {
        // Hashed inline, in add() and close().
    }
}

DigestsBeside::~DigestsBeside() {
    if (thread_) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_->join();
    }
}

void DigestsBeside::take(Item& item) {
    switch (item.kind) {
        case Item::open:
            current_.emplace();
            break;
        case Item::piece:
            current_->add(item.bytes);
            break;
        case Item::close: {
            Result result;
            result.text = current_->finish();
            result.ok = current_->failure().empty();
            current_.reset();
            std::lock_guard lock(mutex_);
            results_[item.ticket] = std::move(result);
            break;
        }
    }
}

void DigestsBeside::work() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (stopping_) {
                return;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        take(item);
        {
            std::lock_guard lock(mutex_);
            queuedBytes_ -= item.bytes.size();
        }
        changed_.notify_all();
    }
}

void DigestsBeside::hand(Item item) {
    if (!thread_) {
        take(item);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        // A piece larger than the whole queue waits for an empty one.
        changed_.wait(lock, [&] {
            return queuedBytes_ == 0 || queuedBytes_ + item.bytes.size() <= kBesideQueueBytes;
        });
        queuedBytes_ += item.bytes.size();
        items_.push_back(std::move(item));
    }
    changed_.notify_all();
}

void DigestsBeside::open() { hand(Item{Item::open, {}, 0}); }

void DigestsBeside::add(std::span<const uint8_t> piece) {
    if (!piece.empty()) {
        hand(Item{Item::piece, std::vector<uint8_t>(piece.begin(), piece.end()), 0});
    }
}

size_t DigestsBeside::close() {
    const size_t ticket = nextTicket_++;
    hand(Item{Item::close, {}, ticket});
    return ticket;
}

DigestsBeside::Result DigestsBeside::result(size_t ticket) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_.contains(ticket); });
    Result result = std::move(results_[ticket]);
    results_.erase(ticket);
    return result;
}

}  // namespace korva
