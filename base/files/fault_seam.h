// The test side of the file layer's seam.
//
// The fault test builds base/, payload/ and placement/ a second time with
// KORVA_FAULT_SEAM (the installer never is). In that build every file-system
// call of base/fileio.h first tells the observer in place what it is about to
// do, which may fail it without making it, and afterwards what came of it. An
// observer can thus fail any one call, or record every call with its paths,
// handle, file position and bytes, for a replay of what a sudden stop would
// leave on disk. The kinds and descriptions of calls below exist in every
// build; the observer only in that one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

namespace korva::seam {

// The kinds of call.
enum class Call {
    examine,          // the attributes of a path
    open,             // open or create a file
    openIn,           // open or create an entry by its name in an open folder
    read,
    write,
    flush,
    close,
    move,
    remove,           // remove a file
    removeDirectory,
    makeDirectory,
    hardLink,
    setAttributes,
    fileInfo,         // examine an open file: its identity, attributes or size
    list,             // the first or the next entry of a folder
    volume,           // the volume of a path, its free space and cluster size
};

// What a call is about to do. The pointers are valid during the observer's
// method only.
struct CallInfo {
    Call call{};
    // The path the call names; null for a call on an open file. A move's
    // source, a hard link's new name, a folder listing's search pattern; for
    // an open in a folder, the entry's path as the caller names it (the
    // call itself names the entry only relative to `file`).
    const wchar_t* path = nullptr;
    // A move's target; the existing file a hard link names again.
    const wchar_t* otherPath = nullptr;
    // The open file (or folder listing) of the call, else null; for an open
    // in a folder, that folder.
    HANDLE file = nullptr;
    // read, write: the position in the file the call starts at.
    uint64_t offset = 0;
    // write: the bytes written; read, and a listing through a folder's
    // handle: the buffer (its size).
    std::span<const uint8_t> bytes{};
    // open: access, sharing and creation disposition as CreateFileW takes
    // them; openIn: as NtCreateFile takes them (FILE_OPEN, FILE_CREATE).
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    // open: the attributes and FILE_FLAG_ flags; openIn: NtCreateFile's
    // options (FILE_OPEN_REPARSE_POINT, FILE_DIRECTORY_FILE, ...); move: the MOVEFILE_ flags
    // (MOVEFILE_WRITE_THROUGH: written through); setAttributes: the new
    // attributes; list through a folder's handle: the listing's class
    // (FILE_INFO_BY_HANDLE_CLASS).
    DWORD flags = 0;
    // The phase the test marked last (setPhase), 0 before any.
    unsigned phase = 0;
};

// What came of a call.
struct CallResult {
    bool succeeded = false;
    // The system error code when it failed (the observer's own code for a
    // call it failed).
    DWORD error = 0;
    // open, openIn, list (the first entry): the handle made.
    HANDLE file = nullptr;
    // read, write: the bytes moved.
    DWORD bytes = 0;
};

#ifdef KORVA_FAULT_SEAM
// The test's side. Every method runs on the thread that makes the call.
class Observer {
public:
    virtual ~Observer() = default;
    // The Windows error code the call is to fail with, without being made;
    // 0 to make it.
    virtual DWORD before(const CallInfo& call) = 0;
    // What came of the call, the failures the observer made included. A
    // close that the observer fails still closes the handle.
    virtual void after(const CallInfo& call, const CallResult& result) {
        (void)call;
        (void)result;
    }
    // An operation whose call failed as a brief hold of another program makes
    // it fail is about to be tried again after a pause of `milliseconds`
    // (base/retry.h). While an observer is in place the pause is not slept.
    virtual void pausing(DWORD milliseconds) { (void)milliseconds; }
    // The operation that was tried again has its final result, after
    // `attempts` attempts in all.
    virtual void retried(unsigned attempts) { (void)attempts; }
};

// Puts an observer in place (nullptr: none). Not thread-safe: a test sets it
// while nothing else runs file operations.
void setObserver(Observer* observer);
Observer* observer();

// A marker a test sets at moments it chooses (the start of a rollback, say):
// every call after it carries it in CallInfo::phase. Reset to 0 by
// setObserver.
void setPhase(unsigned phase);
unsigned phase();
#endif

}  // namespace korva::seam
