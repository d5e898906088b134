// Environment variables set for one test and restored after it. The variables
// are set on the Windows side (SetEnvironmentVariableW), where child processes
// inherit them: Wine sets LOCALAPPDATA, APPDATA, USERPROFILE and TEMP from its
// registry at every process start, whatever the Linux environment says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::testing {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets the variable (an empty value keeps it, empty); the first change of
    // each name remembers the value to restore.
    void set(std::string_view name, std::string_view value);
    // Removes the variable.
    void unset(std::string_view name);

private:
    void remember(std::string_view name);

    std::vector<std::pair<std::string, std::optional<std::wstring>>> saved_;
};

}  // namespace korva::testing
