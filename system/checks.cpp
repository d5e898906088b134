#include "system/checks.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "base/handle.h"
#include "base/winapi.h"
#include "system/process.h"

namespace korva {

namespace {

constexpr std::string_view applicationFilter = "IMAGENAME eq KorvaLendo.exe";
constexpr std::string_view applicationImage = "korvalendo.exe";
constexpr const char* probedFunctions[] = {"sqlite3_serialize", "sqlite3_deserialize", "sqlite3_malloc64"};

}  // namespace

Expected<bool> appRunning() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        return fail(lastError());
    }
    UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);

    StartOptions options;
    options.stdoutHandle = writer.get();
    auto child = startProcess("tasklist.exe", {"/FI", std::string(applicationFilter), "/NH"}, options);
    // Only the child holds the write end now, so the read ends with its exit.
    writer.reset();
    if (!child) {
        return fail(child.error());
    }

    // Drain the output while the child runs: a long answer would otherwise
    // fill the pipe and stop the child for ever.
    std::string output;
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(reader.get(), buffer, sizeof(buffer), &n, nullptr)) {
            DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) {
                break;
            }
            return fail(winError(code));
        }
        output.append(buffer, n);
    }

    if (WaitForSingleObject(child->process.get(), INFINITE) != WAIT_OBJECT_0) {
        return fail(lastError());
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(child->process.get(), &code)) {
        return fail(lastError());
    }
    if (code != 0) {
        return fail(Error(exitStatusText(code)));
    }

    for (char& c : output) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return output.find(applicationImage) != std::string::npos;
}

Status memorySQLiteAvailable() {
    UniqueModule library(loadSystemLibrary(L"winsqlite3.dll"));
    if (!library) {
        DWORD code = GetLastError();
        Error cause("Failed to load winsqlite3.dll: " + systemMessage(code), code);
        return errorf("Windows SQLite kon niet worden geladen: %w", cause);
    }
    for (const char* name : probedFunctions) {
        if (GetProcAddress(library.get(), name) == nullptr) {
            return errorf("de Windows SQLite-runtime ondersteunt %s niet", name);
        }
    }
    return {};
}

}  // namespace korva
