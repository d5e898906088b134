// The Windows file-system calls of the installer, in one place, each named
// after what it does. Private to base/: the file layer (base/file.h,
// base/fs.h, base/hash.h) is built on these, and nothing above base/ calls
// them or the system's file functions.
//
// Built with KORVA_FAULT_SEAM (the fault test's own build, never the
// installer) every call goes through the seam of base/fault_seam.h: the
// observer in place may fail it and sees what came of it. In every other
// build the seam is nothing: the calls are the plain Windows calls.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/files/fault_seam.h"
#include "base/handle.h"
#include "base/winapi.h"

namespace korva::fsio {

using seam::Call;
using seam::CallInfo;

#ifdef KORVA_FAULT_SEAM
// The file position of an open file, for the observer.
uint64_t filePosition(HANDLE file);

// Makes the call (`make` returns whether it succeeded and leaves the
// system's error code for the thread) unless the observer fails it; tells
// the observer what came of it. `opened` and `moved` point at the handle and
// the byte count the call gives, where it gives one. A call that `always`
// runs is made even when the observer fails it (a close: the handle is gone
// either way), and the observer's failure stands.
template <class Make>
bool observed(CallInfo info, Make&& make, const HANDLE* opened = nullptr, const DWORD* moved = nullptr,
              bool always = false) {
    seam::Observer* observer = seam::observer();
    if (observer == nullptr) {
        return make();
    }
    info.phase = seam::phase();
    if (info.call == Call::read || info.call == Call::write) {
        info.offset = filePosition(info.file);
    }
    if (DWORD code = observer->before(info)) {
        if (always) {
            make();
        }
        observer->after(info, {false, code, nullptr, 0});
        SetLastError(code);
        return false;
    }
    bool succeeded = make();
    DWORD code = succeeded ? 0 : GetLastError();
    observer->after(info, {succeeded, code, opened != nullptr ? *opened : nullptr, moved != nullptr ? *moved : 0});
    SetLastError(code);
    return succeeded;
}
#else
template <class Make>
bool observed(const CallInfo&, Make&& make, const HANDLE* = nullptr, const DWORD* = nullptr, bool = false) {
    return make();
}
#endif

// The attributes of what stands at the path (a link itself), or
// INVALID_FILE_ATTRIBUTES.
inline DWORD getAttributes(const wchar_t* path) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    observed({.call = Call::examine, .path = path}, [&] {
        attributes = GetFileAttributesW(path);
        return attributes != INVALID_FILE_ATTRIBUTES;
    });
    return attributes;
}

inline bool getAttributesEx(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return observed({.call = Call::examine, .path = path},
                    [&] { return GetFileAttributesExW(path, GetFileExInfoStandard, &data) != 0; });
}

inline bool setAttributes(const wchar_t* path, DWORD attributes) {
    return observed({.call = Call::setAttributes, .path = path, .flags = attributes},
                    [&] { return SetFileAttributesW(path, attributes) != 0; });
}

inline HANDLE createFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    HANDLE file = INVALID_HANDLE_VALUE;
    observed(
        {.call = Call::open, .path = path, .access = access, .share = share, .disposition = disposition,
         .flags = flags},
        [&] {
            file = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
            return file != INVALID_HANDLE_VALUE;
        },
        &file);
    return file;
}

// The Windows error code of an NTSTATUS a call of ntdll gave. A folder met
// where a file was asked for, and a file where a folder was, both read
// ERROR_DIRECTORY (the system would give "access denied" for the first,
// which reads as another program's brief hold).
inline DWORD codeOfStatus(NTSTATUS status) {
    constexpr NTSTATUS fileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
    constexpr NTSTATUS notADirectory = static_cast<NTSTATUS>(0xC0000103L);
    if (status == fileIsADirectory || status == notADirectory) {
        return ERROR_DIRECTORY;
    }
    Expected<ULONG> code = WINAPI_PROC("ntdll.dll", RtlNtStatusToDosError)(status);
    return code ? *code : code.error().code();
}

// Whether a call of ntdll succeeded; otherwise the thread's last error is
// set to its code (codeOfStatus), or to the lookup's where the procedure
// could not be found.
inline bool ntSucceeded(const Expected<NTSTATUS>& status) {
    if (!status) {
        SetLastError(status.error().code());
        return false;
    }
    if (!NT_SUCCESS(*status)) {
        SetLastError(codeOfStatus(*status));
        return false;
    }
    return true;
}

