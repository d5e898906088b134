#include "app/run_lock.h"

#include <windows.h>

#include <span>

#include "base/files/fs.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"

namespace korva {

namespace {

constexpr std::wstring_view runLockPrefix = L"Local\\KorvaLendo.Setup.";

}  // namespace

RunLock::~RunLock() {
    if (mutex_) {
        ReleaseMutex(mutex_.get());
    }
}

Expected<std::wstring> runLockName(std::string_view installDirectory) {
    std::string key;
    if (!installDirectory.empty()) {
        Expected<std::wstring> compared = comparedName(cleanPath(installDirectory));
        if (!compared) {
            return fail(compared.error());
        }
        key = toUtf8(*compared);
    }
    std::string digest =
        hashBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    return std::wstring(runLockPrefix) + toWide(digest);
}

Expected<std::optional<RunLock>> takeRunLock(std::string_view installDirectory) {
    Expected<std::wstring> name = runLockName(installDirectory);
    if (!name) {
        return fail(name.error());
    }
    // Not owned at creation: whether the mutex is new or another process
    // holds a handle to it, the wait below decides alike.
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name->c_str()));
    if (!mutex) {
        return fail(lastError());
    }
    switch (WaitForSingleObject(mutex.get(), 0)) {
        case WAIT_OBJECT_0:
        // The run that held it ended without releasing it: it was killed or
        // crashed. The placement leaves every file whole at any instant, so
        // the lock is ours to take.
        case WAIT_ABANDONED:
            return std::optional<RunLock>(RunLock(std::move(mutex)));
        case WAIT_TIMEOUT:
            return std::optional<RunLock>();
        default:
            return fail(lastError());
    }
}

}  // namespace korva
