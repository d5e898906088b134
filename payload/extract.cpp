#include "payload/extract.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/digests_beside.h"
#include "base/files/file.h"
#include "base/files/flushes.h"
#include "base/files/fs.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "payload/release_rules.h"
#include "payload/zip_reader.h"

namespace korva {

namespace {

constexpr std::string_view kDamaged = "de ingebouwde releasepayload is beschadigd";
constexpr std::string_view kInvalidPath = "ongeldig pad in releasepayload";
constexpr std::string_view kFileTooLarge = "releasebestand is onverwacht groot";
constexpr std::string_view kPayloadTooLarge = "releasepayload is onverwacht groot";
constexpr std::string_view kMissing = "releasepayload mist %s";

// Between the decompressor and the file.
constexpr size_t kBufferSize = 256 * 1024;
// The batches between the thread that inflates and the one that writes, each
// with a buffer of its own: the inflating runs this far ahead of the writing
// and flushing, and no further. A batch fills its buffer, where a single
// small file left most of one untouched: three hold what four held before.
constexpr size_t kPipelineBuffers = 3;
// A batch is handed over once less room than this is left in its buffer: the
// content of many small files goes over in one hand-over, that of a large
// one piece by piece.
constexpr size_t kBatchMinRoom = 32 * 1024;
// The steps of one batch at most, four to a small file: a run of empty files
// cannot make a batch grow without end, and the steps the inflating runs
// ahead by hold no more memory than single steps did.
constexpr size_t kBatchSteps = 64;
// Entries of at most this size have their digest taken on the inflating
// thread as their content comes out, larger ones on the digests' own thread:
// a small file's digest costs less than handing its pieces to another thread.
constexpr uint64_t kDigestHereLimit = 128 * 1024;

Error zipError(zip::Fault fault) { return Error(std::string(zip::faultText(fault))); }

using Buffer = std::unique_ptr<uint8_t[]>;

// One step of the extraction, in archive order: what the writing side does
// next.
struct Step {
    enum Kind {
        begin,     // a release file's entry comes next: its folder is made
        opened,    // its content can be read: its file is created
        content,   // the next bytes of its content
        end,       // its content ended whole: the file is flushed and closed
        failed,    // the extraction fails here; an open file is closed first
        finished,  // every entry is done
    };
    explicit Step(Kind kind = finished) : kind(kind) {}

    Kind kind;
    std::string rel;     // begin
    std::string target;  // begin
    const uint8_t* data = nullptr;  // content: in the buffer of its batch
    size_t size = 0;     // content
    std::optional<size_t> digest;  // end: the number of its content's digest, taken beside
    std::optional<DigestsBeside::Result> digestTaken;  // end: or its digest, taken here
    std::optional<Error> error;  // failed
};

// Steps handed from the inflating thread to the writing one at once, in
// order, with the buffer that holds their content.
struct Batch {
    Buffer buffer;
    std::vector<Step> steps;
};

// The archive side: the rules of each entry's path and size, then its
// content inflated and checked piece by piece. It touches no file: all that
// is written, the writing side writes, in the order of the steps.
class EntrySteps {
public:
    // Each entry's content is handed to `digests`, when given, as one digest.
    EntrySteps(const zip::Archive& archive, const std::string& staging, DigestsBeside* digests)
        : archive_(archive), staging_(staging), digests_(digests) {}

    // Whether the next step reads content, and needs room for it.
    bool wantsRoom() const { return phase_ == Phase::reading; }