// Opens or makes the entry `name` (one element, no separator) of the open
// folder `folder`, named relative to the folder's handle (NtCreateFile with
// the folder as the root directory): no path form applies to the name, so
// that a trailing dot or blank stays, no alias or length limit applies, and
// nothing but an entry of that folder is reached. `access`, `share`,
// `disposition` (FILE_OPEN, FILE_CREATE) and `options` (FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE, FILE_OPEN_REPARSE_POINT, ...) as NtCreateFile takes
// them; the handle is made for synchronous use. `security` is the new entry's
// security descriptor, where one is made. `path` names the entry for the
// observer. The name is compared exactly where the file system can; a file
// system that folds case folds it. INVALID_HANDLE_VALUE with the system's code
// (codeOfStatus) on failure.
inline HANDLE openIn(HANDLE folder, std::wstring_view name, const wchar_t* path, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security = nullptr) {
    HANDLE file = INVALID_HANDLE_VALUE;
    observed(
        {.call = Call::openIn, .path = path, .file = folder, .access = access, .share = share,
         .disposition = disposition, .flags = options},
        [&] {
            if (name.empty() || name.size() > 32767) {
                SetLastError(ERROR_BAD_PATHNAME);
                return false;
            }
            UNICODE_STRING text;
            text.Buffer = const_cast<wchar_t*>(name.data());
            text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
            text.MaximumLength = text.Length;
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &text, 0, folder, security);
            IO_STATUS_BLOCK io{};
            HANDLE made = nullptr;
            Expected<NTSTATUS> status = WINAPI_PROC("ntdll.dll", NtCreateFile)(
                &made, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
            if (!ntSucceeded(status)) {
                return false;
            }
            file = made;
            return true;
        },
        &file);
    return file;
}

inline bool read(HANDLE file, void* buffer, DWORD size, DWORD& got) {
    got = 0;
    return observed({.call = Call::read, .file = file, .bytes = {static_cast<const uint8_t*>(buffer), size}},
                    [&] { return ReadFile(file, buffer, size, &got, nullptr) != 0; }, nullptr, &got);
}

inline bool write(HANDLE file, const void* data, DWORD size, DWORD& wrote) {
    wrote = 0;
    return observed({.call = Call::write, .file = file, .bytes = {static_cast<const uint8_t*>(data), size}},
                    [&] { return WriteFile(file, data, size, &wrote, nullptr) != 0; }, nullptr, &wrote);
}

inline bool flush(HANDLE file) {
    return observed({.call = Call::flush, .file = file}, [&] { return FlushFileBuffers(file) != 0; });
}

inline bool fileInformation(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
    return observed({.call = Call::fileInfo, .file = file},
                    [&] { return GetFileInformationByHandle(file, &info) != 0; });
}

inline bool fileSize(HANDLE file, uint64_t& size) {
    LARGE_INTEGER value{};
    bool known = observed({.call = Call::fileInfo, .file = file}, [&] { return GetFileSizeEx(file, &value) != 0; });
    size = known ? static_cast<uint64_t>(value.QuadPart) : 0;
    return known;
}

// A failed close still closes the handle: the failure stands for what the
// system could not finish writing.
inline bool close(HANDLE file) {
    return observed({.call = Call::close, .file = file}, [&] { return CloseHandle(file) != 0; }, nullptr, nullptr,
                    true);
}

inline bool moveFile(const wchar_t* from, const wchar_t* to, DWORD flags) {
    return observed({.call = Call::move, .path = from, .otherPath = to, .flags = flags},
                    [&] { return MoveFileExW(from, to, flags) != 0; });
}

inline bool deleteFile(const wchar_t* path) {
    return observed({.call = Call::remove, .path = path}, [&] { return DeleteFileW(path) != 0; });
}

inline bool removeDirectory(const wchar_t* path) {
    return observed({.call = Call::removeDirectory, .path = path}, [&] { return RemoveDirectoryW(path) != 0; });
}

inline bool createDirectory(const wchar_t* path, SECURITY_ATTRIBUTES* security = nullptr) {
    return observed({.call = Call::makeDirectory, .path = path},
                    [&] { return CreateDirectoryW(path, security) != 0; });
}

// The name the system gives the object of the open file or folder (an
// OBJECT_NAME_INFORMATION): its volume's device and its path on that volume
// as it was opened, every link on the way to it resolved. Windows gives
// \Device\HarddiskVolume3\Users\..., Wine \??\C:\users\....
inline bool objectName(HANDLE file, void* buffer, DWORD size) {
    return observed({.call = Call::fileInfo, .file = file}, [&] {
        Expected<NTSTATUS> status = WINAPI_PROC("ntdll.dll", NtQueryObject)(file, ObjectNameInformation, buffer, size,
                                                                            nullptr);
        return ntSucceeded(status);
    });
}

// The attributes and the reparse tag of the open file or folder, as its
// handle tells them (no volume information is read).
inline bool attributeTag(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info) {
    return observed({.call = Call::fileInfo, .file = file},
                    [&] { return GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info) != 0; });
}

