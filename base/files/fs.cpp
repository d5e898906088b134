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

namespace {

// What a holder of a directory shares: everything but its removal. Its
// access counts in the system's check of sharing (a handle with no more than
// attribute access would not); adding files is part of it, so that a remover
// that does not share that keeps new holders away (removeAllUnlessHeld).
constexpr DWORD heldAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE;
constexpr DWORD heldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opened as what stands at the name: a link is opened as the link, never as
// what it points at; a folder is opened as a folder.
constexpr DWORD openItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// What a name reached is not what stands under that name in its folder: a
// link the system followed all the same (Wine follows every link it opens), or
// something put in its place meanwhile. It is left as it is.
constexpr DWORD notItsOwn = ERROR_CANT_RESOLVE_FILENAME;

// A tree that deep is none the installer made; the removal stops there.
constexpr int maxDepth = 256;

std::string withoutTrailingSeparators(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && isSep(p.back())) {
        p.pop_back();
    }
    return p;
}

// Where the open file stands: its volume's serial number (as its
// information gave it) and its path on that volume as it was opened, links
// on the way resolved, upper-cased as names compare; empty when it cannot be
// read. The name a folder's entry is
// opened by is the folder's own and the entry's: what is reached by that name
// has exactly the folder's place and the entry's name, unless a link on the
// way was followed or the folder was put elsewhere.
std::wstring placeOf(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
    std::vector<uint64_t> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t)) / sizeof(uint64_t) + 1);
    if (!fsio::fileName(file, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(uint64_t)))) {
        return {};
    }
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    std::wstring place = std::to_wstring(info.dwVolumeSerialNumber) + L":" +
                         std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
    return upperCasedName(place).value_or(std::wstring());
}

// The place (placeOf) of `name` in the folder whose place is `folder`.
std::wstring childName(const std::wstring& folder, std::wstring_view name) {
    std::wstring child = folder;
    if (child.empty() || child.back() != L'\\') {
        child += L'\\';
    }
    child += upperCasedName(name).value_or(std::wstring(name));
    return child;
}

