// The file layer: an open file and what is done with it, over UTF-8 paths.
// Everything above base/ reads and writes files through this and base/fs.h;
// only base/ touches the file system. Failures are the platform's file
// errors: "<op> <path>: <system text>".
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korva {

// How a file is opened: CreateFileW's access, sharing, creation disposition
// and attributes with flags.
struct FileMode {
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
};

// An existing file, to be read while others read or remove it.
inline constexpr FileMode readShared{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING};
// An existing file read once from start to end, while others may do anything
// with it.
inline constexpr FileMode readOnce{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN};
// A file created, or cut to length zero, to be written and read back; others
// may read it meanwhile.
inline constexpr FileMode createShared{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS};
// A file created, or cut to length zero, to be written alone.
inline constexpr FileMode createAlone{GENERIC_WRITE, 0, CREATE_ALWAYS};

// An open file. Move-only; closed on every way out. A file this object
// created (or cut to length zero) and could not finish is removed again by
// flushAndClose, unless the caller keeps it.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens the file, tried again while another program holds it
    // (base/retry.h). Errors read "open <path>: ...".
    static Expected<File> open(std::string_view path, const FileMode& mode);

    const std::string& path() const { return path_; }

    // Reads the next bytes into `buffer`: how many, 0 at the end of the file.
    // Errors read "read <path>: ...".
    Expected<size_t> read(std::span<uint8_t> buffer);

    // Writes every byte at the file position. Errors read "write <path>: ...";
    // a write that makes no progress fails with ERROR_WRITE_FAULT rather than
    // loop. The first failure is kept for flushAndClose.
    Status writeAll(std::span<const uint8_t> data);

    // The file's size. Errors read "examine <path>: ...".
    Expected<uint64_t> size();

    // Flushes the file to disk and closes it, whatever came before. The
    // result is the first failure among `work` (what the caller did with the
    // file, a failed read of its source, say), the writes, the flush ("sync
    // <path>: ...") and the close ("close <path>: ..."). On failure a file
    // this object created is removed, as far as it can be, unless
    // keepUnfinished was called: a partial file is of use to no one, and
    // holds the space that whatever comes next may need.
    Status flushAndClose(Status work = {});

    // A file created here stays even when flushAndClose fails.
    void keepUnfinished() { keep_ = true; }

    // Closes without flushing; a failure to close is of no consequence to a
    // file that was only read.
    void close();

private:
    File(HANDLE handle, std::string path, bool created)
        : handle_(handle), path_(std::move(path)), created_(created) {}

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::string path_;
    bool created_ = false;
    bool keep_ = false;
    Status failure_;
};

// Reads the file from its position to its end through `buffer`, handing each
// piece to `take` (a Status(std::span<const uint8_t>) callable). The first
// failure, of a read or of `take`, ends it and is returned.
template <class Take>
Status readChunks(File& file, std::span<uint8_t> buffer, Take&& take) {
    for (;;) {
        Expected<size_t> got = file.read(buffer);
        if (!got) {
            return got.error();
        }
        if (*got == 0) {
            return {};
        }
        if (Status err = take(std::span<const uint8_t>(buffer.data(), *got))) {
            return err;
        }
    }
}

// Streams every byte of `from`, from its position on, into `to` through
// `buffer`; the first "read" or "write" error.
Status copyStream(File& from, File& to, std::span<uint8_t> buffer);

// The entries of a folder, one level: `visit` gets each name ("." and ".."
// left out) and whether it is a folder. Errors read "list <folder>: ...";
// entries visited before a failure stay visited.
Status forEachInFolder(std::string_view folder,
                       const std::function<void(const std::string& name, bool isFolder)>& visit);

}  // namespace korva
