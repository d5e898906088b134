// Child processes: finding the program, quoting its command line, starting it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/handle.h"

namespace korva {

// The standard Windows quoting of one argument, the one CommandLineToArgvW
// undoes.
std::string quoteArgument(std::string_view arg);
// The program name as passed, then every argument, quoted and separated by
// one space.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

// Finds a bare program name along PATH (with PATHEXT), refusing a program in
// the current directory; an absolute path is taken unchanged. Errors read
// "exec: \"name\": ...".
Expected<std::string> lookPath(std::string_view program);

struct StartOptions {
    bool hidden = true;                          // STARTF_USESHOWWINDOW/SW_HIDE + CREATE_NO_WINDOW
    std::optional<std::string> workingDirectory;  // default: the installer's own
    HANDLE stdoutHandle = nullptr;                // captured output (the child gets its own
                                                  // inheritable copy), or null: the null device
};

struct StartedProcess {
    UniqueHandle process;
    UniqueHandle thread;
};

// How often a start is tried in all. Wine refuses a start now and then with
// ERROR_INTERNAL_ERROR when its new process ends before it has begun to run
// (seen with many children started at once on a busy machine): the child ran
// none of its code, so the start is tried again, for that error alone.
inline constexpr int startAttempts = 4;

// Runs `create` (a CreateProcessW call: true on success, else the reason in
// GetLastError) until it succeeds or fails with another error than
// ERROR_INTERNAL_ERROR, at most startAttempts times, with pauses of 10, 20
// and 40 ms between. Returns 0 on success, else the last attempt's error.
uint32_t createProcessTried(const std::function<bool()>& create);

// Looks the program up and creates the process ("fork/exec <path>: ..." when
// the system refuses).
Expected<StartedProcess> startProcess(std::string_view program, const std::vector<std::string>& args,
                                      const StartOptions& options);

// Waits for a started process to end; a non-zero exit code is the error
// "exit status <code>".
Status waitForExit(const StartedProcess& child);

// Runs the program hidden and waits for it (waitForExit).
Status runHidden(std::string_view program, const std::vector<std::string>& args);

// "exit status 1", "exit status 0x10000".
std::string exitStatusText(uint32_t code);

}  // namespace korva
