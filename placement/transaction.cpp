#include "placement/transaction.h"

#include <windows.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include "base/files/flushes.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/files/retry.h"
#include "base/text.h"
#include "placement/fileops.h"

namespace korva {

namespace {

constexpr std::string_view kIncomingSuffix = ".install-new";

// The local time as "YYYYMMDD-HHMMSS".
std::string timeStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}

// Every file that the moves will replace, probed before the first one is
// written: a program of the release left running, or another program that
// holds a file for longer than the retries wait, is named now, while nothing
// has changed, instead of failing a move half way and rolling back.
Status probeTargets(const std::string& install, const std::vector<std::string>& files) {
    PathsMet<bool> probed;
    for (const std::string& rel : files) {
        const std::string target = joinPath({install, rel});
        auto met = probed.meet(target);
        if (!met) {
            return met.error();
        }
        if (!met->second) {
            continue;
        }
        // What cannot be examined, the backup step meets and reports.
        if (Expected<PathKind> kind = examinePath(target); !kind || *kind != PathKind::file) {
            continue;
        }
        Status held = probeReplaceable(target);
        if (held && isHeldError(held->code())) {
            return Error(rel + " is in gebruik door een ander programma. Sluit KorvaLendo en de bijbehorende "
                               "programma's af en probeer het opnieuw.",
                         0, std::make_shared<const Error>(*held))
                .withKind(ErrorKind::fileInUse);
        }
        if (held && !isNotExist(*held)) {
            return held;
        }
    }
    return {};
}

}  // namespace

Status defaultVerifyPlacedFile(const PlacedFile& file) {
    // Read through a bounded buffer into its digest: the same digest and the
    // same errors as reading it whole, without holding its content.
    auto placedDigest = hashFile(file.placed);
    if (!placedDigest) {
        return placedDigest.error();
    }
    if (*placedDigest != file.stagedDigest) {
        return Error("hash komt niet overeen");
    }
    return {};
}

namespace {

// A file of the transaction made ready ahead of its move: its backup copy and
// its incoming copy written, their flushes in flight.
struct ReadyFile {
    size_t index = 0;
    std::string source;
    std::string target;
    std::string incoming;
    // What the first placement of the target found there, as the rest of the
    // transaction and the rollback go by it.
    bool* existed = nullptr;
    // A backup copy was handed to the flushes (before the incoming copy).
    bool backupInFlight = false;
    // Whether what stands at the target could be examined: where it could
    // not, a backup that finds no file means there was none.
    bool targetKnown = true;
    std::optional<std::string> knownDigest;
    Sha256 stagedDigest;  // taken as the incoming copy was written, without knownDigest
    // The incoming copy no longer stands beside the target: moved into
    // place, or removed with its failure.
    bool incomingGone = false;
};

}  // namespace

