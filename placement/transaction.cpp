#include "placement/transaction.h"

namespace korva {

PlacedFileCheck verifyPlacedFile = defaultVerifyPlacedFile;

Status defaultVerifyPlacedFile(const std::string&, const std::string&) { return {}; }

Status rollback(const std::string&, const std::string&, const std::vector<placement>&) { return {}; }

Expected<installState> installFilesTransaction(const std::string&, const std::string&,
                                               const std::vector<std::string>&) {
    return fail(Error("installatie: nog niet gebouwd"));
}

}  // namespace korva
