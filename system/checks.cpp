#include "system/checks.h"

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>
#include <secext.h>

#include <string>
#include <string_view>

#include "base/files/fs.h"
#include "base/handle.h"
#include "base/text.h"
#include "base/winapi.h"
#include "system/process.h"

namespace korva {

namespace {

constexpr const char* probedFunctions[] = {"sqlite3_serialize", "sqlite3_deserialize", "sqlite3_malloc64"};

// The first field of one CSV line: a quoted field with its doubled quotes
// made single, or the text up to the first comma.
std::string firstField(std::string_view line) {
    std::string field;
    if (line.starts_with('"')) {
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                    continue;
                }
                break;
            }
            field += line[i];
        }
        return field;
    }
    return std::string(line.substr(0, line.find(',')));
}

// An image name as tasklist.exe writes it: in the console's code page, which
// for the names of the release is ASCII under every code page there is.
Expected<std::wstring> imageName(std::string_view field) {
    if (field.empty()) {
        return std::wstring();
    }
    int n = MultiByteToWideChar(CP_OEMCP, 0, field.data(), static_cast<int>(field.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_OEMCP, 0, field.data(), static_cast<int>(field.size()), wide.data(), n);
    }
    return upperCasedName(wide);
}

}  // namespace

std::optional<std::string> currentUserName() {
    ULONG size = 0;
    // Asked without a buffer, the call fails and tells the size it needs.
    ignoreFailure(WINAPI_PROC("secur32.dll", GetUserNameExW)(NameSamCompatible, nullptr, &size));
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring name(size, L'\0');
    if (!WINAPI_PROC("secur32.dll", GetUserNameExW)(NameSamCompatible, name.data(), &size).value_or(FALSE) ||
        size == 0) {
        return std::nullopt;
    }
    name.resize(size);  // without its closing zero
    return toUtf8(name);
}

std::vector<std::string> taskListArguments(const std::optional<std::string>& user) {
    std::vector<std::string> args;
    if (user) {
        args = {"/FI", "USERNAME eq " + *user};
    }
    args.insert(args.end(), {"/NH", "/FO", "CSV"});
    return args;
}

Expected<std::optional<std::string>> runningReleaseProgram(std::string_view answer) {
    std::vector<std::wstring> listed;
    size_t start = 0;
    while (start < answer.size()) {
        size_t end = answer.find('\n', start);
        if (end == std::string_view::npos) end = answer.size();
        std::string_view line = answer.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        Expected<std::wstring> image = imageName(firstField(line));
        if (!image) {
            return fail(image.error());
        }
        listed.push_back(std::move(*image));
        start = end + 1;
    }
    for (std::string_view program : releasePrograms) {
        Expected<std::wstring> name = upperCasedName(toWide(program));
        if (!name) {
            return fail(name.error());
        }
        for (const std::wstring& image : listed) {
            if (image == *name) {
                return std::string(program);
            }
        }
    }
    return std::nullopt;
}

std::string closeFirstText(std::string_view text, std::string_view program) {
    std::string result(text);
    if (program.empty() || program == releasePrograms[0]) {
        return result;
    }
    result += result.ends_with('.') ? " " : ". ";
    result += program;
    result += " is nog actief.";
    return result;
}

Expected<std::optional<std::string>> appRunning() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        return fail(lastError());
    }
    UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);

    StartOptions options;
    options.stdoutHandle = writer.get();
    // Only this user's processes: another account's KorvaLendo, in a session
    // of its own, runs from that account's folder and holds none of these
    // files. Without the name, every user's count, as the safer side.
    auto child = startProcess("tasklist.exe", taskListArguments(currentUserName()), options);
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

    return runningReleaseProgram(output);
}

Status memorySQLiteAvailable() {
    UniqueModule library(loadSystemLibrary(L"winsqlite3.dll"));
    if (!library) {
        DWORD code = GetLastError();
        Error cause("Failed to load winsqlite3.dll: " + systemMessage(code), code);
        return errorf("Windows SQLite kon niet worden geladen: %w", cause).withKind(ErrorKind::systemTooOld);
    }
    for (const char* name : probedFunctions) {
        if (GetProcAddress(library.get(), name) == nullptr) {
            return errorf("de Windows SQLite-runtime ondersteunt %s niet", name).withKind(ErrorKind::systemTooOld);
        }
    }
    return {};
}

}  // namespace korva
