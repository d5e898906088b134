// The update that the fault test and the crash test put the transaction
// through: an earlier install of about ten files, with a file of the user's
// beside them, and a release of about twenty entries that replaces some,
// adds others (some in new nested folders), names one file twice and places
// the uninstaller last.
#pragma once

#include <string>
#include <vector>

#include "tests/support/placement_invariants.h"

namespace korva::testing {

// `size` bytes that differ from one `seed` to another and repeat seldom.
std::string pattern(size_t size, char seed);

const FileContents& earlierInstall();

// The list the transaction gets, in order.
const std::vector<std::string>& updateList();

// What the release places, by relative path.
FileContents releaseContents();

}  // namespace korva::testing
