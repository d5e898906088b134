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

// Opened as what stands at the name, relative to the folder's handle: a link
// is opened as the link, never as what it points at.
constexpr ULONG itselfOptions = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;

// A listing asks for at most 64 KiB at a time: SMB servers refuse a directory
// query beyond that. One that refuses even that is asked again for less.
constexpr DWORD listingSizes[] = {64 * 1024, 4 * 1024};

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

// A name (or a path of names) as places compare: upper-cased as the file
// system compares names, and each element without its trailing dots and
// blanks, for Wine gives the name of an object opened as "name." or "name "
// without them (Windows keeps them).
std::wstring comparable(std::wstring_view name) {
    std::wstring upper = upperCasedName(name).value_or(std::wstring(name));
    std::wstring out;
    out.reserve(upper.size());
    size_t element = 0;  // where the current element begins in `out`
    for (wchar_t c : upper) {
        if (c == L'\\') {
            while (out.size() > element && (out.back() == L'.' || out.back() == L' ')) {
                out.pop_back();
            }
            out += c;
            element = out.size();
        } else {
            out += c;
        }
    }
    while (out.size() > element && (out.back() == L'.' || out.back() == L' ')) {
        out.pop_back();
    }
    return out;
}

// Where the open file stands: the name the system gives its object (its
// volume's device and its path on that volume as it was opened, links on the
// way resolved), in the form places compare (comparable). Fails with the
// system's code where the name cannot be read: the caller stops there, for
// where the file stands cannot be shown.
Expected<std::wstring> placeOf(HANDLE file, WalkBuffer& buffer) {
    if (!fsio::objectName(file, buffer.data(), buffer.size())) {
        return fail(winError(GetLastError()));
    }
    const UNICODE_STRING& name = static_cast<const OBJECT_NAME_INFORMATION*>(buffer.data())->Name;
    if (name.Length == 0) {
        return fail(winError(ERROR_CANT_RESOLVE_FILENAME));
    }
    return comparable(std::wstring_view(name.Buffer, name.Length / sizeof(wchar_t)));
}

// The place (placeOf) of `name` in the folder whose place is `folder`.
std::wstring childName(const std::wstring& folder, std::wstring_view name) {
    std::wstring child = folder;
    if (child.empty() || child.back() != L'\\') {
        child += L'\\';
    }
    child += comparable(name);
    return child;
}

// A folder named from outside (TEMP, the profile, the install folder), open
// to reach its entries by name relative to its handle, and its place.
struct NamedFolder {
    UniqueHandle handle;
    std::wstring place;
};

// The path's folder and its last element.
std::pair<std::string, std::string> splitLast(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
    std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
    if (folder.empty() || (folder.size() == 2 && folder[1] == ':')) {
        folder += '\\';
    }
    return {folder, leaf};
}

// Opens the folder named from outside, links and aliases on its way followed
// as the path reaches them. It is spelled with a closing separator, as it is
// spelled within the paths of its entries, so that a last element ending in a
// blank names the folder that holds them, not another. Errors read "<op>
// <folder>\: ..." (the folder as it was spelled); a place that cannot be
// read is a failure of its own.
Expected<NamedFolder> openNamedFolder(const std::string& folder, const char* op, WalkBuffer& buffer) {
    std::string spelled = folder;
    if (!isSep(spelled.back())) {
        spelled += '\\';
    }
    UniqueHandle handle(fsio::createFile(winPath(spelled).c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS));
    if (!handle) {
        return fail(fileError(op, spelled, GetLastError()));
    }
    Expected<std::wstring> place = placeOf(handle.get(), buffer);
    if (!place) {
        return fail(fileError(op, spelled, place.error().code()));
    }
    return NamedFolder{std::move(handle), std::move(*place)};
}

// A leaf a path may name for removal: an element of its own.
bool validLeaf(const std::string& leaf) { return !leaf.empty() && leaf != "." && leaf != ".."; }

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

