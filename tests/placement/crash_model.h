// The disk as a power loss may leave it. A record of the calls that changed
// a folder, in the order they were made, and the states that a crash after
// any prefix of that record may leave behind, under the crash model written
// down in crash_test.cpp.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korva::crash {

// A call that changes what stands on the disk. Paths are relative to the
// recorded folder ("\" between elements).
struct DiskOp {
    enum class Kind {
        open,  // a file opened for writing: created, emptied or opened as it is
        write,
        flush,
        close,
        move,
        remove,  // a file
        makeDirectory,
        removeDirectory,
        hardLink,
        setAttributes,
    };
    Kind kind{};
    std::string path{};   // move: the old name; hardLink: the new name
    std::string other{};  // move: the new name; hardLink: the file that gets it
    unsigned file = 0;   // open, write, flush, close: the open file, numbered in the order opened
    DWORD disposition = 0;      // open: CREATE_ALWAYS, CREATE_NEW, OPEN_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING
    bool writeThrough = false;  // move
    DWORD attributes = 0;       // setAttributes
    uint64_t offset = 0;        // write
    std::string bytes{};        // write
};

std::string describe(const DiskOp& op);

// What stands in a folder: its folders and its files, by relative path.
struct DiskFile {
    std::string name;  // as spelt when it was made
    std::string content;
    bool readOnly = false;
    bool operator==(const DiskFile&) const = default;
};
struct DiskState {
    // Keyed by the folded name: the file system compares names without case.
    std::map<std::string, std::string> folders;  // folded name -> name
    std::map<std::string, DiskFile> files;       // folded name -> file
};

// The name as the file system compares it (the names here are ASCII).
std::string folded(const std::string& rel);

// One state a crash may leave, and how it came about, for a failure's text.
struct CrashState {
    std::string how;
    DiskState disk;
};

// The states a crash may leave after each prefix of `ops`, made on a folder
// that held `before` (durably).
class CrashModel {
public:
    CrashModel(DiskState before, std::vector<DiskOp> ops);

    // The points a crash may come at: before the first call, and after each.
    size_t points() const { return ops_.size() + 1; }
    // The state after the first `made` calls with nothing lost.
    DiskState whole(size_t made) const { return state(made, made, {}); }
    // Every state the model allows for a crash after the first `made` calls.
    std::vector<CrashState> statesAt(size_t made) const;
    // The files that have unflushed data after the first `made` calls.
    size_t unflushedFiles(size_t made) const;

    const std::vector<DiskOp>& ops() const { return ops_; }

private:
    // What a call did, as the program saw it: which file (by identity, not by
    // name) it concerned, and whether it changed a name or is a barrier for
    // the names before it.
    struct Step {
        unsigned file = 0;     // the file's identity; 0 for folders
        bool names = false;    // a name or folder operation
        bool barrier = false;  // every name operation up to and including it is durable once it returns
        bool flushes = false;  // the file's data written so far is durable
        bool writes = false;
    };
    DiskState state(size_t made, size_t namesKept, const std::map<unsigned, uint64_t>& bytesKept) const;
    // The unflushed writes of each file after the first `made` calls.
    std::map<unsigned, std::vector<size_t>> unflushed(size_t made) const;

    DiskState before_;
    std::map<std::string, unsigned> beforeFiles_;  // folded name -> file identity
    std::vector<DiskOp> ops_;
    std::vector<Step> steps_;
};

// Moves each flush of a file created under a name ending in `suffix` to just
// after the move that takes that name away: the copy is moved into place
// before it is flushed. The protocol a careless installer would follow.
std::vector<DiskOp> flushedAfterTheMove(std::vector<DiskOp> ops, const std::string& suffix);

// Moves each flush of a backup copy, a file created under `folder` (one
// level of its own below it, the backup's time stamp, then the path of the
// file it keeps), to just after the move that replaces the file it keeps: the
// original is replaced while its backup's flush is still in flight. The
// protocol of a transaction that moved a file once its incoming copy was
// flushed, without waiting for its backup.
std::vector<DiskOp> backedUpAfterTheMove(std::vector<DiskOp> ops, const std::string& folder);

}  // namespace korva::crash
