#include "base/files/fs.h"

#include <windows.h>

#include <winternl.h>

#include "base/files/file.h"
#include "base/files/fileio.h"
#include "base/handle.h"
#include "base/files/retry.h"
#include "base/files/security.h"
#include "base/text.h"
#include "base/winapi.h"

// ntdll's upper-casing of a counted text; only the driver kit's headers
// declare it.
extern "C" NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                                 BOOLEAN allocateDestination);

namespace korva {

namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

constexpr size_t kLongPathThreshold = 248;

bool isNotFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// What a link points at, opened to be examined.
fsio::UniqueFile openToExamine(const std::wstring& path) {
    return fsio::UniqueFile(fsio::createFile(path.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS));
}

}  // namespace

std::wstring winPath(std::string_view path) {
    std::wstring w = toWide(path);
    if (w.size() < kLongPathThreshold) {
        return w;
    }
    if (w.size() >= 4 && isSep(w[0]) && isSep(w[1]) && (w[2] == L'?' || w[2] == L'.') && isSep(w[3])) {
        return w;  // already a device path
    }
    // The extended-length form is taken literally by the system: "/", runs
    // of separators, "." and ".." must be resolved first, as the system
    // would resolve them in the classic form.
    DWORD size = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return w;
    }
    std::wstring full(size, L'\0');
    DWORD n = GetFullPathNameW(w.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) {
        return w;
    }
    full.resize(n);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return L"\\\\?\\" + full;
    }
    if (full.size() >= 3 && full[0] == L'\\' && full[1] == L'\\' && full[2] != L'\\') {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return w;
}

Expected<std::wstring> comparedName(std::string_view path) {
    std::wstring name = toWide(path);
    if (DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr); size > 0) {
        std::wstring full(size, L'\0');
        DWORD n = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
        if (n > 0 && n < size) {
            full.resize(n);
            name = std::move(full);
        }
    }
    return upperCasedName(name);
}

Expected<std::wstring> upperCasedName(std::wstring_view name) {
    std::wstring text(name);
    // A counted text holds at most 32,767 units; a longer one is no file's
    // name anyway and stays as it is.
    if (text.size() <= 0x7fff) {
        std::wstring upper(text.size(), L'\0');
        UNICODE_STRING source{static_cast<USHORT>(text.size() * sizeof(wchar_t)),
                              static_cast<USHORT>(text.size() * sizeof(wchar_t)), text.data()};
        UNICODE_STRING target{0, static_cast<USHORT>(upper.size() * sizeof(wchar_t)), upper.data()};
        Expected<NTSTATUS> status = WINAPI_PROC("ntdll.dll", RtlUpcaseUnicodeString)(&target, &source, FALSE);
        if (!status) {
            return fail(status.error());
        }
        // Names that were not upper-cased would tell one file from itself.
        if (!NT_SUCCESS(*status)) {
            return fail(Error("RtlUpcaseUnicodeString failed, status " +
                              std::to_string(static_cast<uint32_t>(*status))));
        }
        text = std::move(upper);
    }
    return text;
}

