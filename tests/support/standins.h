// Finding and driving the stand-ins of tests/support/standins (their
// CMakeLists.txt tells what each does), and scoped changes of the process
// environment and current directory that children inherit.
#pragma once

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

}  // namespace korva::testing
