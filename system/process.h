// Child processes: finding the program, quoting its command line, starting it.
#pragma once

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
