#include "tests/support/scoped_env.h"

#include <windows.h>

#include "base/text.h"

namespace korva::testing {

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        std::wstring name = toWide(it->first);
        SetEnvironmentVariableW(name.c_str(), it->second ? it->second->c_str() : nullptr);
    }
}

void ScopedEnv::remember(std::string_view name) {
    for (const auto& entry : saved_) {
        if (entry.first == name) return;
    }
    std::wstring wname = toWide(name);
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        saved_.emplace_back(std::string(name), std::nullopt);
        return;
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    saved_.emplace_back(std::string(name), std::move(value));
}

void ScopedEnv::set(std::string_view name, std::string_view value) {
    remember(name);
    SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str());
}

void ScopedEnv::unset(std::string_view name) {
    remember(name);
    SetEnvironmentVariableW(toWide(name).c_str(), nullptr);
}

}  // namespace korva::testing