    // The next step; `room` is read into only when wantsRoom(), and the
    // content step then points into it. After `failed` or `finished` there
    // is none.
    Step next(std::span<uint8_t> room) {
        const std::vector<zip::Entry>& entries = archive_.entries();
        switch (phase_) {
            case Phase::between:
                while (index_ < entries.size()) {
                    const zip::Entry& record = entries[index_];
                    ReleaseEntryPath path = releaseEntryPath(record.name);
                    if (path.action == ReleaseEntryPath::skip) {
                        ++index_;
                        continue;
                    }
                    if (path.action == ReleaseEntryPath::refuse) {
                        return failure(Error(std::string(kInvalidPath)));
                    }
                    switch (countReleaseEntry(record.size, total_)) {
                        case SizeVerdict::fileTooLarge: return failure(Error(std::string(kFileTooLarge)));
                        case SizeVerdict::payloadTooLarge: return failure(Error(std::string(kPayloadTooLarge)));
                        case SizeVerdict::fits: break;
                    }
                    Step step(Step::begin);
                    step.target = joinPath({staging_, path.rel});
                    step.rel = std::move(path.rel);
                    phase_ = Phase::opening;
                    return step;
                }
                phase_ = Phase::done;
                return Step(Step::finished);
            case Phase::opening:
                if (zip::Fault fault = entry_.open(archive_, entries[index_]); fault != zip::Fault::none) {
                    return failure(zipError(fault));
                }
                if (digests_ != nullptr) {
                    if (entries[index_].size <= kDigestHereLimit) {
                        here_.emplace();
                    } else {
                        digests_->open();
                    }
                }
                phase_ = Phase::reading;
                return Step(Step::opened);
            case Phase::reading: {
                size_t got = 0;
                if (zip::Fault fault = entry_.read(room, got); fault != zip::Fault::none) {
                    return failure(zipError(fault));
                }
                if (got == 0) {
                    entry_.close();
                    ++index_;
                    phase_ = Phase::between;
                    Step step(Step::end);
                    if (here_) {
                        DigestsBeside::Result& taken = step.digestTaken.emplace();
                        taken.text = here_->finish();
                        taken.ok = here_->failure().empty();
                        here_.reset();
                    } else if (digests_ != nullptr) {
                        step.digest = digests_->close();
                    }
                    return step;
                }
                // The digest is taken beside the inflating and the writing,
                // of the bytes as they come out of the archive.
                if (here_) {
                    here_->add(room.first(got));
                } else if (digests_ != nullptr) {
                    digests_->add(room.first(got));
                }
                Step step(Step::content);
                step.data = room.data();
                step.size = got;
                return step;
            }
            case Phase::done: break;
        }
        return Step(Step::finished);
    }

private:
    enum class Phase { between, opening, reading, done };

    Step failure(Error error) {
        entry_.close();
        here_.reset();
        phase_ = Phase::done;
        Step step(Step::failed);
        step.error = std::move(error);
        return step;
    }

    const zip::Archive& archive_;
    const std::string& staging_;
    zip::EntryReader entry_;
    DigestsBeside* digests_;  // when asked for
    std::optional<Sha256> here_;  // the open entry's digest, when taken here
    size_t index_ = 0;
    uint64_t total_ = 0;
    Phase phase_ = Phase::between;
};

// The file side: each step carried out on the staging folder, the folders
// made and each file created and written in archive order on this thread.
// A file whose content has ended whole is handed to the flushes in flight,
// and flushed and closed while the next files are written. A file left
// unfinished stays, showing how far its entry could be read: the staging
// folder goes as a whole.
class FileWriter {
public:
    // Each file's digest, numbered by `hashing`, is filed as its entry ends.
    // `progress` is told the bytes written against `total` and asked before
    // each file whether to stop.
    FileWriter(DigestsBeside* hashing, const ExtractionProgress& progress, uint64_t total)
        : hashing_(hashing), progress_(progress), total_(total) {
        if (hashing_ != nullptr) {
            digests_.emplace();
        }
    }

