// The install transaction: staged files placed into the install directory with
// backups, a check after each placement, and the rollback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files/fs.h"
#include "payload/release_rules.h"

namespace korva {

struct placement {
    std::string rel;
    bool existed = false;
};

// The name beside a target under which the rollback readies the file it
// restores, before it moves it into place.
// (The release rules refuse a release path of that name: payload/release_rules.h.)
inline constexpr std::string_view kRestoreSuffix = restoreSuffix;

Status rollback(const std::string& install, const std::string& backup,
                const std::vector<placement>& placed);

struct installState {
    std::string install;
    std::string backup;
    std::vector<placement> placed;

    Status rollback() const { return korva::rollback(install, backup, placed); }

    // The bytes of the files the transaction placed, as they stand in the
    // install directory: a path placed twice counts once, a file whose size
    // cannot be read counts nothing.
    uint64_t placedBytes() const;

    // Whether the transaction placed `rel` where no file stood before. A path
    // placed twice carries its first placement's record; paths are compared
    // by the file system's names, or as texts where those cannot be formed.
    bool placedAnew(std::string_view rel) const;
};

// A file just placed: the paths of its staged copy and of the placed file, and
// the digest of the staged bytes: as their writer took it (stagedDigests), or
// else of the bytes read from the staged copy while its incoming copy was
// written.
struct PlacedFile {
    const std::string& staged;
    const std::string& placed;
    const std::string& stagedDigest;
};

// The check after placement.
using PlacedFileCheck = std::function<Status(const PlacedFile&)>;
// The placed file read into its digest and compared with the staged one: the
// placed file must hold exactly the bytes staged, and no byte is read twice.
Status defaultVerifyPlacedFile(const PlacedFile& file);

// Told after the file at `index` of the transaction's files is placed
// (checked false) and again once it has been checked (true).
using PlacementProgress = std::function<void(size_t index, bool checked)>;

// What a transaction may be given beyond its files.
struct TransactionOptions {
    // Called after each placement.
    PlacedFileCheck verifyPlacedFile = defaultVerifyPlacedFile;
    // Each staged copy is removed once its file is placed and checked (the
    // rollback restores from the backups, never from staging), so that the
    // staging folder holds only folders at the end. A file named twice keeps
    // its staged copy until its last placement. A copy that cannot be
    // removed stays, for the removal of the staging folder.
    bool removeStagedCopies = false;
    // The digests of the staged files' content as their writer took it, by
    // staged path (see StagedDigests): a placed file is checked against the
    // bytes that were written into staging, and the staged copy is not read
    // for its digest again. A file without one has its digest taken while
    // its incoming copy is written.
    const PathsMet<std::string>* stagedDigests = nullptr;
    // Told as the files are placed and checked; called on the transaction's
    // thread, between its file operations, which it must not add to.
    PlacementProgress progress = {};
};

Expected<installState> installFilesTransaction(const std::string& staging, const std::string& install,
                                               const std::vector<std::string>& files,
                                               const TransactionOptions& options = {});

}  // namespace korva
