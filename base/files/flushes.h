// Files flushed and closed on threads of their own, several at once.
//
// A flush waits for the disk, not for the processor, and the flushes of
// different files in flight together cost little more than one. The caller
// writes a file, hands it over here, and goes on with the next file while the
// system flushes the first; it takes the results back in the order it handed
// the files over, and makes what must follow a file's flush (its move into
// place) only once it has taken that file's result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files/file.h"

namespace korva {

// The files in flight at once. Where each thread's flush waits on its own, as
// on Windows (measured natively on this disk), small files written and flushed
// cost 3.7 ms a file one at a time, 0.6 ms with 2 in flight, 0.2 ms with 8 and
// no less with 16 (0.67, 0.50 and 0.47 ms on a day the disk was quicker).
// Under Wine 8 a flush is a request to the Wine server that returns once the
// disk has the file, and several in flight wait beside one another and beside
// the writing of the next files: 2,000 files of 4 KiB cost 1.6 to 1.9 ms a
// file one at a time, 1.0 to 1.3 ms with 2 to 16 in flight, about what they
// cost written without any flush (0.6 to 1.1 ms), on a shared and busy
// machine (payload_bench.exe flushes).
inline constexpr size_t kFlushesInFlight = 8;

class FlushesInFlight {
public:
    // At most `inFlight` files flushed at once, on as many threads, each made
    // when it is first needed. Without a thread to be had, each file handed
    // over is flushed and closed at once, on the calling thread.
    //
    // In the fault test's build, while the seam has an observer in place
    // that asks for a fixed order (base/files/fault_seam.h), there is no
    // thread and `inFlight` is
    // kSeamFlushesInFlight: a file handed over is flushed and closed on the
    // calling thread when its result is taken (or when the caller's bound
    // makes it wait for it), the latest moment the calls of a thread could
    // come at. The calls then come in one fixed order, the same on every run.
    explicit FlushesInFlight(size_t inFlight = kFlushesInFlight);
    // Waits for every file handed over (flushes and closes them in the
    // fault test's build); results not taken are dropped.
    ~FlushesInFlight();
    FlushesInFlight(const FlushesInFlight&) = delete;
    FlushesInFlight& operator=(const FlushesInFlight&) = delete;

    // The files that are flushed at once at most: the bound the caller keeps
    // to for the files it has handed over and not taken back.
    size_t inFlight() const { return inFlight_; }

    // Hands the file over: File::flushAndClose(work) is made on a thread of
    // its own, with the same result and the same removal of a file it
    // created and could not finish.
    void hand(File file, Status work = {});

    // The files handed over whose results have not been taken.
    size_t pending() const { return slots_.size(); }

    // Whether a file handed over and not taken back may stand at `path`
    // (names compared as the file system compares them; one that cannot be
    // compared may be any): such a file may still be open, and a file
    // written there again must wait for it.
    bool holds(std::string_view path) const;

    // Waits for the oldest file handed over and not taken back, and takes
    // its result: its flushAndClose's. None pending: success.
    Status takeOldest();

    // Takes the results of the oldest files that are done already, without
    // waiting, and stops at the first failure among them: that failure.
    Status takeDone();

    // Takes every result, waiting for each: the first failure in the order
    // handed over.
    Status takeAll();

private:
    struct Slot {
        std::wstring name;  // the file's compared name; empty when it has none
        std::optional<File> file;
        Status work;
        Status result;
        bool done = false;
    };
    void work();
    void startThread();
    static void finish(Slot& slot);

    size_t inFlight_;
    bool inline_ = false;    // no thread: flushed at once
    bool deferred_ = false;  // the fault test's fixed order: flushed when taken
    // Every slot handed over and not taken, oldest first. Read and changed
    // by the caller only; a slot's result and `done` under the mutex.
    std::deque<std::unique_ptr<Slot>> slots_;
    // A flag under the mutex rather than a stop_token, for the reason
    // base/digests_beside.h gives.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Slot*> waiting_;  // handed over, not yet begun by a thread
    bool stopping_ = false;
    size_t idle_ = 0;  // threads waiting for a file
    std::vector<std::thread> threads_;
};

}  // namespace korva
