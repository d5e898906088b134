// A small program that stands in for an application started by the
// installer: it writes how it was started to the file named by the
// environment variable KORVA_REPORT_FILE, in UTF-8, one item a line:
//
//   cwd: <current directory>
//   commandline: <its command line>
//   showwindow: <STARTF_USESHOWWINDOW set: 1 or 0> <wShowWindow>
//   console: <1 when a console window is attached, else 0>
//
// and ends at once with exit code 0.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain() {
    wchar_t report[32768];
    DWORD n = GetEnvironmentVariableW(L"KORVA_REPORT_FILE", report, 32768);
    if (n == 0 || n >= 32768) return 1;

    std::wstring cwd(GetCurrentDirectoryW(0, nullptr), L'\0');
    cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);

    std::string text = "cwd: " + utf8(cwd) + "\n";
    text += "commandline: " + utf8(GetCommandLineW()) + "\n";
    text += "showwindow: " + std::to_string((startup.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0) + " " +
            std::to_string(startup.wShowWindow) + "\n";
    text += "console: " + std::to_string(GetConsoleWindow() != nullptr ? 1 : 0) + "\n";

    // Written beside and renamed into place, so that a reader never sees half
    // a report.
    std::wstring partial = std::wstring(report) + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial.c_str(), report, MOVEFILE_REPLACE_EXISTING)) return 1;
    return 0;
}
