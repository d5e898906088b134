// The file layer's operations on paths (UTF-8). With base/file.h they are
// the only way the program touches the file system. Failures are the
// platform's file errors: "<op> <path>: <system text>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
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

// A name upper-cased as the file system compares names (see comparedName):
// each UTF-16 unit on its own, through the system's table. Two names of
// files, or of running program images, are the same name exactly when these
// are equal. Fails when the system's table cannot be used.
Expected<std::wstring> upperCasedName(std::wstring_view name);

// The paths met so far, by their compared name: every spelling of one file
// is one entry, with a value of its own.
template <class Value>
class PathsMet {
public:
    // The entry of the path's file, and whether this is its first meeting
    // (the value is then new, Value{}); fails when the path's compared name
    // cannot be formed.
    Expected<std::pair<Value&, bool>> meet(std::string_view path) {
        Expected<std::wstring> name = comparedName(path);
        if (!name) {
            return fail(name.error());
        }
        auto [entry, first] = met_.try_emplace(std::move(*name));
        return std::pair<Value&, bool>(entry->second, first);
    }

    // The value of the path's file when it has been met, else nothing (also
    // when the path's compared name cannot be formed).
    const Value* find(std::string_view path) const {
        Expected<std::wstring> name = comparedName(path);
        if (!name) {
            return nullptr;
        }
        auto entry = met_.find(*name);
        return entry == met_.end() ? nullptr : &entry->second;
    }

private:
    std::unordered_map<std::wstring, Value> met_;
};

// What stands at a path. A link counts as what it points at; a dangling link
// is `missing`.
enum class PathKind { missing, file, directory };

// Examines the path. Nothing there, or a directory on its way missing, is
// `missing`; any other failure (access refused, a device error) is returned
// as "examine <path>: ...", for the system could not tell.
Expected<PathKind> examinePath(std::string_view path);

// The attributes of what stands at the path (a link itself, not what it
// points at). Errors read "examine <path>: ..." and keep the system's code.
Expected<uint32_t> pathAttributes(std::string_view path);

// True when the path names an existing file that is not a directory; a link
// counts as what it points at (a dangling link is no file). A path that
// cannot be examined counts as no file.
bool fileExists(std::string_view path);

// Whether the path names an existing directory.
bool isDirectory(std::string_view path);

// Whether both paths name the very same file or directory: the same volume
// and the same file index, whatever the spelling of the paths. False when
// either cannot be examined.
bool sameFile(std::string_view a, std::string_view b);

// The size of the file in bytes. Errors read "examine <path>: ...".
Expected<uint64_t> fileSize(std::string_view path);

// What tells one file at a path from another that a later run put there: its
// size and its last-write time (FILETIME units, 100 ns since 1601-01-01 UTC).
struct FileIdentity {
    uint64_t size = 0;
    uint64_t lastWrite = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at the path. Errors read "examine <path>: ...".
Expected<FileIdentity> fileIdentity(std::string_view path);

// Opens the existing file at the path as a move over it will need it, for
// writing and deletion while sharing all access, tried again while another
// program holds it (base/retry.h), and closes it at once; nothing is written.
// A running program image, or a program that holds the file without sharing,
// refuses it. A read-only file is not opened: what a move does with it is
// the move's to answer. Errors read "open <path>: ...".
Status probeReplaceable(std::string_view path);

// The size of the file at the path, when a file stands there and its size
// can be read; nothing otherwise.
std::optional<uint64_t> existingFileSize(std::string_view path);

// Makes the one directory; its parent must exist. An existing directory or
// file is a failure (ERROR_ALREADY_EXISTS). Errors read "mkdir <path>: ...".
Status makeDirectory(std::string_view path);

// A folder that mkdirAll made: its path, and what tells it from a folder put
// at that path later (its volume's serial number and its file index).
struct MadeFolder {
    std::string path;
    uint32_t volume = 0;
    uint64_t index = 0;
};

// Makes the directory and every missing ancestor; existing directories are
// no failure, a file in the way is (ERROR_ALREADY_EXISTS). Errors read
// "mkdir <path>: ...". `made`, when given, gets each folder this call made,
// outermost first (one that another program made meanwhile is not among
// them), also when a later one fails.
Status mkdirAll(std::string_view path, std::vector<MadeFolder>* made = nullptr);

// Removes a file (a read-only one too) or an empty directory, tried again
// while another program holds it (base/retry.h). Errors read
// "remove <path>: ...".
Status removePath(std::string_view path);

// Renames `from` to `to`, replacing a file there; never copies across
// volumes. `writtenThrough` returns only once the rename is on disk. Not
// tried again. Errors read "rename <from> <to>: ...".
enum class MoveMode { plain, writtenThrough };
Status moveFile(std::string_view from, std::string_view to, MoveMode mode);

// Gives the file at `existing` the second name `link`. Errors read
// "link <link>: ...".
Status makeHardLink(std::string_view link, std::string_view existing);

// The volume of a directory as the space check sees it.
struct VolumeSpace {
    std::wstring root;       // as GetVolumePathNameW gives it, with its trailing "\"
    uint64_t cluster = 4096;  // the allocation unit, 4096 where the system does not tell
    uint64_t available = 0;  // the bytes free to this user
};
// Nothing when the system cannot tell the volume or its free space.
std::optional<VolumeSpace> volumeSpace(std::string_view directory);

// Reads a whole file. Errors read "open <path>: ..." or "read <path>: ...".
Expected<std::vector<uint8_t>> readFile(std::string_view path);

// Writes a whole file, creating or truncating it, flushed before it is
// closed; a file that cannot be finished is removed again.
Status writeFile(std::string_view path, std::string_view data);

}  // namespace korva
