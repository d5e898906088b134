// The Windows file-system calls of the file operations (base/fs, base/hash,
// payload/, placement/), in one place, each named after what it does.
//
// Built with KORVA_FAULT_SEAM (the fault test's own build of these folders,
// never the installer) every call first asks a test's FaultInjector whether
// it is to fail, and with which error. In every other build the question is a
// constant "no" that the compiler removes: the calls are the plain Windows
// calls.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/handle.h"

namespace korva::fsio {

// The kinds of call, as the fault test counts them.
enum class Call {
    attributes,     // examine a path
    open,           // open or create a file
    read,
    write,
    flush,
    close,
    move,
    remove,         // remove a file
    removeDirectory,
    makeDirectory,
    hardLink,
    setAttributes,
    fileInfo,       // examine an open file
    volume,         // the volume of a path, its free space and cluster size
};

#ifdef KORVA_FAULT_SEAM
// What a call that changed the disk did, once it succeeded.
struct Change {
    Call call{};
    const wchar_t* path = nullptr;   // the path named; a move's source, a link's new name
    const wchar_t* other = nullptr;  // a move's target, the file a link names
    HANDLE file = nullptr;           // open, write, flush, close
    DWORD access = 0;                // open
    DWORD flags = 0;                 // open: the disposition; move: its flags; setAttributes: the attributes
    const void* data = nullptr;      // write: the bytes written
    DWORD size = 0;
};

// The fault test's side of the seam. Every method runs on the thread that
// makes the call.
class FaultInjector {
public:
    virtual ~FaultInjector() = default;
    // The Windows error code the call is to fail with, or 0 to make it.
    // `path` is the path the call names, or null for a call on an open
    // handle; `file` is that handle, or null.
    virtual DWORD before(Call call, const wchar_t* path, HANDLE file) = 0;
    // A file was opened at the path.
    virtual void opened(HANDLE file, const wchar_t* path) = 0;
    // The operation whose call just failed is about to be tried again
    // (base/retry.h); instead of the pause before it, this is called with the
    // pause's length.
    virtual void retrying(DWORD pauseMilliseconds) = 0;
    // The operation that was tried again has its final result.
    virtual void retryDone() = 0;
    // A rollback begins: the calls from here on undo placements.
    virtual void rollbackStarts() = 0;
    // A call that changes the disk succeeded.
    virtual void changed(const Change&) {}
};

// Puts an injector in place (nullptr: none). Not thread-safe: the fault test
// sets it while nothing else runs file operations.
void setFaultInjector(FaultInjector* injector);
FaultInjector* faultInjector();

inline DWORD injectedFault(Call call, const wchar_t* path, HANDLE file = nullptr) {
    FaultInjector* injector = faultInjector();
    return injector != nullptr ? injector->before(call, path, file) : 0;
}
inline void noteOpened(HANDLE file, const wchar_t* path) {
    if (FaultInjector* injector = faultInjector(); injector != nullptr && file != INVALID_HANDLE_VALUE) {
        injector->opened(file, path);
    }
}
inline void noteRollbackStarts() {
    if (FaultInjector* injector = faultInjector()) {
        injector->rollbackStarts();
    }
}
// Passes the change on when `made` is true; returns `made`.
inline bool noteChange(bool made, const Change& change) {
    if (FaultInjector* injector = faultInjector(); injector != nullptr && made) {
        injector->changed(change);
    }
    return made;
}
#define KORVA_NOTE_CHANGE(made, ...) ::korva::fsio::noteChange(made, ::korva::fsio::Change{__VA_ARGS__})
#else
constexpr DWORD injectedFault(Call, const wchar_t*, HANDLE = nullptr) { return 0; }
constexpr void noteOpened(HANDLE, const wchar_t*) {}
constexpr void noteRollbackStarts() {}
#define KORVA_NOTE_CHANGE(made, ...) (made)
#endif

inline DWORD getAttributes(const wchar_t* path) {
    if (DWORD code = injectedFault(Call::attributes, path)) {
        SetLastError(code);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(path);
}

inline bool getAttributesEx(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    if (DWORD code = injectedFault(Call::attributes, path)) {
        SetLastError(code);
        return false;
    }
    return GetFileAttributesExW(path, GetFileExInfoStandard, &data) != 0;
}

inline bool setAttributes(const wchar_t* path, DWORD attributes) {
    if (DWORD code = injectedFault(Call::setAttributes, path)) {
        SetLastError(code);
        return false;
    }
    return KORVA_NOTE_CHANGE(SetFileAttributesW(path, attributes) != 0, .call = Call::setAttributes, .path = path,
                             .flags = attributes);
}

inline HANDLE createFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (DWORD code = injectedFault(Call::open, path)) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    noteOpened(file, path);
    (void)KORVA_NOTE_CHANGE(file != INVALID_HANDLE_VALUE, .call = Call::open, .path = path, .file = file,
                            .access = access, .flags = disposition);
    return file;
}

inline bool readFile(HANDLE file, void* buffer, DWORD size, DWORD& got) {
    got = 0;
    if (DWORD code = injectedFault(Call::read, nullptr, file)) {
        SetLastError(code);
        return false;
    }
    return ReadFile(file, buffer, size, &got, nullptr) != 0;
}

inline bool writeFile(HANDLE file, const void* data, DWORD size, DWORD& wrote) {
    wrote = 0;
    if (DWORD code = injectedFault(Call::write, nullptr, file)) {
        SetLastError(code);
        return false;
    }
    // `wrote` is known once the call returns.
    bool made = WriteFile(file, data, size, &wrote, nullptr) != 0;
    return KORVA_NOTE_CHANGE(made, .call = Call::write, .file = file, .data = data, .size = wrote);
}

inline bool flushFile(HANDLE file) {
    if (DWORD code = injectedFault(Call::flush, nullptr, file)) {
        SetLastError(code);
        return false;
    }
    return KORVA_NOTE_CHANGE(FlushFileBuffers(file) != 0, .call = Call::flush, .file = file);
}

inline bool fileInformation(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
    if (DWORD code = injectedFault(Call::fileInfo, nullptr, file)) {
        SetLastError(code);
        return false;
    }
    return GetFileInformationByHandle(file, &info) != 0;
}

// A failed close still closes the handle: the failure stands for what the
// system could not finish writing.
inline bool closeFile(HANDLE file) {
    DWORD code = injectedFault(Call::close, nullptr, file);
    bool closed = KORVA_NOTE_CHANGE(CloseHandle(file) != 0, .call = Call::close, .file = file);
    if (code != 0) {
        SetLastError(code);
        return false;
    }
    return closed;
}

inline bool moveFile(const wchar_t* from, const wchar_t* to, DWORD flags) {
    if (DWORD code = injectedFault(Call::move, from)) {
        SetLastError(code);
        return false;
    }
    return KORVA_NOTE_CHANGE(MoveFileExW(from, to, flags) != 0, .call = Call::move, .path = from, .other = to,
                             .flags = flags);
}

inline bool deleteFile(const wchar_t* path) {
    if (DWORD code = injectedFault(Call::remove, path)) {
        SetLastError(code);
        return false;
    }
    return KORVA_NOTE_CHANGE(DeleteFileW(path) != 0, .call = Call::remove, .path = path);
}

inline bool removeDirectory(const wchar_t* path) {
    if (DWORD code = injectedFault(Call::removeDirectory, path)) {
        SetLastError(code);
        return false;
    }
    return KORVA_NOTE_CHANGE(RemoveDirectoryW(path) != 0, .call = Call::removeDirectory, .path = path);
}

inline bool createDirectory(const wchar_t* path) {
    if (DWORD code = injectedFault(Call::makeDirectory, path)) {
        SetLastError(code);
        return false;
    }
    return KORVA_NOTE_CHANGE(CreateDirectoryW(path, nullptr) != 0, .call = Call::makeDirectory, .path = path);
}

// Gives the file at `existing` the second name `link`.
inline bool createHardLink(const wchar_t* link, const wchar_t* existing) {
    if (DWORD code = injectedFault(Call::hardLink, link)) {
        SetLastError(code);
        return false;
    }
    return KORVA_NOTE_CHANGE(CreateHardLinkW(link, existing, nullptr) != 0, .call = Call::hardLink, .path = link,
                             .other = existing);
}

inline bool volumePathName(const wchar_t* path, wchar_t* volume, DWORD size) {
    if (DWORD code = injectedFault(Call::volume, path)) {
        SetLastError(code);
        return false;
    }
    return GetVolumePathNameW(path, volume, size) != 0;
}

// The bytes free to this user on the volume of `directory`.
inline bool freeSpace(const wchar_t* directory, uint64_t& available) {
    if (DWORD code = injectedFault(Call::volume, directory)) {
        SetLastError(code);
        return false;
    }
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(directory, &free, nullptr, nullptr)) {
        return false;
    }
    available = free.QuadPart;
    return true;
}

// The allocation unit of the volume whose root is `volume`.
inline bool clusterSize(const wchar_t* volume, uint64_t& bytes) {
    if (DWORD code = injectedFault(Call::volume, volume)) {
        SetLastError(code);
        return false;
    }
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceW(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) {
        return false;
    }
    bytes = uint64_t{sectorsPerCluster} * bytesPerSector;
    return true;
}

struct FileTraits {
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static bool valid(type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool close(type h) { return closeFile(h); }
};

}  // namespace korva::fsio

namespace korva {
// An open file, closed through fsio::closeFile.
using UniqueFile = UniqueResource<fsio::FileTraits>;
}  // namespace korva
