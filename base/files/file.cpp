#include "base/files/file.h"

#include <algorithm>

#include "base/files/fileio.h"
#include "base/files/fs.h"
#include "base/files/retry.h"
#include "base/text.h"

namespace korva {

namespace {

// The most one call reads or writes: the system counts in DWORD.
constexpr size_t kMaxCall = size_t{1} << 30;

bool createsContent(DWORD disposition) {
    return disposition == CREATE_ALWAYS || disposition == CREATE_NEW || disposition == TRUNCATE_EXISTING;
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)),
      path_(std::move(other.path_)),
      created_(other.created_),
      keep_(other.keep_),
      failure_(std::move(other.failure_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        path_ = std::move(other.path_);
        created_ = other.created_;
        keep_ = other.keep_;
        failure_ = std::move(other.failure_);
    }
    return *this;
}

File::~File() { close(); }

Expected<File> File::open(std::string_view path, const FileMode& mode) {
    std::wstring w = winPath(path);
    return retryWhileHeld([&]() -> Expected<File> {
        HANDLE handle = fsio::createFile(w.c_str(), mode.access, mode.share, mode.disposition, mode.flags);
        if (handle == INVALID_HANDLE_VALUE) {
            return fail(fileError("open", path, GetLastError()));
        }
        return File(handle, std::string(path), createsContent(mode.disposition));
    });
}

Expected<size_t> File::read(std::span<uint8_t> buffer) {
    DWORD got = 0;
    if (!fsio::read(handle_, buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kMaxCall)), got)) {
        return fail(fileError("read", path_, GetLastError()));
    }
    return got;
}

Status File::writeAll(std::span<const uint8_t> data) {
    Status result;
    while (!data.empty()) {
        DWORD wrote = 0;
        if (!fsio::write(handle_, data.data(), static_cast<DWORD>(std::min(data.size(), kMaxCall)), wrote)) {
            result = fileError("write", path_, GetLastError());
            break;
        }
        if (wrote == 0) {  // no progress: never loop forever
            result = fileError("write", path_, ERROR_WRITE_FAULT);
            break;
        }
        data = data.subspan(wrote);
    }
    if (result && !failure_) {
        failure_ = result;
    }
    return result;
}

Expected<uint64_t> File::size() {
    uint64_t size = 0;
    if (!fsio::fileSize(handle_, size)) {
        return fail(fileError("examine", path_, GetLastError()));
    }
    return size;
}

Status File::flushAndClose(Status work) {
    Status flushed;
    if (!fsio::flush(handle_)) {
        flushed = fileError("sync", path_, GetLastError());
    }
    Status closed;
    if (!fsio::close(std::exchange(handle_, INVALID_HANDLE_VALUE))) {
        closed = fileError("close", path_, GetLastError());
    }
    Status result = work      ? std::move(work)
                    : failure_ ? std::move(failure_)
                    : flushed  ? std::move(flushed)
                               : std::move(closed);
    if (result && created_ && !keep_) {
        ignoreFailure(removePath(path_));  // the failure reported is the one above
    }
    return result;
}

void File::close() {
    if (HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        fsio::close(handle);
    }
}

Status copyStream(File& from, File& to, std::span<uint8_t> buffer) {
    return readChunks(from, buffer, [&](std::span<const uint8_t> piece) { return to.writeAll(piece); });
}

Status forEachInFolder(std::string_view folder,
                       const std::function<void(const std::string& name, bool isFolder)>& visit) {
    std::string pattern(folder);
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') {
        pattern += '\\';
    }
    pattern += '*';
    WIN32_FIND_DATAW data;
    UniqueResource<FindTraits> find(fsio::findFirst(winPath(pattern).c_str(), data));
    if (!find) {
        return fileError("list", folder, GetLastError());
    }
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        visit(toUtf8(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (fsio::findNext(find.get(), data));
    if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
        return fileError("list", folder, code);
    }
    return {};
}

}  // namespace korva
