// One run at a time per install folder. Two runs against the same folder
// (install and install, install and uninstall mode) must never work at once:
// a second transaction in the same second would share the first one's backup
// directory and overwrite its backups.
//
// The lock is a mutex in the session's namespace ("Local\..."), named after
// the install folder, so that other users, other sessions and other profiles
// are never blocked. The entry point takes it before it makes any window or
// removes anything, and holds it until the process ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/handle.h"

namespace korva {

// The text of the one box a run shows when another run holds the lock.
inline constexpr std::string_view runLockBusyText =
    "KorvaLendo wordt al geïnstalleerd of verwijderd. Wacht tot dat klaar is en probeer het daarna "
    "opnieuw.";

// An owned run lock. Released when the object goes; it must go on the thread
// that took it (the UI thread). A process that ends without releasing it
// leaves it abandoned, and the next run takes it.
class RunLock {
public:
    RunLock(RunLock&&) noexcept = default;
    RunLock& operator=(RunLock&&) noexcept = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

private:
    friend Expected<std::optional<RunLock>> takeRunLock(std::string_view installDirectory);
    explicit RunLock(UniqueHandle mutex) : mutex_(std::move(mutex)) {}
    UniqueHandle mutex_;
};

// The mutex name of an install folder: "Local\KorvaLendo.Setup." and the
// SHA-256 (capital hexadecimal) of the folder's compared name (base/files/fs.h:
// the full path, a relative one resolved as the file system resolves it,
// upper-cased as the file system compares names), in UTF-8. The digest keeps
// the name short whatever the path's length and free of "\", which a kernel
// object name may not hold beyond its namespace; the upper-casing makes every
// spelling of one folder name one lock. An empty folder (no LOCALAPPDATA) has
// a name of its own. Fails when the folder's compared name cannot be formed.
Expected<std::wstring> runLockName(std::string_view installDirectory);

// Takes the lock of the install folder without waiting: the owned lock, or
// nothing when another run holds it. A lock left abandoned by a run that
// ended without releasing it (a killed process) is taken. Fails with the
// system's error when the mutex cannot be made or waited on.
Expected<std::optional<RunLock>> takeRunLock(std::string_view installDirectory);

}  // namespace korva
