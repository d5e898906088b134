#include "system/process.h"

#include <windows.h>

#include <cctype>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/paths.h"
#include "base/text.h"

namespace korva {

namespace {

constexpr std::string_view notFoundText = "executable file not found in %PATH%";
constexpr std::string_view dotText = "cannot run executable found relative to current directory";

Error execError(std::string_view program, std::string_view text) {
    std::string message = "exec: \"";
    message += program;
    message += "\": ";
    message += text;
    return Error(std::move(message));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The extensions of PATHEXT, lower case, each with its leading dot.
std::vector<std::string> pathExtensions() {
    std::string list = getEnv("PATHEXT");
    if (list.empty()) {
        return {".com", ".exe", ".bat", ".cmd"};
    }
    std::vector<std::string> exts;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string e = lower(std::string_view(list).substr(start, end - start));
        if (!e.empty()) {
            if (e.front() != '.') e.insert(e.begin(), '.');
            exts.push_back(std::move(e));
        }
        start = end + 1;
    }
    return exts;
}

// The directories of PATH in order; ";" inside double quotes does not
// separate, and the quotes themselves are dropped.
std::vector<std::string> pathDirectories() {
    std::string list = getEnv("PATH");
    std::vector<std::string> dirs;
    std::string current;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            dirs.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    dirs.push_back(std::move(current));
    return dirs;
}

bool isBareName(std::string_view name) { return name.find_first_of(":\\/") == std::string_view::npos; }

// The extension of the last element ("" when it has none).
std::string_view extensionOf(std::string_view path) {
    size_t dot = path.find_last_of('.');
    size_t sep = path.find_last_of(":\\/");
    if (dot == std::string_view::npos || (sep != std::string_view::npos && sep > dot)) {
        return {};
    }
    return path.substr(dot);
}

// The name itself when it has an extension, then the name with each of the
// extensions; the first file found.
std::optional<std::string> findExecutable(const std::string& path, const std::vector<std::string>& exts) {
    if (!extensionOf(path).empty() && fileExists(path)) {
        return path;
    }
    for (const auto& e : exts) {
        std::string candidate = path + e;
        if (fileExists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool hasOneOf(std::string_view ext, const std::vector<std::string>& exts) {
    std::string e = lower(ext);
    for (const auto& x : exts) {
        if (x == e) return true;
    }
    return false;
}

// An inheritable copy of a handle for the child's standard handles.
Expected<UniqueHandle> inheritableCopy(HANDLE source) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return fail(lastError());
    }
    return UniqueHandle(copy);
}

struct AttributeList {
    std::vector<char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data()); }
    ~AttributeList() {
        if (!storage.empty()) DeleteProcThreadAttributeList(get());
    }
};

}  // namespace

std::string quoteArgument(std::string_view arg) {
    if (arg.empty()) {
        return "\"\"";
    }
    bool space = arg.find_first_of(" \t") != std::string_view::npos;
    bool escape = arg.find_first_of("\"\\") != std::string_view::npos;
    if (!space && !escape) {
        return std::string(arg);
    }
    std::string out;
    if (space) out += '"';
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else {
            if (c == '"') {
                // The run of backslashes before the quote is doubled, and
                // the quote itself escaped.
                out.append(slashes + 1, '\\');
            }
            slashes = 0;
        }
        out += c;
    }
    if (space) {
        out.append(slashes, '\\');
        out += '"';
    }
    return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quoteArgument(program);
    for (const auto& a : args) {
        line += ' ';
        line += quoteArgument(a);
    }
    return line;
}

Expected<std::string> lookPath(std::string_view program) {
    std::vector<std::string> exts = pathExtensions();
    std::string name(program);

    if (!isBareName(name)) {
        if (isAbsPath(name) && hasOneOf(extensionOf(name), exts)) {
            return name;
        }
        if (auto found = findExecutable(name, exts)) {
            return *found;
        }
        return fail(execError(program, systemMessage(ERROR_FILE_NOT_FOUND)));
    }

    // A program in the current directory is never run; finding one there
    // refuses the start unless the match along PATH is the very same file.
    std::optional<std::string> inCurrent;
    if (!envExists("NoDefaultCurrentDirectoryInExePath")) {
        inCurrent = findExecutable(joinPath({".", name}), exts);
    }
    for (const auto& dir : pathDirectories()) {
        if (dir.empty()) {
            continue;
        }
        auto found = findExecutable(joinPath({dir, name}), exts);
        if (!found) {
            continue;
        }
        if (inCurrent && !sameFile(*inCurrent, *found)) {
            break;
        }
        if (!isAbsPath(*found)) {
            // A relative PATH entry names the current directory's tree.
            return fail(execError(program, dotText));
        }
        return *found;
    }
    if (inCurrent) {
        return fail(execError(program, dotText));
    }
    return fail(execError(program, notFoundText));
}