// What a listing, or a caller, does not know of an entry.
constexpr DWORD unknownKind = INVALID_FILE_ATTRIBUTES;

// A file as a listing or a caller knows it: neither a folder nor a link.
bool plainFile(DWORD attributes) {
    return attributes != unknownKind && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// A folder as a listing or a caller knows it, no link.
bool plainFolder(DWORD attributes) {
    return attributes != unknownKind &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
}

// What a file system answers for a listing class, or a size, it does not
// take.
bool classRefused(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// The entries of the open folder, listed through its handle in the form of
// `Info` (its classes `restart` and `next`) through `size` bytes of the
// buffer; the system's code where it cannot.
template <class Info>
DWORD listAs(HANDLE folder, const std::wstring& path, FILE_INFO_BY_HANDLE_CLASS restart,
             FILE_INFO_BY_HANDLE_CLASS next, WalkBuffer& buffer, DWORD size, std::vector<Entry>& entries) {
    for (FILE_INFO_BY_HANDLE_CLASS kind = restart;; kind = next) {
        if (!fsio::listDirectory(folder, path.c_str(), kind, buffer.data(), size)) {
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
// that was opened and checked, never another one a name reaches now. Each
// form is asked for through at most 64 KiB, then through less where that is
// refused. Fails with the system's code where the folder cannot be listed.
Status listThrough(HANDLE folder, const std::string& path, WalkBuffer& buffer, std::vector<Entry>& entries) {
    static_assert(listingSizes[0] <= 64 * 1024);
    const std::wstring w = winPath(path);
    DWORD code = ERROR_SUCCESS;
    for (bool withIds : {true, false}) {
        for (DWORD size : listingSizes) {
            entries.clear();
            code = withIds ? listAs<FILE_ID_BOTH_DIR_INFO>(folder, w, FileIdBothDirectoryRestartInfo,
                                                           FileIdBothDirectoryInfo, buffer, size, entries)
                           : listAs<FILE_FULL_DIR_INFO>(folder, w, FileFullDirectoryRestartInfo,
                                                        FileFullDirectoryInfo, buffer, size, entries);
            if (!classRefused(code)) {
                if (code != ERROR_SUCCESS) {
                    return fileError("list", path, code);
                }
                return {};
            }
        }
    }
    return fileError("list", path, code);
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

// An entry is gone, or going: another program marked it for removal.
bool goneMeanwhile(DWORD code) { return isNotFound(code) || code == ERROR_DELETE_PENDING; }

Status removeEntry(HANDLE folder, const std::wstring& folderPlace, const std::string& path, std::wstring_view name,
                   DWORD listed, int depth, TreeWalk& walk);

// Removes everything in the open folder, whose place (placeOf) is `place`;
// the first failure, after trying all. A folder that cannot be listed is not
// emptied: the listing's failure is reported. Each entry is opened by its
// name relative to the folder's handle.
Status removeContentsOf(HANDLE handle, const std::string& path, const std::wstring& place, int depth,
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
        Status err = removeEntry(handle, place, base + toUtf8(entry.name), entry.name, entry.attributes, depth + 1, walk);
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
// link is the link) with everything in it. A link goes as a link. Where
// `folderPlace` is given, the entry must stand as `name` in that folder:
// what a system that follows links all the same (Wine) reached, elsewhere,
// stays. `listed` are the attributes the folder's listing (or the caller)
// gave. Below the tree's top (depth 0), an entry listed as a plain file was
// opened as no folder and is asked only for its place; the top, a folder and
// a link are asked for their attributes too, so that a folder is listed only
// when its handle says it is one. A place that cannot be read stops the
// entry's removal with the system's code.
Status removeOpened(HANDLE handle, const std::string& path, const std::wstring& folderPlace, std::wstring_view name,
                    DWORD listed, int depth, TreeWalk& walk) {
    DWORD attributes = listed;
    if (depth == 0 || !plainFile(listed)) {
        FILE_ATTRIBUTE_TAG_INFO info;
        if (!fsio::attributeTag(handle, info)) {
            return fileError("remove", path, GetLastError());
        }
        attributes = info.FileAttributes;
        if (listed == unknownKind) {
            listed = attributes;
        }
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The link itself: it goes, what it points at stays.
        return deleteThrough(handle, path);
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder != ((listed & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        return fileError("remove", path, notItsOwn);
    }
    Expected<std::wstring> place = placeOf(handle, walk.buffer);
    if (!place) {
        return fileError("remove", path, place.error().code());
    }
    if (!folderPlace.empty() && *place != childName(folderPlace, name)) {
        return fileError("remove", path, notItsOwn);
    }
    Status first;
    if (folder) {
        if (depth >= maxDepth) {
            return fileError("remove", path, ERROR_DIR_NOT_EMPTY);
        }
        first = removeContentsOf(handle, path, *place, depth, walk);
        if (first && first->code() == removalStopped) {
            return first;  // the folder stays, with what is left in it
        }
    }
    if (Status err = deleteThrough(handle, path); err && !first) {
        first = err;
    }
    return first;
}

// Opens the entry `name` of the open folder as itself, by its name relative
// to the folder's handle, tried again while another program holds it: as no
// folder where `listed` says it is a plain file, as a folder where it says it
// is a plain folder (something else there now is not the entry listed). A
// folder is kept from being renamed or removed by others while its contents
// go. Its handle reads nothing and writes nothing: like a held directory's,
// its close has nothing to report.
Expected<UniqueHandle> openEntry(HANDLE folder, const std::string& path, std::wstring_view name, DWORD listed,
                                 ACCESS_MASK access, ULONG share) {
    const std::wstring w = winPath(path);
    const ULONG options = itselfOptions | (plainFile(listed)     ? FILE_NON_DIRECTORY_FILE
                                           : plainFolder(listed) ? FILE_DIRECTORY_FILE
                                                                 : 0);
    return retryWhileHeld([&]() -> Expected<UniqueHandle> {
        UniqueHandle file(fsio::openIn(folder, name, w.c_str(), access, share, FILE_OPEN, options));
        if (!file) {
            DWORD code = GetLastError();
            return fail(fileError("open", path, code == ERROR_DIRECTORY ? notItsOwn : code));
        }
        return file;
    });
}

Status removeEntry(HANDLE folder, const std::wstring& folderPlace, const std::string& path, std::wstring_view name,
                   DWORD listed, int depth, TreeWalk& walk) {
    const bool isFile = plainFile(listed);
    const ACCESS_MASK access =
        DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE | (isFile ? 0 : FILE_LIST_DIRECTORY);
    const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | (isFile ? FILE_SHARE_DELETE : 0);
    Expected<UniqueHandle> opened = openEntry(folder, path, name, listed, access, share);
    if (!opened) {
        if (goneMeanwhile(opened.error().code())) {
            return {};
        }
        return opened.error();
    }
    return removeOpened(opened->get(), path, folderPlace, name, listed, depth, walk);
}

}  // namespace

// The folder of an OwnTree: where it stands, its handle, the folders below it
// opened last (files are removed in the order they were written, so that the
// next file is mostly in the same folder), and the walk of its removals.
struct OwnTree::State {
    struct Level {
        std::string name;
        UniqueHandle handle;
        std::wstring place;
    };
    std::string path;
    UniqueHandle folder;
    std::wstring place;
    std::vector<Level> levels;
    TreeWalk walk;
};

Expected<HeldDirectory> makeHeldDirectory(std::string_view path) {
    Expected<SecurityDescriptor> security = privateFolderSecurity();
    if (!security) {
        return fail(fileError("mkdir", path, security.error().code()));
    }
    const std::string p(path);
    const auto [folder, leaf] = splitLast(p);
    if (!validLeaf(leaf)) {
        return fail(fileError("mkdir", p, ERROR_BAD_PATHNAME));
    }
    // The folder it is made in is opened, and the new one made by its name
    // relative to that handle: it is held from the moment it exists, as the
    // folder it is, so that no other run can take it away and nothing can
    // stand in its place.
    UniqueHandle parent(fsio::createFile(winPath(folder + (isSep(folder.back()) ? "" : "\\")).c_str(),
                                         FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS));
    if (!parent) {
        return fail(fileError("mkdir", p, GetLastError()));
    }
    // Removed through its own handle (HeldDirectory::remove), a read-only one
    // too.
    const ACCESS_MASK access = heldAccess | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    UniqueHandle handle(fsio::openIn(parent.get(), toWide(leaf), winPath(p).c_str(), access, heldSharing, FILE_CREATE,
                                     FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT,
                                     security->attributes()->lpSecurityDescriptor));
    if (!handle) {
        // A name that another run's folder has, or had until it was marked
        // for removal, is taken: the caller draws another.
        DWORD code = GetLastError();
        return fail(fileError("mkdir", p, code == ERROR_DELETE_PENDING ? ERROR_ALREADY_EXISTS : code));
    }
    return HeldDirectory(p, std::move(handle));
}

Status HeldDirectory::remove() {
    if (!handle_) {
        return {};
    }
    TreeWalk walk;
    Status removed = removeOpened(handle_.get(), path_, std::wstring(), std::wstring_view(), FILE_ATTRIBUTE_DIRECTORY,
                                  0, walk);
    handle_.reset();
    return removed;
}

Status removeAll(std::string_view path) {
    const std::string p = withoutTrailingSeparators(path);
    const auto [folder, leaf] = splitLast(p);
    if (!validLeaf(leaf)) {
        return fileError("remove", p, ERROR_BAD_PATHNAME);
    }
    TreeWalk walk;
    Expected<NamedFolder> parent = openNamedFolder(folder, "open", walk.buffer);
    if (!parent) {
        return goneMeanwhile(parent.error().code()) ? Status() : Status(parent.error());
    }
    return removeEntry(parent->handle.get(), parent->place, p, toWide(leaf), unknownKind, 0, walk);
}

Status removeAllUnlessHeld(std::string_view path, const std::function<bool()>& stop) {
    const std::string p = withoutTrailingSeparators(path);
    const auto [folder, leaf] = splitLast(p);
    if (!validLeaf(leaf)) {
        return fileError("remove", p, ERROR_BAD_PATHNAME);
    }
    TreeWalk walk;
    walk.stop = stop;
    Expected<NamedFolder> parent = openNamedFolder(folder, "open", walk.buffer);
    if (!parent) {
        return parent.error();
    }
    // Opened for removal, sharing nothing but reading: refused while a holder
    // does not share removal; once open, no one can take hold of it, rename
    // it or remove it until its contents and it have gone. Listing it and
    // removing its files stay possible.
    UniqueHandle claim(fsio::openIn(
        parent->handle.get(), toWide(leaf), winPath(p).c_str(),
        DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ,
        FILE_OPEN, itselfOptions));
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
    return removeOpened(claim.get(), p, parent->place, toWide(leaf), FILE_ATTRIBUTE_DIRECTORY, 0, walk);
}

Status removeMadeFolder(const MadeFolder& folder) {
    const std::string p = withoutTrailingSeparators(folder.path);
    const auto [above, leaf] = splitLast(p);
    if (!validLeaf(leaf)) {
        return fileError("remove", p, ERROR_BAD_PATHNAME);
    }
    WalkBuffer buffer;
    Expected<NamedFolder> parent = openNamedFolder(above, "open", buffer);
    if (!parent) {
        return goneMeanwhile(parent.error().code()) ? Status() : Status(parent.error());
    }
    // Opened as itself, keeping others from renaming or removing it until it
    // is gone, with the right to clear a read-only attribute that another
    // program set meanwhile; a scanner's brief hold is waited out.
    Expected<UniqueHandle> opened =
        openEntry(parent->handle.get(), p, toWide(leaf), FILE_ATTRIBUTE_DIRECTORY,
                  DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!opened) {
        return goneMeanwhile(opened.error().code()) ? Status() : Status(opened.error());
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

namespace {

// Opens the folder `name` of the open folder whose place is `place` as
// itself, to reach what is in it; it must be a folder, no link, standing
// there under that name. Errors read "open <path>: ..."
// (ERROR_CANT_RESOLVE_FILENAME where something else stands there).
Expected<std::pair<UniqueHandle, std::wstring>> openFolderIn(HANDLE folder, const std::wstring& place,
                                                             const std::string& path, std::wstring_view name,
                                                             WalkBuffer& buffer) {
    Expected<UniqueHandle> opened =
        openEntry(folder, path, name, FILE_ATTRIBUTE_DIRECTORY, FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!opened) {
        return fail(opened.error());
    }
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!fsio::attributeTag(opened->get(), info)) {
        return fail(fileError("open", path, GetLastError()));
    }
    if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_DIRECTORY) {
        return fail(fileError("open", path, notItsOwn));
    }
    Expected<std::wstring> own = placeOf(opened->get(), buffer);
    if (!own) {
        return fail(fileError("open", path, own.error().code()));
    }
    if (*own != childName(place, name)) {
        return fail(fileError("open", path, notItsOwn));
    }
    return std::pair<UniqueHandle, std::wstring>(std::move(*opened), std::move(*own));
}

}  // namespace

Expected<OwnTree> OwnTree::open(std::string_view path) {
    const std::string p = withoutTrailingSeparators(path);
    const auto [above, leaf] = splitLast(p);
    if (!validLeaf(leaf)) {
        return fail(fileError("open", p, ERROR_BAD_PATHNAME));
    }
    auto tree = std::make_unique<State>();
    Expected<NamedFolder> parent = openNamedFolder(above, "open", tree->walk.buffer);
    if (!parent) {
        return fail(parent.error());
    }
    auto folder = openFolderIn(parent->handle.get(), parent->place, p, toWide(leaf), tree->walk.buffer);
    if (!folder) {
        return fail(folder.error());
    }
    tree->path = p;
    tree->folder = std::move(folder->first);
    tree->place = std::move(folder->second);
    return OwnTree(std::move(tree));
}

Status OwnTree::removeFile(std::string_view rel) const {
    std::vector<std::string_view> elements;
    for (std::string_view rest = rel; !rest.empty();) {
        const size_t cut = rest.find_first_of("\\/");
        if (std::string_view element = rest.substr(0, cut); !element.empty()) {
            elements.push_back(element);
        }
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    if (elements.empty()) {
        return fileError("remove", state_->path, ERROR_BAD_PATHNAME);
    }
    State& tree = *state_;
    // The folders on the way, each opened relative to the one above it, the
    // last ones kept for the next file.
    std::string path = tree.path;
    HANDLE folder = tree.folder.get();
    const std::wstring* place = &tree.place;
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
        path += '\\';
        path += elements[i];
        if (i >= tree.levels.size() || tree.levels[i].name != elements[i]) {
            tree.levels.resize(i);
            auto opened = openFolderIn(folder, *place, path, toWide(elements[i]), tree.walk.buffer);
            if (!opened) {
                return goneMeanwhile(opened.error().code()) ? Status() : Status(opened.error());
            }
            tree.levels.push_back({std::string(elements[i]), std::move(opened->first), std::move(opened->second)});
        }
        folder = tree.levels[i].handle.get();
        place = &tree.levels[i].place;
    }
    path += '\\';
    path += elements.back();
    return removeEntry(folder, *place, path, toWide(elements.back()), FILE_ATTRIBUTE_NORMAL, 1, tree.walk);
}

OwnTree::OwnTree(std::unique_ptr<State> state) : state_(std::move(state)) {}
OwnTree::OwnTree(OwnTree&&) noexcept = default;
OwnTree& OwnTree::operator=(OwnTree&&) noexcept = default;
OwnTree::~OwnTree() = default;

}  // namespace korva