    // What the step leaves to do: nothing more (with the extraction's error,
    // or with success after `finished`), or the next step.
    std::optional<Status> take(Step& step) {
        switch (step.kind) {
            case Step::begin:
                // A flush that failed ends the extraction at the next file,
                // as it would have ended it before that file was begun.
                if (Status err = flushes_.takeDone()) {
                    return abandoned(std::move(err));
                }
                // Stopped between files: every file written so far is whole,
                // and the staging folder goes as a whole.
                if (progress_.stop && progress_.stop()) {
                    return settled(Error(std::string(extractionStoppedText)));
                }
                // No more files in flight than the flushes take at once: the
                // oldest is waited for; and every one, when a path is
                // written again while its earlier file may still be open.
                while (flushes_.pending() >= flushes_.inFlight() ||
                       (flushes_.pending() > 0 && flushes_.holds(step.target))) {
                    if (Status err = flushes_.takeOldest()) {
                        return abandoned(std::move(err));
                    }
                }
                // The folders this extraction has made or found, by their path
                // as joined: each is made once, not looked up again for every
                // file in it. The staging folder belongs to this run, so
                // nothing takes them away meanwhile.
                if (std::string folder = parentPath(step.target); !folders_.contains(folder)) {
                    if (Status err = mkdirAll(folder)) {
                        return settled(std::move(err));
                    }
                    folders_.insert(std::move(folder));
                }
                rel_ = std::move(step.rel);
                target_ = std::move(step.target);
                return std::nullopt;
            case Step::opened: {
                Expected<File> file = File::open(target_, createAlone);
                if (!file) {
                    return settled(file.error());
                }
                file_ = std::move(*file);
                file_->keepUnfinished();
                return std::nullopt;
            }
            case Step::content:
                if (Status err = file_->writeAll({step.data, step.size})) {
                    return settled(close(std::move(err)));
                }
                written_ += step.size;
                if (progress_.written) {
                    progress_.written(written_, total_);
                }
                return std::nullopt;
            case Step::end:
                // Flushed and closed while the next files are written; the
                // file counts as written once every flush has been taken.
                flushes_.hand(std::move(*file_));
                file_.reset();
                if (step.digestTaken) {
                    fileDigest(std::move(*step.digestTaken));
                } else if (step.digest) {
                    fileDigest(hashing_->result(*step.digest));
                }
                extracted_.push_back(std::move(rel_));
                return std::nullopt;
            case Step::failed:
                // Flushed and closed, whatever the entry gave; the first
                // failure wins.
                if (file_) {
                    return settled(close(Status(std::move(*step.error))));
                }
                return settled(Status(std::move(*step.error)));
            case Step::finished: return settled({});
        }
        return Status{};
    }

    std::vector<std::string>& extracted() { return extracted_; }
    // The digests of the files written, or nothing when one was missing.
    std::optional<StagedDigests>& digests() { return digests_; }

private:
    // Filed in the order written, so that a path written twice keeps its
    // last content's. One that could not be taken or filed leaves the files
    // without any: a name filed earlier under another spelling could
    // otherwise keep the digest of content written over since.
    void fileDigest(DigestsBeside::Result digest) {
        if (!digests_) {
            return;
        }
        Expected<std::pair<std::string&, bool>> met = digests_->meet(target_);
        if (!digest.ok || !met) {
            digests_.reset();
            return;
        }
        met->first = std::move(digest.text);
    }

    Status close(Status work) {
        Status result = file_->flushAndClose(std::move(work));
        file_.reset();
        return result;
    }

    // The extraction's end, with `last` as the outcome of the file at hand:
    // every file in flight is flushed and closed first, and the first
    // failure among them wins, for it came earlier in archive order.
    Status settled(Status last) {
        if (Status earlier = flushes_.takeAll()) {
            return earlier;
        }
        return last;
    }

    // The extraction's end at the failure of the oldest file in flight: the
    // others are flushed and closed, and what came of them no longer counts.
    Status abandoned(Status failure) {
        ignoreFailure(flushes_.takeAll());
        return failure;
    }

