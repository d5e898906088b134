// The checks of the machine made before anything changes on disk.
#pragma once

#include "base/error.h"

namespace korva {

// Whether a process of KorvaLendo.exe exists, asked of tasklist.exe. On error
// the application counts as not running.
Expected<bool> appRunning();

// Loads winsqlite3.dll from the system directory and probes the functions the
// application needs for databases in memory.
Status memorySQLiteAvailable();

}  // namespace korva
