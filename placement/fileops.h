// The file operations of the placement transaction (fileExists, which they
// share with the rest of the program, is in base/files/fs.h).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/files/flushes.h"
#include "base/files/fs.h"
#include "base/hash.h"

namespace korva {

// A durable copy: the target's directories are made, the target is created or
// truncated, written through a bounded buffer, flushed and closed. The first
// failure in the order copy, flush, close is returned; a target that was
// created and then failed is removed again, as far as it can be.
Status copyFile(std::string_view source, std::string_view target);
// The same, handing every byte read from the source to `sourceDigest` on the
// way: the source's digest without a second read.
Status copyFile(std::string_view source, std::string_view target, Sha256* sourceDigest);
// The same copy, its flush and close handed to `flushes` instead of waited
// for: the copy is durable, or has failed and is gone, once its result has
// been taken there. A failure before (the source's open or read, the
// target's folders, open or write) is returned at once, the partial copy
// removed.
Status copyFile(std::string_view source, std::string_view target, Sha256* sourceDigest, FlushesInFlight& flushes);
// The same, with the source's digest taken on a thread of its own while the
// bytes are written and flushed. `digest` is set once the copy has succeeded,
// and left empty when the digest could not be taken.
Status copyFileWithDigest(std::string_view source, std::string_view target, std::string& digest);

// The incoming copy of a file, made beside its target in a folder that
// stands, as copyFile(source, incoming, sourceDigest, flushes) makes it,
// without asking for the folder again. The copy is created new: where
// something stands at its name already (a leftover of an earlier run), that
// is removed (a link as the link) and the copy created new once more; a
// leftover that stays makes the copy fail.
Status copyIncoming(std::string_view source, std::string_view incoming, Sha256* sourceDigest,
                    FlushesInFlight& flushes);

// Moves source over target: a plain rename when no file stands at target, a
// written-through replacing move when one does. Both take paths beyond the
// classic length limit.
Status replaceFile(std::string_view source, std::string_view target);
// The same, where the caller knows whether a file stands at target (it
// examined it, or put it there itself): the move's kind is not asked for.
Status replaceFile(std::string_view source, std::string_view target, bool targetStands);

}  // namespace korva
