// Shared helpers of the Windows test programs.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korva::testing {

// A fresh folder in the temporary directory, removed with everything in it
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() joined with a relative path.
    std::string operator/(std::string_view rel) const;

private:
    std::string path_;
};

// A folder for tests that write and flush files hundreds of times: on a RAM
// disk where the machine offers one through Wine's Z: drive, else a TempDir.
// Removed with everything in it when the object goes.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::optional<TempDir> temp_;
    std::string path_;
};

// The error's whole text, or "success": one readable value to compare.
std::string outcome(const Status& status);

// Whole-file helpers that fail the current test on error.
std::string readText(std::string_view path);
void writeText(std::string_view path, std::string_view content);

// The system's own message text for a code, trailing line breaks removed:
// expected texts are built from it, never from a copy of any wording.
std::string systemText(DWORD code);

// Every entry under `dir`, depth first: `visit` gets its path relative to
// `dir` ("\" between elements) and whether it is a folder. A folder that
// cannot be read adds nothing.
void forEachEntry(const std::string& dir, const std::function<void(const std::string& rel, bool isDirectory)>& visit);

// The folder that holds the running test program.
std::string testProgramDirectory();

// Calls `create` (a CreateProcessW) and, where the start is refused with
// ERROR_INTERNAL_ERROR, tries it again a few times, as the installer does:
// Wine refuses a start so when the new process ended before its own start-up,
// which happens now and then while many processes start at once. False with
// the last error set where it stays refused.
bool createProcessTriedAgain(const std::function<bool()>& create);

}  // namespace korva::testing
