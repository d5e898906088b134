// The install transaction: staged files placed into the install directory with
// backups, a check after each placement, and the rollback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva {

struct placement {
    std::string rel;
    bool existed = false;
};

// The name beside a target under which the rollback readies the file it
// restores, before it moves it into place.
inline constexpr std::string_view kRestoreSuffix = ".rollback";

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

// The check after placement, given the staged and the placed path.
using PlacedFileCheck = std::function<Status(const std::string& staged, const std::string& placed)>;
// The digests of both files compared.
Status defaultVerifyPlacedFile(const std::string& staged, const std::string& placed);

// What a transaction may be given beyond its files.
struct TransactionOptions {
    // Called after each placement.
    PlacedFileCheck verifyPlacedFile = defaultVerifyPlacedFile;
};

Expected<installState> installFilesTransaction(const std::string& staging, const std::string& install,
                                               const std::vector<std::string>& files,
                                               const TransactionOptions& options = {});

}  // namespace korva
