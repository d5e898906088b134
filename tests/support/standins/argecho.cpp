// Argument echo: writes the arguments it received, split by
// CommandLineToArgvW, to the file named by KORVA_ARGECHO_OUT (one JSON string
// a line, argv[0] first); how it was started to the file named by
// KORVA_ARGECHO_INFO; ends with the exit code in KORVA_ARGECHO_EXIT.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/text.h"
#include "base/winapi.h"

namespace {

std::string json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char* handleType(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
        case FILE_TYPE_CHAR: return "char";
        case FILE_TYPE_PIPE: return "pipe";
        case FILE_TYPE_DISK: return "disk";
        default: return "unknown";
    }
}

void save(const std::string& variable, const std::string& content) {
    std::string path = korva::getEnv(variable);
    if (path.empty()) return;
    if (auto err = korva::writeFile(path, content)) {
        std::fprintf(stderr, "%s\n", err->message().c_str());
        ExitProcess(3);
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = WINAPI_PROC("shell32.dll", CommandLineToArgvW)(GetCommandLineW(), &argc).value_or(nullptr);
    std::string args;
    for (int i = 0; i < argc; ++i) args += json(korva::toUtf8(argv[i])) + "\n";
    save("KORVA_ARGECHO_OUT", args);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);
    wchar_t cwd[MAX_PATH * 2];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    std::string info = "cwd=" + korva::toUtf8(std::wstring_view(cwd, n)) + "\n";
    info += "showwindow=" + ((startup.dwFlags & STARTF_USESHOWWINDOW) ? std::to_string(startup.wShowWindow)
                                                                       : std::string("none")) + "\n";
    info += std::string("stdin=") + handleType(STD_INPUT_HANDLE) + "\n";
    info += std::string("stdout=") + handleType(STD_OUTPUT_HANDLE) + "\n";
    info += std::string("stderr=") + handleType(STD_ERROR_HANDLE) + "\n";
    save("KORVA_ARGECHO_INFO", info);

    return static_cast<int>(std::strtoul(korva::getEnv("KORVA_ARGECHO_EXIT").c_str(), nullptr, 0));
}