// The place (placeOf) that the path's last element has in the folder its
// path names: the folder itself may be reached through links and aliases (an
// 8.3 name, a junction, a substituted drive), its last element is taken as
// it is spelled. Errors read "open <folder>: ..." or "remove <path>: ...".
Expected<std::wstring> nameInFolder(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
    std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
    if (folder.size() == 2 && folder[1] == ':') {
        folder += '\\';
    }
    if (leaf.empty() || leaf == "." || leaf == "..") {
        return fail(fileError("remove", path, ERROR_BAD_PATHNAME));
    }
    UniqueHandle parent(fsio::createFile(winPath(folder).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS));
    if (!parent) {
        return fail(fileError("open", folder, GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info;
    std::wstring parentName = fsio::fileInformation(parent.get(), info) ? placeOf(parent.get(), info) : std::wstring();
    if (parentName.empty()) {
        return fail(fileError("remove", path, GetLastError()));
    }
    return childName(parentName, toWide(leaf));
}

// Marks the open file or folder to go, a read-only file too, tried again
// while another program holds it.
Status deleteThrough(HANDLE file, const std::string& path, DWORD attributes) {
    const std::wstring w = winPath(path);
    return retryWhileHeld([&]() -> Status {
        if (fsio::deleteOpened(file, w.c_str())) {
            return {};
        }
        DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            fsio::setAttributesOpened(file, w.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            if (fsio::deleteOpened(file, w.c_str())) {
                return {};
            }
            code = GetLastError();
            fsio::setAttributesOpened(file, w.c_str(), attributes);
        }
        return fileError("remove", path, code);
    });
}

struct Entry {
    std::wstring name;
    bool isFolder = false;
};

// The entries of the open folder, listed through its handle; fails with the
// system's code where the file system lists no folder that way.
Status listThrough(HANDLE folder, const std::string& path, std::vector<Entry>& entries) {
    const std::wstring w = winPath(path);
    std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
    for (bool restart = true;; restart = false) {
        if (!fsio::listDirectory(folder, w.c_str(), buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(uint64_t)),
                                 restart)) {
            DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_FILES) {
                return {};
            }
            return fileError("list", path, code);
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (size_t at = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                entries.push_back({std::move(name), (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            at += info->NextEntryOffset;
        }
    }
}

// Asked before each entry of a removal; empty where nothing stops it.
using StopCheck = std::function<bool()>;

// The failure of a removal that `stop` ended.
constexpr DWORD removalStopped = ERROR_CANCELLED;

Status removeEntry(const std::string& path, const std::wstring& expected, bool isFolder, int depth,
                   const StopCheck& stop);

// Removes everything in the open folder, whose place (placeOf) is `folder`;
// the first failure, after trying all. A folder that cannot be listed is not
// emptied: its own removal then reports what stays.
Status removeContentsOf(HANDLE handle, const std::string& path, const std::wstring& folder, int depth,
                        const StopCheck& stop) {
    std::vector<Entry> entries;
    if (Status listed = listThrough(handle, path, entries)) {
        // Listed by its name where the file system cannot list it through
        // the handle: each entry is then opened as itself and must stand in
        // this very folder before it is touched.
        entries.clear();
        ignoreFailure(forEachInFolder(path, [&](const std::string& name, bool folderEntry) {
            entries.push_back({toWide(name), folderEntry});
        }));
    }
    std::string base = path;
    if (!base.empty() && !isSep(base.back())) {
        base += '\\';
    }
    Status first;
    for (const Entry& entry : entries) {
        if (stop && stop()) {
            return fileError("remove", path, removalStopped);
        }
        Status err =
            removeEntry(base + toUtf8(entry.name), childName(folder, entry.name), entry.isFolder, depth + 1, stop);
        if (err && err->code() == removalStopped) {
            return err;
        }
        if (err && !first) {
            first = err;
        }
    }
    return first;
}

// Removes the file or folder open as `handle` (opened as itself, so that a
// link is the link) with everything in it, when it stands where `expected`
// says: a link goes as a link, and whatever the system reached through a
// link, or what was put in its place, stays.
Status removeOpened(HANDLE handle, const std::string& path, const std::wstring& expected, bool isFolder, int depth,
                    const StopCheck& stop) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!fsio::fileInformation(handle, info)) {
        return fileError("remove", path, GetLastError());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The link itself: it goes, what it points at stays.
        return deleteThrough(handle, path, info.dwFileAttributes);
    }
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder != isFolder || placeOf(handle, info) != expected) {
        return fileError("remove", path, notItsOwn);
    }
    Status first;
    if (folder) {
        if (depth >= maxDepth) {
            return fileError("remove", path, ERROR_DIR_NOT_EMPTY);
        }
        first = removeContentsOf(handle, path, expected, depth, stop);
        if (first && first->code() == removalStopped) {
            return first;  // the folder stays, with what is left in it
        }
    }
    if (Status err = deleteThrough(handle, path, info.dwFileAttributes); err && !first) {
        first = err;
    }
    return first;
}

Status removeEntry(const std::string& path, const std::wstring& expected, bool isFolder, int depth,
                   const StopCheck& stop) {
    const std::wstring w = winPath(path);
    // A folder is kept from being renamed or removed by others while its
    // contents go.
    const DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE |
                         (isFolder ? FILE_LIST_DIRECTORY : 0);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (isFolder ? 0 : FILE_SHARE_DELETE);
    // Its handle reads nothing and writes nothing: like a held directory's,
    // its close has nothing to report.
    Expected<UniqueHandle> opened = retryWhileHeld([&]() -> Expected<UniqueHandle> {
        UniqueHandle file(fsio::createFile(w.c_str(), access, share, OPEN_EXISTING, openItself));
        if (!file) {
            return fail(fileError("open", path, GetLastError()));
        }
        return file;
    });
    if (!opened) {
        if (isNotFound(opened.error().code())) {
            return {};  // gone meanwhile
        }
        return opened.error();
    }
    return removeOpened(opened->get(), path, expected, isFolder, depth, stop);
}

}  // namespace

Expected<HeldDirectory> makeHeldDirectory(std::string_view path) {
    Expected<SecurityDescriptor> security = privateFolderSecurity();
    if (!security) {
        return fail(fileError("mkdir", path, security.error().code()));
    }
    const std::wstring w = winPath(path);
    if (!fsio::createDirectory(w.c_str(), security->attributes())) {
        return fail(fileError("mkdir", path, GetLastError()));
    }
    // Between the two calls another run may have removed the new, empty
    // directory as left over (removeAllUnlessHeld), or be removing it, or a
    // program of this user have put something else at its name: then the
    // name counts as taken, and the caller draws another.
    UniqueHandle handle(fsio::createFile(w.c_str(), heldAccess | FILE_READ_ATTRIBUTES, heldSharing, OPEN_EXISTING,
                                         openItself));
    DWORD code = handle ? ERROR_SUCCESS : GetLastError();
    if (handle) {
        BY_HANDLE_FILE_INFORMATION info;
        Expected<std::wstring> expected = nameInFolder(std::string(path));
        if (!fsio::fileInformation(handle.get(), info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !expected || placeOf(handle.get(), info) != *expected) {
            handle.reset();
            code = ERROR_ALREADY_EXISTS;
        }
    }
    if (!handle) {
        ignoreFailure(removeAll(path));  // if it is still there, it is ours
        bool taken = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || isNotFound(code);
        return fail(fileError("mkdir", path, taken ? ERROR_ALREADY_EXISTS : code));
    }
    return HeldDirectory(std::string(path), std::move(handle));
}

Status removeAll(std::string_view path) {
    const std::string p = withoutTrailingSeparators(path);
    DWORD attributes = fsio::getAttributes(winPath(p).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (isNotFound(code)) {
            return {};
        }
        return fileError("remove", p, code);
    }
    Expected<std::wstring> expected = nameInFolder(p);
    if (!expected) {
        return expected.error();
    }
    return removeEntry(p, *expected, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, 0, StopCheck());
}

Status removeAllUnlessHeld(std::string_view path, const std::function<bool()>& stop) {
    const std::string p = withoutTrailingSeparators(path);
    // Opened for removal, sharing nothing but reading: refused while a holder
    // does not share removal; once open, no one can take hold of it, rename
    // it or remove it until its contents and it have gone. Listing it and
    // removing its files stay possible.
    UniqueHandle claim(fsio::createFile(
        winPath(p).c_str(),
        DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
        FILE_SHARE_READ, OPEN_EXISTING, openItself));
    if (!claim) {
        return fileError("remove", p, GetLastError());
    }
    // Only what the user owns: in a TEMP that other accounts share, what
    // another account made stays.
    PSID owner = nullptr;
    UniqueLocal descriptor;
    bool known = fsio::ownerOf(claim.get(), owner, descriptor);
    DWORD code = known ? ERROR_SUCCESS : GetLastError();
    if (!known || !isCurrentUser(owner)) {
        return fileError("remove", p, known ? ERROR_INVALID_OWNER : code);
    }
    Expected<std::wstring> expected = nameInFolder(p);
    if (!expected) {
        return expected.error();
    }
    return removeOpened(claim.get(), p, *expected, true, 0, stop);
}

Status removeMadeFolder(const MadeFolder& folder) {
    const std::string& p = folder.path;
    const std::wstring w = winPath(p);
    // Opened as itself, keeping others from renaming or removing it until it
    // is gone; a scanner's brief hold is waited out.
    Expected<UniqueHandle> opened = retryWhileHeld([&]() -> Expected<UniqueHandle> {
        UniqueHandle handle(fsio::createFile(w.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, openItself));
        if (!handle) {
            return fail(fileError("open", p, GetLastError()));
        }
        return handle;
    });
    if (!opened) {
        return isNotFound(opened.error().code()) ? Status() : Status(opened.error());
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!fsio::fileInformation(opened->get(), info)) {
        return fileError("remove", p, GetLastError());
    }
    const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_DIRECTORY ||
        info.dwVolumeSerialNumber != folder.volume || index != folder.index) {
        return fileError("remove", p, notItsOwn);
    }
    // The system refuses to remove a folder that holds anything.
    return deleteThrough(opened->get(), p, info.dwFileAttributes);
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
