// The file layer's link-safe trees: folders the program holds while they
// live, and removals that open each entry as itself, list each folder through
// its handle and touch only what the system reaches under its own name there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files/fs.h"
#include "base/handle.h"

namespace korva {

// Removes a folder that mkdirAll made, when it is still that folder (opened
// as itself by its name in the folder above, never through a link) and
// holds nothing; one that another program set read-only meanwhile too. A folder that holds
// anything stays ("remove <path>: " and the system's text for
// ERROR_DIR_NOT_EMPTY), and so does one that is not the folder made
// (ERROR_CANT_RESOLVE_FILENAME); a missing one is success.
Status removeMadeFolder(const MadeFolder& folder);

// Removes a file or a directory with everything in it, never through a
// link: each entry is opened as itself by its name relative to the handle of
// the folder it was listed in (so that no path form can change what a name
// reaches: a trailing dot or blank stays, no length limit applies) and
// removed through its handle, each folder listed through its handle, and an
// entry is touched only where the system reaches it under its own name in
// the folder above (the path's own folder may be reached through links and
// aliases). A link goes as a link;
// where the system follows it all the same (Wine does), it is passed over,
// with ERROR_CANT_RESOLVE_FILENAME. Tried again while another program holds
// an entry. A missing path is success. Errors read "open <path>: ...",
// "remove <path>: ..." or "list <path>: ...".
Status removeAll(std::string_view path);

// A folder of the program's own (its staging folder), whose files are
// removed one at a time as removeAll removes them: each reached from the
// folder's handle one element at a time, each opened as itself by its name
// relative to the folder above, and removed through its handle only where
// the system reaches it under its own name there, never through a link. The
// folder is opened once and held open (sharing everything) while the object
// lives, and so are the folders below it that the last file was in. Used
// from one thread at a time.
class OwnTree {
public:
    // The folder at the path, which must be a folder (no link) standing under
    // its own name in the folder its path names. Errors read "open <path>:
    // ..." (ERROR_CANT_RESOLVE_FILENAME where something else stands there).
    static Expected<OwnTree> open(std::string_view path);
    // Removes the file at `rel` below the folder (a read-only one too), tried
    // again while another program holds it. A link goes as a link; where the
    // system follows it all the same (Wine does), or where a folder or
    // something put in its place stands, it stays, with
    // ERROR_CANT_RESOLVE_FILENAME. A missing file is success. Errors read
    // "open <path>: ..." or "remove <path>: ...".
    Status removeFile(std::string_view rel) const;

    OwnTree(OwnTree&&) noexcept;
    OwnTree& operator=(OwnTree&&) noexcept;
    ~OwnTree();

private:
    struct State;
    explicit OwnTree(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A directory this process holds: while the object lives, no other process
// can remove or rename it, for it stays open without delete sharing, through
// the handle that made it, which may remove it. Its files can be made,
// changed and removed as in any directory; a program that opens the
// directory itself must share its removal (Wine's FindFirstFileW does not).
// The process's end lets go of it, however the process ends.
class HeldDirectory {
public:
    const std::string& path() const { return path_; }
    // Lets go of the directory, so that it can be removed.
    void release() { handle_.reset(); }
    // Removes the directory with everything in it through its own handle (as
    // removeAll removes a tree: each entry by its name relative to its
    // folder's handle), a read-only one too, and lets go of it. A missing
    // entry is no failure. Errors as removeAll's.
    Status remove();

private:
    friend Expected<HeldDirectory> makeHeldDirectory(std::string_view path);
    HeldDirectory(std::string path, UniqueHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}
    std::string path_;
    UniqueHandle handle_;
};

// Makes a new directory, private to the user the process runs as
// (base/security.h privateFolderSecurity), and holds it: the folder its path
// names is opened (spelled as within the new one's path, links on its way
// followed), and the new one made by its name relative to that folder's
// handle, held from the moment it exists. An existing entry of that name is
// a failure ("mkdir <path>: " and the system's text for
// ERROR_ALREADY_EXISTS), and so is one that another process was removing:
// each means another name must be drawn. Any other failure keeps the
// system's code (a missing folder, say), and means that no other name would
// do better.
Expected<HeldDirectory> makeHeldDirectory(std::string_view path);

// Removes a directory with everything in it (as removeAll does), unless a process
// holds it (HeldDirectory): then nothing is touched and the failure reads
// "remove <path>: " and the system's text for a sharing violation. While
// this runs, no process can take hold of the directory, rename it or remove
// it. One that another account owns is passed over (ERROR_INVALID_OWNER); a
// link at the path goes as a link, or is passed over where the system
// follows it. `stop`, when given, is asked before each entry: once it
// answers true, nothing more is removed, and the failure reads "remove
// <path>: " and the system's text for ERROR_CANCELLED. Each entry goes whole
// or stays; what is left stays as a leftover for a later removal.
Status removeAllUnlessHeld(std::string_view path, const std::function<bool()>& stop = {});

}  // namespace korva
