#include "system/checks.h"

namespace korva {

Expected<bool> appRunning() { return false; }
Status memorySQLiteAvailable() { return {}; }

}  // namespace korva
