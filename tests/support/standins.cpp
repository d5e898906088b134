#include "tests/support/standins.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"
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

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& path) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, buffer);
    old_.assign(buffer, n);
    if (!SetCurrentDirectoryW(toWide(path).c_str())) {
        ADD_FAILURE() << "cannot change to " << path;
    }
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }

}  // namespace korva::testing