    std::unordered_set<std::string> folders_;
    std::string rel_;
    std::string target_;
    std::optional<File> file_;
    std::vector<std::string> extracted_;
    DigestsBeside* hashing_;
    std::optional<StagedDigests> digests_;
    const ExtractionProgress& progress_;
    uint64_t total_;
    uint64_t written_ = 0;
    // Last, so that it goes first: every file handed over is closed before
    // the rest of the writer goes.
    FlushesInFlight flushes_;
};

// The batches handed from the inflating thread to the writing one, with their
// buffers going round between them: one hand-over for each batch, not for
// each step. The inflating side's waits end once the writing side has
// stopped the queue; the writing side is never left waiting, for the
// inflating side ends with `failed` or `finished` unless stopped, and only
// the writing side stops it. A flag under the mutex, not a stop_token, for
// the reason DigestsBeside gives.
class BatchQueue {
public:
    BatchQueue() {
        for (size_t i = 0; i < kPipelineBuffers; ++i) {
            free_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize));
        }
    }

    // A free buffer, or nothing once stopped.
    Buffer takeBuffer() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
        if (stopped_) {
            return nullptr;
        }
        Buffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }

    void giveBuffer(Buffer buffer) {
        if (!buffer) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(buffer));
        }
        changed_.notify_all();
    }

    // Every batch holds a buffer of the queue's, so that no more wait than
    // there are buffers. False once stopped.
    bool push(Batch batch) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return false;
            }
            batches_.push_back(std::move(batch));
        }
        changed_.notify_all();
        return true;
    }

    Batch pop() {
        Batch batch;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !batches_.empty(); });
            batch = std::move(batches_.front());
            batches_.pop_front();
        }
        return batch;
    }

    // Ends the inflating side's waits, now and from now on.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> batches_;
    std::vector<Buffer> free_;
    bool stopped_ = false;
};

// The inflating thread's loop: the steps gathered into a batch, the content
// of each read into the room left in the batch's buffer, and the batch handed
// over once that room runs short, it holds kBatchSteps, or the last step is
// made; until then, or until the writing side stops it.
void inflateSteps(EntrySteps& entries, BatchQueue& queue) {
    for (;;) {
        Batch batch;
        batch.buffer = queue.takeBuffer();
        if (!batch.buffer) {
            return;
        }
        batch.steps.reserve(kBatchSteps);
        size_t used = 0;
        bool last = false;
        while (!last && batch.steps.size() < kBatchSteps &&
               !(entries.wantsRoom() && kBufferSize - used < kBatchMinRoom)) {
            Step step = entries.next({batch.buffer.get() + used, kBufferSize - used});
            used += step.size;
            last = step.kind == Step::failed || step.kind == Step::finished;
            batch.steps.push_back(std::move(step));
        }
        if (!queue.push(std::move(batch)) || last) {
            return;
        }
    }
}

// The inflating thread, stopped and waited for when its owner goes.
class InflatingThread {
public:
    InflatingThread(EntrySteps& entries, BatchQueue& queue)
        : queue_(queue), thread_([&entries, &queue] { inflateSteps(entries, queue); }) {}
    ~InflatingThread() {
        queue_.stop();
        thread_.join();
    }
    InflatingThread(const InflatingThread&) = delete;
    InflatingThread& operator=(const InflatingThread&) = delete;

private:
    BatchQueue& queue_;
    std::thread thread_;
};

// Every entry written: the entries ahead are inflated on a thread of their own
// while those before are written here, handed over a batch at a time. Every
// folder and file is made and written on this thread, in archive order, as
// each step comes; the flushes and closes go on beside (FileWriter).
Status writeEntries(EntrySteps& entries, FileWriter& writer) {
    BatchQueue queue;
    std::optional<InflatingThread> inflating;
    try {
        inflating.emplace(entries, queue);
    } catch (const std::system_error&) {
        // No thread to be had: the same steps, one after another, here.
        Buffer buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
        for (;;) {
            Step step = entries.next({buffer.get(), kBufferSize});
            if (std::optional<Status> done = writer.take(step)) {
                return std::move(*done);
            }
        }
    }
    for (;;) {
        Batch batch = queue.pop();
        for (Step& step : batch.steps) {
            if (std::optional<Status> done = writer.take(step)) {
                // Leaving stops the inflating thread, should it still run,
                // and waits for it.
                return std::move(*done);
            }
        }
        queue.giveBuffer(std::move(batch.buffer));
    }
}

