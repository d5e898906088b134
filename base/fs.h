// Plain file-system facilities over UTF-8 paths. Failures are the platform's
// file errors: "<op> <path>: <system text>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"
#include "base/handle.h"

namespace korva {

// The UTF-16 form handed to Windows: a drive or UNC path of 248 characters
// or more is resolved to its full form ("/", "." and ".." as the system reads
// them) and gets the extended-length prefix, so that paths beyond the
// classic length limit work. Shorter paths pass as they are.
std::wstring winPath(std::string_view path);

// The name by which the file system knows a path: two paths name one file
// exactly when their names are equal. The install transaction, its rollback,
// the space check and the run lock key the paths they meet by it. It is the
// full path as Win32 forms it before it reaches the file system
// (GetFullPathNameW drops the trailing dots and spaces of the last element and
// a trailing dot of the others, so "KorvaLendo.exe." names KorvaLendo.exe),
// upper-cased one UTF-16 unit at a time through the system's table: that is
// how the file system compares names, each unit on its own, nothing outside
// the Basic Multilingual Plane changed, no language's rules. (LCMapStringEx
// can map surrogate pairs and would join names that the file system keeps
// apart.) Fails when the system's table cannot be used.
Expected<std::wstring> comparedName(std::string_view path);

// What stands at a path. A link counts as what it points at; a dangling link
// is `missing`.
enum class PathKind { missing, file, directory };

// Examines the path. Nothing there, or a directory on its way missing, is
// `missing`; any other failure (access refused, a device error) is returned
// as "open <path>: ...", for the system could not tell.
Expected<PathKind> examinePath(std::string_view path);

// True when the path names an existing file that is not a directory; a link
// counts as what it points at (a dangling link is no file). A path that
// cannot be examined counts as no file.
bool fileExists(std::string_view path);

// Whether the path names an existing directory.
bool isDirectory(std::string_view path);

// The size of the file in bytes. Errors read "open <path>: ...".
Expected<uint64_t> fileSize(std::string_view path);

// Makes the directory and every missing ancestor; existing directories are
// no failure. Errors read "mkdir <path>: ...".
Status mkdirAll(std::string_view path);

// Removes a file (a read-only one too) or an empty directory, tried again
// while another program holds it (base/retry.h). Errors read
// "remove <path>: ...".
Status removePath(std::string_view path);

// Removes a file or a directory with everything in it. A missing path is
// success.
Status removeAll(std::string_view path);

// The names directly in a directory ("." and ".." left out), in the order the
// system gives them. Errors read "open <path>: ...".
Expected<std::vector<std::string>> directoryNames(std::string_view directory);

// A directory this process holds: while the object lives, no other process
// can remove or rename it, for it stays open without delete sharing. Its
// files can be made, changed and removed as in any directory. The process's
// end lets go of it, however the process ends.
class HeldDirectory {
public:
    const std::string& path() const { return path_; }
    // Lets go of the directory, so that it can be removed.
    void release() { handle_.reset(); }

private:
    friend Expected<HeldDirectory> makeHeldDirectory(std::string_view path);
    HeldDirectory(std::string path, UniqueHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}
    std::string path_;
    UniqueHandle handle_;
};

// Makes a new directory and holds it. An existing directory is a failure
// ("mkdir <path>: " and the system's text for ERROR_ALREADY_EXISTS), and so
// is one that another process took away before it was held.
Expected<HeldDirectory> makeHeldDirectory(std::string_view path);

// Removes a directory with everything in it (as removeAll does), unless a process
// holds it (HeldDirectory): then nothing is touched and the failure reads
// "remove <path>: " and the system's text for a sharing violation. While
// this runs, no process can take hold of the directory.
Status removeAllUnlessHeld(std::string_view path);

// Opens a file as CreateFileW does, tried again while another program holds
// it (base/retry.h). Errors read "open <path>: ...".
Expected<UniqueFile> openFile(std::string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// Reads a whole file. Errors read "open <path>: ..." or "read <path>: ...".
Expected<std::vector<uint8_t>> readFile(std::string_view path);

// Writes a whole file, creating or truncating it, flushed before it is
// closed.
Status writeFile(std::string_view path, std::string_view data);

}  // namespace korva
