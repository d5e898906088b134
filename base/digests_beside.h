// SHA-256 digests taken on a thread beside other work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"

namespace korva {

// Digests taken on a thread of their own while the caller goes on with other
// work. The pieces handed over are copied into a bounded queue, the caller
// waiting only while it is full, and hashed in the order given. One digest is
// open at a time: open(), add() its pieces, close(); result() waits for it.
// Without a thread to be had, each piece is hashed at once instead.
class DigestsBeside {
public:
    struct Result {
        std::string text;  // the digest, or the failed call's text
        bool ok = false;
    };

    DigestsBeside();
    // Ends the thread; digests not yet taken are dropped.
    ~DigestsBeside();
    DigestsBeside(const DigestsBeside&) = delete;
    DigestsBeside& operator=(const DigestsBeside&) = delete;

    void open();
    void add(std::span<const uint8_t> piece);
    // Ends the open digest: the number that result() takes.
    size_t close();
    // Once only for each number.
    Result result(size_t ticket);

private:
    struct Item {
        enum Kind { open, piece, close } kind = piece;
        std::vector<uint8_t> bytes;
        size_t ticket = 0;
    };
    void take(Item& item);
    void work();
    void hand(Item item);

    // A flag under the mutex rather than a stop_token: this toolchain's
    // libstdc++ (12.2) can lose the wake-up that ends a stop_callback raced
    // by request_stop (its atomic wait tests the value outside its lock), and
    // the thread's join then waits for ever.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Item> items_;
    size_t queuedBytes_ = 0;
    size_t nextTicket_ = 0;
    std::map<size_t, Result> results_;
    std::optional<Sha256> current_;  // on the thread, or inline
    std::optional<std::thread> thread_;
};

}  // namespace korva