Expected<StartedProcess> startProcess(std::string_view program, const std::vector<std::string>& args,
                                      const StartOptions& options) {
    auto path = lookPath(program);
    if (!path) {
        return fail(path.error());
    }
    auto forkError = [&](DWORD code) {
        return Error("fork/exec " + *path + ": " + systemMessage(code), code);
    };

    std::wstring directory;
    if (options.workingDirectory) {
        Expected<uint32_t> attributes = pathAttributes(*options.workingDirectory);
        if (!attributes) {
            return fail(fileError("chdir", *options.workingDirectory, attributes.error().code()));
        }
        if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return fail(fileError("chdir", *options.workingDirectory, ERROR_DIRECTORY));
        }
        directory = toWide(*options.workingDirectory);
    }

    // Standard handles: the null device, or the captured output; each an
    // inheritable copy of its own, and only these are handed to the child.
    SECURITY_ATTRIBUTES plain{sizeof(plain), nullptr, FALSE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &plain,
                                 OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        return fail(forkError(GetLastError()));
    }
    auto in = inheritableCopy(nul.get());
    auto out = inheritableCopy(options.stdoutHandle != nullptr ? options.stdoutHandle : nul.get());
    auto err = inheritableCopy(nul.get());
    for (auto* h : {&in, &out, &err}) {
        if (!*h) return fail(forkError(h->error().code()));
    }
    HANDLE inherited[3] = {in->get(), out->get(), err->get()};

    AttributeList attributes;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.storage.resize(size);
    if (!InitializeProcThreadAttributeList(attributes.get(), 1, 0, &size)) {
        attributes.storage.clear();
        return fail(forkError(GetLastError()));
    }
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
        return fail(forkError(GetLastError()));
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = inherited[0];
    info.StartupInfo.hStdOutput = inherited[1];
    info.StartupInfo.hStdError = inherited[2];
    info.lpAttributeList = attributes.get();
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (options.hidden) {
        info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        info.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }

    std::wstring application = toWide(*path);
    std::wstring commandLine = toWide(buildCommandLine(program, args));
    PROCESS_INFORMATION created{};
    const uint32_t refused = createProcessTried([&] {
        return CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                              directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo, &created) != 0;
    });
    if (refused != 0) {
        return fail(forkError(refused));
    }
    return StartedProcess{UniqueHandle(created.hProcess), UniqueHandle(created.hThread)};
}

uint32_t createProcessTried(const std::function<bool()>& create) {
    DWORD pause = 10;
    for (int attempt = 1;; ++attempt) {
        if (create()) {
            return 0;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_INTERNAL_ERROR || attempt == startAttempts) {
            return code;
        }
        Sleep(pause);
        pause *= 2;
    }
}

Status waitForExit(const StartedProcess& child) {
    if (WaitForSingleObject(child.process.get(), INFINITE) != WAIT_OBJECT_0) {
        return lastError();
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(child.process.get(), &code)) {
        return lastError();
    }
    if (code != 0) {
        return Error(exitStatusText(code));
    }
    return {};
}

Status runHidden(std::string_view program, const std::vector<std::string>& args) {
    auto child = startProcess(program, args, StartOptions{});
    if (!child) {
        return child.error();
    }
    return waitForExit(*child);
}

std::string exitStatusText(uint32_t code) {
    if (code < 0x10000) {
        return "exit status " + std::to_string(code);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint32_t v = code; v != 0; v >>= 4) hex.insert(hex.begin(), digits[v & 0xf]);
    return "exit status 0x" + hex;
}

}  // namespace korva