// The next entries of the open folder's listing in the form of `kind` (a
// directory class: FileIdBothDirectoryInfo gives FILE_ID_BOTH_DIR_INFO,
// FileFullDirectoryInfo FILE_FULL_DIR_INFO; their Restart forms begin at the
// first entry); false with ERROR_NO_MORE_FILES at the end. `path` names the
// folder for the observer, which sees `kind` as the call's flags and the
// buffer (its size) as its bytes.
inline bool listDirectory(HANDLE folder, const wchar_t* path, FILE_INFO_BY_HANDLE_CLASS kind, void* buffer,
                          DWORD size) {
    return observed({.call = Call::list,
                     .path = path,
                     .file = folder,
                     .bytes = {static_cast<const uint8_t*>(buffer), size},
                     .flags = static_cast<DWORD>(kind)},
                    [&] { return GetFileInformationByHandleEx(folder, kind, buffer, size) != 0; });
}

// Removes the open file or folder (the object of the handle: a link opened
// as a link is the link). Where the file system can, its name goes at once,
// even while another program still holds it open (POSIX semantics, as
// DeleteFileW does on current Windows); elsewhere it goes once its last
// handle closes. `path` names it for the observer.
inline bool deleteOpened(HANDLE file, const wchar_t* path) {
    // FileDispositionInfoEx, which the headers declare for later targets only.
    constexpr auto dispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    return observed({.call = Call::remove, .path = path, .file = file}, [&] {
        FILE_DISPOSITION_INFO_EX now{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
        if (SetFileInformationByHandle(file, dispositionEx, &now, sizeof now) != 0) {
            return true;
        }
        DWORD code = GetLastError();
        if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
            return false;
        }
        FILE_DISPOSITION_INFO atClose{TRUE};
        return SetFileInformationByHandle(file, FileDispositionInfo, &atClose, sizeof atClose) != 0;
    });
}

// Sets the attributes of the open file or folder; its times stay.
inline bool setAttributesOpened(HANDLE file, const wchar_t* path, DWORD attributes) {
    return observed({.call = Call::setAttributes, .path = path, .file = file, .flags = attributes}, [&] {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
        return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
    });
}

// The owner of the open file or folder (which must be open with READ_CONTROL);
// `owner` points into `descriptor`, which holds it.
inline bool ownerOf(HANDLE file, PSID& owner, UniqueLocal& descriptor) {
    owner = nullptr;
    descriptor.reset();
    return observed({.call = Call::fileInfo, .file = file}, [&] {
        PSECURITY_DESCRIPTOR raw = nullptr;
        Expected<DWORD> code = WINAPI_PROC("advapi32.dll", GetSecurityInfo)(
            file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &raw);
        descriptor.reset(raw);
        if (!code) {
            SetLastError(code.error().code());
            return false;
        }
        SetLastError(*code);
        return *code == ERROR_SUCCESS;
    });
}

// Gives the file at `existing` the second name `link`.
inline bool createHardLink(const wchar_t* link, const wchar_t* existing) {
    return observed({.call = Call::hardLink, .path = link, .otherPath = existing},
                    [&] { return CreateHardLinkW(link, existing, nullptr) != 0; });
}

// The first entry of a folder listing (`pattern`: the folder and "\*"), or
// INVALID_HANDLE_VALUE.
inline HANDLE findFirst(const wchar_t* pattern, WIN32_FIND_DATAW& data) {
    HANDLE find = INVALID_HANDLE_VALUE;
    observed(
        {.call = Call::list, .path = pattern},
        [&] {
            find = FindFirstFileW(pattern, &data);
            return find != INVALID_HANDLE_VALUE;
        },
        &find);
    return find;
}

// The next entry; false with ERROR_NO_MORE_FILES at the end.
inline bool findNext(HANDLE find, WIN32_FIND_DATAW& data) {
    return observed({.call = Call::list, .file = find}, [&] { return FindNextFileW(find, &data) != 0; });
}

inline bool volumePathName(const wchar_t* path, wchar_t* volume, DWORD size) {
    return observed({.call = Call::volume, .path = path},
                    [&] { return GetVolumePathNameW(path, volume, size) != 0; });
}

// The bytes free to this user on the volume of `directory`.
inline bool freeSpace(const wchar_t* directory, uint64_t& available) {
    ULARGE_INTEGER free{};
    bool known = observed({.call = Call::volume, .path = directory},
                          [&] { return GetDiskFreeSpaceExW(directory, &free, nullptr, nullptr) != 0; });
    if (known) {
        available = free.QuadPart;
    }
    return known;
}

// The allocation unit of the volume whose root is `volume`.
inline bool clusterSize(const wchar_t* volume, uint64_t& bytes) {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    bool known = observed({.call = Call::volume, .path = volume}, [&] {
        return GetDiskFreeSpaceW(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) != 0;
    });
    if (known) {
        bytes = uint64_t{sectorsPerCluster} * bytesPerSector;
    }
    return known;
}

struct FileTraits {
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static bool valid(type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool close(type h) { return fsio::close(h); }
};

// An open file, closed through fsio::close.
using UniqueFile = UniqueResource<FileTraits>;

}  // namespace korva::fsio
