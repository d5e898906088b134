#include "tests/support/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/handle.h"
#include "base/text.h"

namespace korva::testing {

namespace {
std::atomic<unsigned> counter{0};
}

TempDir::TempDir() {
    Expected<std::string> temp = tempDirectory();
    if (!temp) {
        // Without it every path of the test would be relative: stop here.
        ADD_FAILURE() << "no temporary directory: " << temp.error().message();
        std::abort();
    }
    for (;;) {
        path_ = *temp + "\\korva-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++);
        if (CreateDirectoryW(toWide(path_).c_str(), nullptr)) {
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot make " << path_;
            return;
        }
    }
}

TempDir::~TempDir() { (void)removeAll(path_); }

WorkDir::WorkDir() {
    std::string shm = "Z:\\dev\\shm";
    if (isDirectory(shm)) {
        // A folder of its own, never one that stands already: Wine numbers
        // processes per prefix, and test runs in other prefixes share the
        // RAM disk.
        for (;;) {
            path_ = shm + "\\korva-work-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
            if (CreateDirectoryW(toWide(path_).c_str(), nullptr)) {
                break;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                ADD_FAILURE() << "cannot make " << path_;
                break;
            }
        }
    } else {
        temp_.emplace();
        path_ = temp_->path();
    }
}

WorkDir::~WorkDir() {
    if (!temp_) (void)removeAll(path_);
}

std::string TempDir::operator/(std::string_view rel) const { return path_ + "\\" + std::string(rel); }

namespace {

void walkEntries(const std::string& dir, const std::string& prefix,
                 const std::function<void(const std::string&, bool)>& visit) {
    WIN32_FIND_DATAW data;
    UniqueFind find(FindFirstFileW(winPath(dir + "\\*").c_str(), &data));
    if (!find) return;
    do {
        std::string name = toUtf8(data.cFileName);
        if (name == "." || name == "..") continue;
        std::string rel = prefix.empty() ? name : prefix + "\\" + name;
        bool isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        visit(rel, isDirectory);
        if (isDirectory) walkEntries(dir + "\\" + name, rel, visit);
    } while (FindNextFileW(find.get(), &data));
}

}  // namespace

void forEachEntry(const std::string& dir, const std::function<void(const std::string& rel, bool isDirectory)>& visit) {
    walkEntries(dir, "", visit);
}

std::string outcome(const Status& status) { return status ? status->message() : "success"; }

std::string readText(std::string_view path) {
    auto data = readFile(path);
    if (!data) {
        ADD_FAILURE() << data.error().message();
        return {};
    }
    return std::string(data->begin(), data->end());
}

void writeText(std::string_view path, std::string_view content) {
    std::string p(path);
    auto cut = p.find_last_of('\\');
    if (cut != std::string::npos) {
        (void)mkdirAll(p.substr(0, cut));
    }
    if (auto err = writeFile(path, content)) {
        ADD_FAILURE() << err->message();
    }
}

std::string systemText(DWORD code) {
    wchar_t buffer[1024];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 1024, nullptr);
    if (n == 0) {
        n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                           buffer, 1024, nullptr);
    }
    std::wstring text(buffer, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return toUtf8(text);
}

std::string testProgramDirectory() {
    auto self = executablePath();
    if (!self) {
        return ".";
    }
    return self->substr(0, self->find_last_of('\\'));
}

bool createProcessTriedAgain(const std::function<bool()>& create) {
    DWORD pause = 10;
    for (int attempt = 1;; ++attempt) {
        if (create()) return true;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4) return false;
        Sleep(pause);
        pause *= 2;
    }
}

}  // namespace korva::testing
