// Finding and driving the stand-ins of tests/support/standins (their
// CMakeLists.txt tells what each does), and scoped changes of the process
// environment and current directory that children inherit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::testing {

// The full path of a stand-in below the build's standins folder, for example
// standinPath("tasklist\\tasklist.exe").
std::string standinPath(std::string_view rel);

// The arguments argecho.exe wrote to its KORVA_ARGECHO_OUT file, argv[0]
// first.
std::vector<std::string> readEchoedArguments(std::string_view path);

// CopyFileW, failing the current test on error.
void copyTestFile(std::string_view from, std::string_view to);

// Sets (or, with nullopt, removes) an environment variable of this process
// and puts the old state back when it goes.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Several ScopedEnv changes, undone in reverse order when it goes, so that a
// variable changed twice ends as it was before the first change.
class ScopedEnvChanges {
public:
    ScopedEnvChanges() = default;
    ~ScopedEnvChanges();
    ScopedEnvChanges(const ScopedEnvChanges&) = delete;
    ScopedEnvChanges& operator=(const ScopedEnvChanges&) = delete;

    void set(std::string name, std::optional<std::string> value);

private:
    std::vector<std::unique_ptr<ScopedEnv>> changes_;
};

// Changes this process's current directory and changes it back when it goes.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& path);
    ~ScopedCurrentDirectory();
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::wstring old_;
};

// The environment variables the stand-in powershell.exe reads.
inline constexpr const char* powershellLogVariable = "KORVA_POWERSHELL_LOG";
inline constexpr const char* powershellFailVariable = "KORVA_POWERSHELL_FAIL";

// One run of the stand-in powershell.exe: its whole command line and the
// arguments it took from it (without the program name).
struct PowerShellRun {
    std::string commandLine;
    std::vector<std::string> args;
};

// Every run recorded in the log file, in order; none when there is no file.
std::vector<PowerShellRun> readPowerShellLog(const std::string& path);

}  // namespace korva::testing
