#include "tests/support/standins.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/text.h"
#include "tests/support/testing.h"

namespace korva::testing {

std::string standinPath(std::string_view rel) {
    // The standins folder sits in the build folder, some levels above every
    // test program.
    std::string dir = testProgramDirectory();
    for (int level = 0; level < 8; ++level) {
        std::string candidate = dir + "\\standins";
        if (isDirectory(candidate)) {
            return candidate + "\\" + std::string(rel);
        }
        auto cut = dir.find_last_of('\\');
        if (cut == std::string::npos) break;
        dir.resize(cut);
    }
    ADD_FAILURE() << "no standins folder above " << testProgramDirectory();
    return std::string(rel);
}

std::vector<std::string> readEchoedArguments(std::string_view path) {
    std::string text = readText(path);
    std::vector<std::string> args;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i++] != '"') {
            ADD_FAILURE() << "not a JSON string a line: " << text;
            return args;
        }
        std::string arg;
        while (i < text.size() && text[i] != '"') {
            char c = text[i++];
            if (c == '\\' && i < text.size()) {
                c = text[i++];
                if (c == 'u' && i + 4 <= text.size()) {
                    c = static_cast<char>(std::stoi(text.substr(i, 4), nullptr, 16));
                    i += 4;
                }
            }
            arg += c;
        }
        i += 2;  // closing quote and line break
        args.push_back(std::move(arg));
    }
    return args;
}

void copyTestFile(std::string_view from, std::string_view to) {
    if (!CopyFileW(toWide(from).c_str(), toWide(to).c_str(), FALSE)) {
        ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << systemText(GetLastError());
    }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (envExists(name_)) old_ = getEnv(name_);
    std::wstring wvalue = value ? toWide(*value) : std::wstring();
    SetEnvironmentVariableW(toWide(name_).c_str(), value ? wvalue.c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
    std::wstring wvalue = old_ ? toWide(*old_) : std::wstring();
    SetEnvironmentVariableW(toWide(name_).c_str(), old_ ? wvalue.c_str() : nullptr);
}

ScopedEnvChanges::~ScopedEnvChanges() {
    while (!changes_.empty()) changes_.pop_back();
}

void ScopedEnvChanges::set(std::string name, std::optional<std::string> value) {
    changes_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& path) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, buffer);
    old_.assign(buffer, n);
    if (!SetCurrentDirectoryW(toWide(path).c_str())) {
        ADD_FAILURE() << "cannot change to " << path;
    }
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }

std::vector<PowerShellRun> readPowerShellLog(const std::string& path) {
    std::vector<PowerShellRun> runs;
    auto data = readFile(path);
    if (!data) {
        return runs;
    }
    std::string text(data->begin(), data->end());
    constexpr std::string_view commandLine = "commandline: ";
    constexpr std::string_view arg = "arg: ";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (line.starts_with(commandLine)) {
            runs.push_back({std::string(line.substr(commandLine.size())), {}});
        } else if (line.starts_with(arg) && !runs.empty()) {
            runs.back().args.emplace_back(line.substr(arg.size()));
        }
        pos = end + 1;
    }
    return runs;
}

}  // namespace korva::testing