Expected<PathKind> examinePath(std::string_view path) {
    std::wstring w = winPath(path);
    DWORD attributes = fsio::getAttributes(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (isNotFound(code)) {
            return PathKind::missing;
        }
        return fail(fileError("examine", path, code));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: what it points at decides.
        fsio::UniqueFile handle = openToExamine(w);
        if (!handle) {
            DWORD code = GetLastError();
            if (isNotFound(code)) {
                return PathKind::missing;  // a dangling link
            }
            return fail(fileError("examine", path, code));
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!fsio::fileInformation(handle.get(), info)) {
            return fail(fileError("examine", path, GetLastError()));
        }
        attributes = info.dwFileAttributes;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory : PathKind::file;
}

Expected<uint32_t> pathAttributes(std::string_view path) {
    DWORD attributes = fsio::getAttributes(winPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return fail(fileError("examine", path, GetLastError()));
    }
    return attributes;
}

bool fileExists(std::string_view path) {
    Expected<PathKind> kind = examinePath(path);
    return kind && *kind == PathKind::file;
}

bool isDirectory(std::string_view path) {
    DWORD attributes = fsio::getAttributes(winPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool sameFile(std::string_view a, std::string_view b) {
    auto identity = [](std::string_view path, BY_HANDLE_FILE_INFORMATION& info) {
        fsio::UniqueFile file = openToExamine(winPath(path));
        return file && fsio::fileInformation(file.get(), info);
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!identity(a, ia) || !identity(b, ib)) {
        return false;
    }
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

Expected<uint64_t> fileSize(std::string_view path) {
    Expected<FileIdentity> identity = fileIdentity(path);
    if (!identity) {
        return fail(identity.error());
    }
    return identity->size;
}

Expected<FileIdentity> fileIdentity(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!fsio::getAttributesEx(winPath(path).c_str(), data)) {
        return fail(fileError("examine", path, GetLastError()));
    }
    return FileIdentity{(uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
                        (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime};
}

Status probeReplaceable(std::string_view path) {
    DWORD attributes = fsio::getAttributes(winPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return {};
    }
    // Write access is what a mapped program image refuses (deletion alone it
    // allows, as a rename of a running program shows); delete access is what
    // a holder that does not share deletion refuses.
    Expected<File> file = File::open(
        path, FileMode{FILE_WRITE_DATA | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING});
    if (!file) {
        return file.error();
    }
    file->close();
    return {};
}

std::optional<uint64_t> existingFileSize(std::string_view path) {
    if (!fileExists(path)) {
        return std::nullopt;
    }
    Expected<uint64_t> size = fileSize(path);
    return size ? std::optional<uint64_t>(*size) : std::nullopt;
}

Status makeDirectory(std::string_view path) {
    if (!fsio::createDirectory(winPath(path).c_str())) {
        return fileError("mkdir", path, GetLastError());
    }
    return {};
}

Status mkdirAll(std::string_view path, std::vector<MadeFolder>* made) {
    std::string p(path);
    while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) {
        p.pop_back();
    }
    DWORD attributes = fsio::getAttributes(winPath(p).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {};
        }
        return fileError("mkdir", p, ERROR_ALREADY_EXISTS);  // a file stands in the way
    }
    // Make the parent first, as far as there is one.
    size_t cut = p.find_last_of("\\/");
    if (cut != std::string::npos && cut > 0) {
        std::string parent = p.substr(0, cut);
        bool isRoot = parent.size() == 2 && parent[1] == ':';
        if (!isRoot && parent.find_first_not_of("\\/?.") != std::string::npos) {
            if (auto err = mkdirAll(parent, made)) {
                return err;
            }
        }
    }
    if (Status err = makeDirectory(p)) {
        if (isDirectory(p)) {
            return {};  // made meanwhile by someone else
        }
        return err;
    }
    if (made != nullptr) {
        // Its identity, read as itself; a folder whose identity cannot be
        // read is not recorded, and so never removed as made.
        fsio::UniqueFile folder(fsio::createFile(winPath(p).c_str(), FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        BY_HANDLE_FILE_INFORMATION info;
        if (folder && fsio::fileInformation(folder.get(), info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            made->push_back({p, info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow});
        }
    }
    return {};
}

namespace {

// One attempt of removePath.
Status removeOnce(std::string_view path) {
    std::wstring w = winPath(path);
    DWORD attributes = fsio::getAttributes(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return fileError("remove", path, GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (!fsio::removeDirectory(w.c_str())) {
            return fileError("remove", path, GetLastError());
        }
        return {};
    }
    if (fsio::deleteFile(w.c_str())) {
        return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        fsio::setAttributes(w.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        if (fsio::deleteFile(w.c_str())) {
            return {};
        }
        code = GetLastError();
        fsio::setAttributes(w.c_str(), attributes);
    }
    return fileError("remove", path, code);
}

}  // namespace

Status removePath(std::string_view path) {
    return retryWhileHeld([&] { return removeOnce(path); });
}

Status moveFile(std::string_view from, std::string_view to, MoveMode mode) {
    DWORD flags = MOVEFILE_REPLACE_EXISTING;
    if (mode == MoveMode::writtenThrough) {
        flags |= MOVEFILE_WRITE_THROUGH;
    }
    if (!fsio::moveFile(winPath(from).c_str(), winPath(to).c_str(), flags)) {
        return renameError(from, to, GetLastError());
    }
    return {};
}

Status makeHardLink(std::string_view link, std::string_view existing) {
    if (!fsio::createHardLink(winPath(link).c_str(), winPath(existing).c_str())) {
        return fileError("link", link, GetLastError());
    }
    return {};
}

std::optional<VolumeSpace> volumeSpace(std::string_view directory) {
    std::wstring path = winPath(directory);
    VolumeSpace volume;
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!fsio::volumePathName(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        return std::nullopt;
    }
    root.resize(wcslen(root.c_str()));
    volume.root = root;
    if (!fsio::freeSpace(path.c_str(), volume.available)) {
        return std::nullopt;
    }
    uint64_t cluster = 0;
    if (fsio::clusterSize(root.c_str(), cluster) && cluster > 0) {
        volume.cluster = cluster;
    }
    return volume;
}

Expected<std::vector<uint8_t>> readFile(std::string_view path) {
    Expected<File> file = File::open(path, readShared);
    if (!file) {
        return fail(file.error());
    }
    std::vector<uint8_t> data;
    if (Expected<uint64_t> size = file->size(); size && *size > 0) {
        data.reserve(static_cast<size_t>(*size));
    }
    uint8_t buffer[64 * 1024];
    if (Status err = readChunks(*file, buffer, [&](std::span<const uint8_t> piece) -> Status {
            data.insert(data.end(), piece.begin(), piece.end());
            return {};
        })) {
        return fail(*err);
    }
    return data;
}

Status writeFile(std::string_view path, std::string_view content) {
    Expected<File> file = File::open(path, createAlone);
    if (!file) {
        return file.error();
    }
    Status written = file->writeAll({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    return file->flushAndClose(std::move(written));
}

}  // namespace korva