// The release files the archive declares, when every one passes the path and
// size rules; nothing when one breaks them.
std::optional<std::vector<DeclaredFile>> declaredFiles(const zip::Archive& archive) {
    std::vector<DeclaredFile> files;
    uint64_t total = 0;
    for (const zip::Entry& record : archive.entries()) {
        ReleaseEntryPath path = releaseEntryPath(record.name);
        if (path.action == ReleaseEntryPath::skip) {
            continue;
        }
        if (path.action == ReleaseEntryPath::refuse ||
            countReleaseEntry(record.size, total) != SizeVerdict::fits) {
            return std::nullopt;
        }
        files.push_back({std::move(path.rel), record.size});
    }
    return files;
}

}  // namespace

Expected<std::vector<std::string>> extractArchive(std::span<const uint8_t> archive,
                                                  std::string_view expectedDigest,
                                                  const std::string& staging,
                                                  const BeforeWriting& beforeWriting,
                                                  StagedDigests* digests,
                                                  const ArchiveDigest& archiveDigest,
                                                  const ExtractionProgress& progress) {
    if ((archiveDigest ? archiveDigest() : hashBytes(archive)) != expectedDigest) {
        return fail(Error(std::string(kDamaged)));
    }
    zip::Archive zipArchive;
    if (zip::Fault fault = zipArchive.open(archive); fault != zip::Fault::none) {
        return fail(zipError(fault));
    }
    // A release entry whose name is not UTF-8 is refused before anything is
    // written: its file would get a garbled name. So is one that names the
    // file the install transaction makes of another beside it.
    std::vector<std::string> rels;
    for (const zip::Entry& record : zipArchive.entries()) {
        ReleaseEntryPath path = releaseEntryPath(record.name);
        if (!zip::utf8Name(record) && path.action != ReleaseEntryPath::skip) {
            return fail(Error(std::string(kInvalidPath)));
        }
        if (path.action == ReleaseEntryPath::extract) {
            rels.push_back(std::move(path.rel));
        }
    }
    std::optional<Error> unfolded;
    auto key = [&](std::string_view rel) {
        Expected<std::wstring> upper = upperCasedName(toWide(rel));
        if (!upper) {
            unfolded = upper.error();
            return std::wstring();
        }
        return std::move(*upper);
    };
    std::vector<TransactionNameClash> clashes = transactionNameClashes(rels, key);
    if (unfolded) {
        return fail(*unfolded);
    }
    if (!clashes.empty()) {
        return fail(Error(std::string(kInvalidPath)));
    }
    uint64_t declaredTotal = 0;
    if (beforeWriting || progress.written) {
        if (auto files = declaredFiles(zipArchive)) {
            for (const DeclaredFile& file : *files) {
                declaredTotal += file.size;
            }
            if (beforeWriting) {
                if (Status err = beforeWriting(*files)) {
                    return fail(*err);
                }
            }
        }
    }

    std::optional<DigestsBeside> hashing;
    if (digests != nullptr) {
        hashing.emplace();
    }
    EntrySteps entries(zipArchive, staging, hashing ? &*hashing : nullptr);
    FileWriter writer(hashing ? &*hashing : nullptr, progress, declaredTotal);
    if (Status err = writeEntries(entries, writer)) {
        return fail(*err);
    }

    for (std::string_view name : requiredReleaseFiles) {
        if (!fileExists(joinPath({staging, name}))) {
            return fail(errorf(kMissing, name));
        }
    }
    if (digests != nullptr) {
        *digests = std::move(writer.digests()).value_or(StagedDigests());
    }
    return std::move(writer.extracted());
}

}  // namespace korva