Expected<installState> installFilesTransaction(const std::string& staging, const std::string& install,
                                               const std::vector<std::string>& files,
                                               const TransactionOptions& options) {
    const std::string backup = joinPath({install, "Update", "InstallerRollback", timeStamp()});
    std::vector<placement> placed;
    // The targets met so far, with what the first placement found at each. A
    // file named twice is backed up once: a second copy would take the first
    // placement's new file for the previous one.
    PathsMet<bool> seen;
    // The copies of the files ahead are written while those before them are
    // flushed; each file's move waits for its own copies' flushes. Every
    // copy still in flight on a way out is flushed and closed as it goes.
    FlushesInFlight flushes;
    // The files made ready and not yet placed, in the transaction's order.
    std::deque<ReadyFile> ready;

    auto failure = [&](const Error& e) -> Expected<installState> {
        // The copies in flight are flushed and closed, and those made ready
        // for files never placed go again, before anything is restored.
        ignoreFailure(flushes.takeAll());
        for (const ReadyFile& file : ready) {
            if (!file.incomingGone) {
                ignoreFailure(removePath(file.incoming));
            }
        }
        ready.clear();
        if (placed.empty()) {
            return fail(e);
        }
        if (Status r = rollback(install, backup, placed)) {
            return fail(errorf("installatie mislukt: %v; %w", e, *r));
        }
        return fail(errorf("installatie mislukt; vorige programmabestanden zijn teruggezet: %w", e));
    };

    if (Status held = probeTargets(install, files)) {
        return fail(*held);
    }

    // Whether a file's placement is the last use of its staged copy, where
    // that copy is removed. A staged name the system cannot compare is never
    // marked: its copy goes with the staging folder.
    std::vector<bool> lastUseOfCopy(files.size(), false);
    if (options.removeStagedCopies) {
        PathsMet<size_t> lastUse;
        for (size_t i = 0; i < files.size(); ++i) {
            if (auto met = lastUse.meet(joinPath({staging, files[i]}))) {
                met->first = i + 1;
            }
        }
        for (size_t i = 0; i < files.size(); ++i) {
            auto met = lastUse.meet(joinPath({staging, files[i]}));
            lastUseOfCopy[i] = met && met->first == i + 1;
        }
    }

    // The staged copies go only where they stand in the staging folder under
    // their own names, never through a link. A staging folder whose place
    // cannot be read keeps them, for its own removal.
    std::optional<OwnTree> stagedCopies;
    if (options.removeStagedCopies) {
        if (Expected<OwnTree> tree = OwnTree::open(staging)) {
            stagedCopies = std::move(*tree);
        }
    }

    // The file at `i` made ready: its backup copy (at its first placement)
    // and its incoming copy written and handed to the flushes. Nothing
    // written to the install directory's names but the copies beside the
    // targets; a failure leaves the file out of `ready`.
    auto makeReady = [&](size_t i, ReadyFile& file) -> Status {
        const std::string& rel = files[i];
        file.index = i;
        file.source = joinPath({staging, rel});
        file.target = joinPath({install, rel});
        file.incoming = file.target + std::string(kIncomingSuffix);

        // Met before in this transaction: its backup copy (if any) holds the
        // previous file, and the rollback must treat it as the first
        // placement did.
        Expected<std::pair<bool&, bool>> met = seen.meet(file.target);
        if (!met) {
            return met.error();
        }
        auto [existed, first] = *met;
        file.existed = &existed;
        if (first) {
            // Where the system cannot tell what stands at the target, the
            // backup copy is tried all the same: it keeps the file that is
            // there, or fails the step. A file is never replaced without one.
            Expected<PathKind> kind = examinePath(file.target);
            file.targetKnown = kind.has_value();
            existed = !kind || *kind == PathKind::file;
            if (existed) {
                if (Status err = copyFile(file.target, joinPath({backup, rel}), nullptr, flushes)) {
                    if (kind || !isNotExist(*err)) {
                        return err;
                    }
                    existed = false;  // nothing there after all
                } else {
                    file.backupInFlight = true;
                }
            }
        }
        if (Status err = mkdirAll(parentPath(file.target))) {
            return err;
        }
        // A leftover of an earlier run goes; a missing one is no failure, and
        // one that stays makes the copy below fail.
        ignoreFailure(removePath(file.incoming));
        // So does the file a rollback broken off by a crash was restoring
        // from: it is a copy or a second name of a backup copy, which that
        // run's backup folder keeps.
        ignoreFailure(removePath(file.target + std::string(kRestoreSuffix)));
        if (options.stagedDigests != nullptr) {
            if (const std::string* known = options.stagedDigests->find(file.source); known && !known->empty()) {
                file.knownDigest = *known;
            }
        }
        return copyFile(file.source, file.incoming, file.knownDigest ? nullptr : &file.stagedDigest, flushes);
    };

    // The oldest ready file placed: once its copies are flushed, its move,
    // the check after placement and the removal of its staged copy.
    auto place = [&](ReadyFile& file) -> Status {
        const std::string& rel = files[file.index];
        if (file.backupInFlight) {
            if (Status err = flushes.takeOldest()) {
                if (file.targetKnown || !isNotExist(*err)) {
                    return err;
                }
                *file.existed = false;  // nothing there after all
            }
        }
        if (Status err = flushes.takeOldest()) {
            file.incomingGone = true;  // removed with its failure (File::flushAndClose)
            return err;
        }
        placed.push_back(placement{rel, *file.existed});
        Status moved = replaceFile(file.incoming, file.target);
        file.incomingGone = true;
        if (Status err = std::move(moved)) {
            // A move that failed with its source still in place left the
            // target as it was: nothing of this file is to be undone, and an
            // undo would only meet the same refusal (a file another program
            // holds) and report a file as not restored that never changed.
            if (fileExists(file.incoming)) {
                placed.pop_back();
            }
            // Removed before the rollback, for the space it holds; the next
            // run makes it anew.
            ignoreFailure(removePath(file.incoming));
            return err;
        }
        if (options.progress) {
            options.progress(file.index, false);
        }
        const std::string digest = file.knownDigest ? *file.knownDigest : file.stagedDigest.finish();
        Status checked = file.knownDigest || file.stagedDigest.failure().empty()
                             ? options.verifyPlacedFile(PlacedFile{file.source, file.target, digest})
                             : Status(Error(digest));
        if (checked) {
            return errorf("controle na plaatsing faalde voor %s: %w", rel, *checked);
        }
        if (options.progress) {
            options.progress(file.index, true);
        }
        if (lastUseOfCopy[file.index] && stagedCopies) {
            // Tidying: a staged copy that stays goes with the staging folder.
            ignoreFailure(stagedCopies->removeFile(rel));
        }
        return {};
    };

    // The files are made ready up to the flushes' bound ahead of the one
    // placed next, and placed in their order. A failure to make one ready
    // waits until every file before it is placed: the transaction fails
    // where it would fail one file at a time, with the same text, unless a
    // file before fails first.
    std::optional<Error> notReady;
    for (size_t next = 0; !ready.empty() || (next < files.size() && !notReady);) {
        while (!notReady && next < files.size() && ready.size() < flushes.inFlight()) {
            // A target named again waits until its earlier placement is done:
            // both would write the same incoming copy.
            if (!ready.empty() && seen.find(joinPath({install, files[next]})) != nullptr) {
                break;
            }
            if (Status err = makeReady(next, ready.emplace_back())) {
                ready.pop_back();
                notReady = std::move(*err);
            }
            ++next;
        }
        if (ready.empty()) {
            break;
        }
        if (Status err = place(ready.front())) {
            return failure(*err);
        }
        ready.pop_front();
    }
    if (notReady) {
        return failure(*notReady);
    }
    return installState{install, backup, std::move(placed)};
}

uint64_t installState::placedBytes() const {
    uint64_t total = 0;
    PathsMet<bool> counted;
    for (const placement& p : placed) {
        const std::string target = joinPath({install, p.rel});
        // A name the system cannot compare counts as a size that cannot be
        // read: the file is left out.
        Expected<std::pair<bool&, bool>> met = counted.meet(target);
        if (!met || !met->second) {
            continue;  // placed twice: one file
        }
        total += existingFileSize(target).value_or(0);
    }
    return total;
}

bool installState::placedAnew(std::string_view rel) const {
    auto key = [&](std::string_view name) {
        std::string path = joinPath({install, std::string(name)});
        return comparedName(path).value_or(toWide(path));
    };
    const std::wstring wanted = key(rel);
    for (const placement& p : placed) {
        if (key(p.rel) == wanted) {
            return !p.existed;
        }
    }
    return false;
}

}  // namespace korva
