#include "base/files/tree.h"

#include <windows.h>

#include <winternl.h>

#include "base/files/fileio.h"
#include "base/files/retry.h"
#include "base/files/security.h"
#include "base/handle.h"
#include "base/text.h"
#include "base/winapi.h"

namespace korva {

namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isNotFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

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

// The room for the longest name the system gives an open file's object
// (OBJECT_NAME_INFORMATION), which also holds a folder listing's next
// entries: one buffer serves a whole removal, as it walks one entry at a time.
class WalkBuffer {
public:
    void* data() { return words_.data(); }
    DWORD size() const { return static_cast<DWORD>(words_.size() * sizeof(uint64_t)); }

private:
    std::vector<uint64_t> words_ =
        std::vector<uint64_t>((sizeof(OBJECT_NAME_INFORMATION) + 65536) / sizeof(uint64_t) + 1);
};

// Where the open file stands: the name the system gives its object (its
// volume's device and its path on that volume as it was opened, links on the
// way resolved), upper-cased as names compare; empty when it cannot be read.
// The name a folder's entry is opened by is the folder's own and the entry's:
// what is reached by that name has exactly the folder's place and the entry's
// name, unless a link on the way was followed or the folder was put
// elsewhere.
std::wstring placeOf(HANDLE file, WalkBuffer& buffer) {
    if (!fsio::objectName(file, buffer.data(), buffer.size())) {
        return {};
    }
    const UNICODE_STRING& name = static_cast<const OBJECT_NAME_INFORMATION*>(buffer.data())->Name;
    if (name.Length == 0) {
        return {};
    }
    return upperCasedName(std::wstring_view(name.Buffer, name.Length / sizeof(wchar_t))).value_or(std::wstring());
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
Expected<std::wstring> nameInFolder(const std::string& path, WalkBuffer& buffer) {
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
    std::wstring parentName = placeOf(parent.get(), buffer);
    if (parentName.empty()) {
        return fail(fileError("remove", path, GetLastError()));
    }
    return childName(parentName, toWide(leaf));
}

// Marks the open file or folder to go, a read-only file too, tried again
// while another program holds it. Its attributes are asked for only where
// the removal is refused, to tell a read-only file.
Status deleteThrough(HANDLE file, const std::string& path) {
    const std::wstring w = winPath(path);
    return retryWhileHeld([&]() -> Status {
        if (fsio::deleteOpened(file, w.c_str())) {
            return {};
        }
        DWORD code = GetLastError();
        FILE_ATTRIBUTE_TAG_INFO info;
        if (code == ERROR_ACCESS_DENIED && fsio::attributeTag(file, info) &&
            (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            fsio::setAttributesOpened(file, w.c_str(),
                                      info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            if (fsio::deleteOpened(file, w.c_str())) {
                return {};
            }
            code = GetLastError();
            fsio::setAttributesOpened(file, w.c_str(), info.FileAttributes);
        }
        return fileError("remove", path, code);
    });
}

struct Entry {
    std::wstring name;
    DWORD attributes = 0;  // as the folder's listing gave them
};

// A file as a listing or a caller knows it: neither a folder nor a link.
bool plainFile(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// What a file system answers for a listing class it does not offer.
bool classRefused(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// The entries of the open folder, listed through its handle in the form of
// `Info` (its classes `restart` and `next`); the system's code where it
// cannot.
template <class Info>
DWORD listAs(HANDLE folder, const std::wstring& path, FILE_INFO_BY_HANDLE_CLASS restart,
             FILE_INFO_BY_HANDLE_CLASS next, WalkBuffer& buffer, std::vector<Entry>& entries) {
    for (FILE_INFO_BY_HANDLE_CLASS kind = restart;; kind = next) {
        if (!fsio::listDirectory(folder, path.c_str(), kind, buffer.data(), buffer.size())) {
            DWORD code = GetLastError();
            return code == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : code;
        }
        const auto* bytes = static_cast<const unsigned char*>(buffer.data());
        for (size_t at = 0;;) {
            const auto* info = reinterpret_cast<const Info*>(bytes + at);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                entries.push_back({std::move(name), info->FileAttributes});
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            at += info->NextEntryOffset;
        }
    }
}

// The entries of the open folder, listed through its handle. A file system
// that does not give the entries with their file IDs (a network share's or
// another system's file system may not) is asked for the plainer listing
// that every one gives, through the same handle: what is listed is the folder
// that was opened and checked, never another one a name reaches now. Fails
// with the system's code where the folder cannot be listed.
Status listThrough(HANDLE folder, const std::string& path, WalkBuffer& buffer, std::vector<Entry>& entries) {
    const std::wstring w = winPath(path);
    DWORD code = listAs<FILE_ID_BOTH_DIR_INFO>(folder, w, FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInfo,
                                               buffer, entries);
    if (classRefused(code) && entries.empty()) {
        code = listAs<FILE_FULL_DIR_INFO>(folder, w, FileFullDirectoryRestartInfo, FileFullDirectoryInfo, buffer,
                                          entries);
    }
    if (code != ERROR_SUCCESS) {
        return fileError("list", path, code);
    }
    return {};
}

// Asked before each entry of a removal; empty where nothing stops it.
using StopCheck = std::function<bool()>;

// The failure of a removal that `stop` ended.
constexpr DWORD removalStopped = ERROR_CANCELLED;

// What one tree removal keeps while it walks: the buffer of its names and
// listings, and what may stop it between entries.
struct TreeWalk {
    WalkBuffer buffer;
    StopCheck stop;
};

Status removeEntry(const std::string& path, const std::wstring& expected, DWORD listed, int depth, TreeWalk& walk);

// Removes everything in the open folder, whose place (placeOf) is `folder`;
// the first failure, after trying all. A folder that cannot be listed is not
// emptied: the listing's failure is reported.
Status removeContentsOf(HANDLE handle, const std::string& path, const std::wstring& folder, int depth,
                        TreeWalk& walk) {
    std::vector<Entry> entries;
    if (Status listed = listThrough(handle, path, walk.buffer, entries)) {
        return listed;
    }
    std::string base = path;
    if (!base.empty() && !isSep(base.back())) {
        base += '\\';
    }
    Status first;
    for (const Entry& entry : entries) {
        if (walk.stop && walk.stop()) {
            return fileError("remove", path, removalStopped);
        }
        Status err =
            removeEntry(base + toUtf8(entry.name), childName(folder, entry.name), entry.attributes, depth + 1, walk);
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
// link, or what was put in its place, stays. `listed` are the attributes the
// folder's listing (or the caller) gave. Below the tree's top (depth 0), an
// entry listed as a plain file is asked only for its place: whatever stands
// at its name now, opened as itself, is removed there, a link as the link,
// and what a system that follows links all the same reached is elsewhere.
// The top, a folder and a link are asked for their attributes too, so that a
// folder is listed only when its handle says it is one.
Status removeOpened(HANDLE handle, const std::string& path, const std::wstring& expected, DWORD listed, int depth,
                    TreeWalk& walk) {
    DWORD attributes = listed;
    if (depth == 0 || !plainFile(listed)) {
        FILE_ATTRIBUTE_TAG_INFO info;
        if (!fsio::attributeTag(handle, info)) {
            return fileError("remove", path, GetLastError());
        }
        attributes = info.FileAttributes;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The link itself: it goes, what it points at stays.
        return deleteThrough(handle, path);
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder != ((listed & FILE_ATTRIBUTE_DIRECTORY) != 0) || placeOf(handle, walk.buffer) != expected) {
        return fileError("remove", path, notItsOwn);
    }
    Status first;
    if (folder) {
        if (depth >= maxDepth) {
            return fileError("remove", path, ERROR_DIR_NOT_EMPTY);
        }
        first = removeContentsOf(handle, path, expected, depth, walk);
        if (first && first->code() == removalStopped) {
            return first;  // the folder stays, with what is left in it
        }
    }
    if (Status err = deleteThrough(handle, path); err && !first) {
        first = err;
    }
    return first;
}

Status removeEntry(const std::string& path, const std::wstring& expected, DWORD listed, int depth, TreeWalk& walk) {
    const std::wstring w = winPath(path);
    const bool isFolder = (listed & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
    return removeOpened(opened->get(), path, expected, listed, depth, walk);
}

}  // namespace

// The folder of an OwnTree: where it stands, and the walk of its removals.
struct OwnTree::State {
    std::string path;
    std::wstring place;
    TreeWalk walk;
};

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
        FILE_ATTRIBUTE_TAG_INFO info;
        WalkBuffer buffer;
        Expected<std::wstring> expected = nameInFolder(std::string(path), buffer);
        if (!fsio::attributeTag(handle.get(), info) || (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !expected || placeOf(handle.get(), buffer) != *expected) {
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
    TreeWalk walk;
    Expected<std::wstring> expected = nameInFolder(p, walk.buffer);
    if (!expected) {
        return expected.error();
    }
    return removeEntry(p, *expected, attributes, 0, walk);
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
    TreeWalk walk;
    walk.stop = stop;
    Expected<std::wstring> expected = nameInFolder(p, walk.buffer);
    if (!expected) {
        return expected.error();
    }
    return removeOpened(claim.get(), p, *expected, FILE_ATTRIBUTE_DIRECTORY, 0, walk);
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
    return deleteThrough(opened->get(), p);
}

Expected<OwnTree> OwnTree::open(std::string_view path) {
    const std::string p = withoutTrailingSeparators(path);
    auto tree = std::make_unique<State>();
    Expected<std::wstring> expected = nameInFolder(p, tree->walk.buffer);
    if (!expected) {
        return fail(expected.error());
    }
    UniqueHandle folder(fsio::createFile(winPath(p).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                         openItself));
    if (!folder) {
        return fail(fileError("open", p, GetLastError()));
    }
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!fsio::attributeTag(folder.get(), info)) {
        return fail(fileError("open", p, GetLastError()));
    }
    if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_DIRECTORY ||
        placeOf(folder.get(), tree->walk.buffer) != *expected) {
        return fail(fileError("open", p, notItsOwn));
    }
    tree->path = p;
    tree->place = std::move(*expected);
    return OwnTree(std::move(tree));
}

Status OwnTree::removeFile(std::string_view rel) const {
    std::string path = state_->path;
    std::wstring expected = state_->place;
    for (std::string_view rest = rel; !rest.empty();) {
        const size_t cut = rest.find_first_of("\\/");
        const std::string_view element = rest.substr(0, cut);
        if (!element.empty()) {
            path += '\\';
            path += element;
            expected = childName(expected, toWide(element));
        }
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    return removeEntry(path, expected, FILE_ATTRIBUTE_NORMAL, 1, state_->walk);
}

OwnTree::OwnTree(std::unique_ptr<State> state) : state_(std::move(state)) {}
OwnTree::OwnTree(OwnTree&&) noexcept = default;
OwnTree& OwnTree::operator=(OwnTree&&) noexcept = default;
OwnTree::~OwnTree() = default;

}  // namespace korva
