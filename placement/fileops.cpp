#include "placement/fileops.h"

#include <windows.h>

#include <functional>
#include <span>

#include "base/error.h"
#include "base/digests_beside.h"
#include "base/files/file.h"
#include "base/files/fs.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/files/retry.h"

namespace korva {

namespace {

// The copy's buffer, on the stack: memory that every copy reuses. A fresh
// heap buffer for each copy costs a page fault for every 4 KiB of it, which
// on some machines takes longer than copying a small file. 64 KiB copies as
// fast as larger buffers do.
constexpr size_t kCopyBufferSize = 64 * 1024;

// A file created new, read back and written, others reading it meanwhile.
constexpr FileMode createNewShared{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW};

// One attempt of the move that replaceFile chooses.
Status moveOnce(std::string_view source, std::string_view target, bool targetStands) {
    if (!targetStands) {
        return moveFile(source, target, MoveMode::plain);
    }
    // Written through; its failure is the system's text alone.
    if (Status err = moveFile(source, target, MoveMode::writtenThrough)) {
        return winError(err->code());
    }
    return {};
}

// The copy, handing each piece read to `seen`, when given, before it is
// written; flushed and closed here, or, when `flushes` is given and every
// byte has been written, there.
Status copyPieces(std::string_view source, std::string_view target,
                  const std::function<void(std::span<const uint8_t>)>& seen, FlushesInFlight* flushes = nullptr,
                  bool incoming = false) {
    Expected<File> in = File::open(source, readOnce);
    if (!in) {
        return in.error();
    }
    // From here on `in` closes on every way out; a failure to close it is of
    // no consequence for the copy.
    if (!incoming) {
        if (auto err = mkdirAll(parentPath(target))) {
            return err;
        }
    }
    Expected<File> out = File::open(target, incoming ? createNewShared : createShared);
    if (!out && incoming) {
        // Something stands at the name: a leftover goes, and the copy is
        // made new once more; one that stays fails the copy.
        if (DWORD code = out.error().code();
            code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
            ignoreFailure(removePath(target));
            out = File::open(target, createNewShared);
        }
    }
    if (!out) {
        return out.error();
    }
    uint8_t buffer[kCopyBufferSize];
    Status copied = !seen ? copyStream(*in, *out, buffer)
                          : readChunks(*in, buffer, [&](std::span<const uint8_t> piece) {
                                seen(piece);
                                return out->writeAll(piece);
                            });
    if (flushes != nullptr && !copied) {
        flushes->hand(std::move(*out));
        return {};
    }
    // A partial copy is removed again (File::flushAndClose).
    return out->flushAndClose(std::move(copied));
}

}  // namespace

Status copyFile(std::string_view source, std::string_view target) { return copyPieces(source, target, nullptr); }

Status copyFile(std::string_view source, std::string_view target, Sha256* sourceDigest) {
    if (sourceDigest == nullptr) {
        return copyPieces(source, target, nullptr);
    }
    return copyPieces(source, target, [sourceDigest](std::span<const uint8_t> piece) { sourceDigest->add(piece); });
}

Status copyFile(std::string_view source, std::string_view target, Sha256* sourceDigest, FlushesInFlight& flushes) {
    if (sourceDigest == nullptr) {
        return copyPieces(source, target, nullptr, &flushes);
    }
    return copyPieces(
        source, target, [sourceDigest](std::span<const uint8_t> piece) { sourceDigest->add(piece); }, &flushes);
}

Status copyFileWithDigest(std::string_view source, std::string_view target, std::string& digest) {
    digest.clear();
    DigestsBeside hashing;
    hashing.open();
    if (Status err = copyPieces(source, target, [&](std::span<const uint8_t> piece) { hashing.add(piece); })) {
        return err;
    }
    if (DigestsBeside::Result result = hashing.result(hashing.close()); result.ok) {
        digest = std::move(result.text);
    }
    return {};
}

Status copyIncoming(std::string_view source, std::string_view incoming, Sha256* sourceDigest,
                    FlushesInFlight& flushes) {
    if (sourceDigest == nullptr) {
        return copyPieces(source, incoming, nullptr, &flushes, true);
    }
    return copyPieces(
        source, incoming, [sourceDigest](std::span<const uint8_t> piece) { sourceDigest->add(piece); }, &flushes,
        true);
}

Status replaceFile(std::string_view source, std::string_view target) {
    return retryWhileHeld([&] { return moveOnce(source, target, fileExists(target)); });
}

Status replaceFile(std::string_view source, std::string_view target, bool targetStands) {
    return retryWhileHeld([&] { return moveOnce(source, target, targetStands); });
}

}  // namespace korva
