// KorvaLendo.exe of the sample release that the build embeds when no real
// release archive is given. It says that it is the sample release. When the
// environment variable KORVALENDO_SAMPLE_REPORT names a file, it writes into
// it, as UTF-8, its working directory on the first line and its command line
// on the second, and exits at once: tests see that it was started, and from
// where.
#include <windows.h>

#include <string>

#include "base/files/fs.h"
#include "base/text.h"
#include "base/winapi.h"
#include "korva/version.h"

namespace {

std::wstring currentDirectory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring dir(n, L'\0');
    n = GetCurrentDirectoryW(n, dir.data());
    dir.resize(n);
    return dir;
}

// 0 when the report was written.
int writeReport(const std::wstring& path) {
    std::string text = korva::toUtf8(currentDirectory()) + "\n" + korva::toUtf8(GetCommandLineW()) + "\n";
    return korva::writeFile(korva::toUtf8(path), text) ? 1 : 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t report[MAX_PATH * 4];
    DWORD n = GetEnvironmentVariableW(L"KORVALENDO_SAMPLE_REPORT", report, MAX_PATH * 4);
    if (n > 0 && n < MAX_PATH * 4) {
        return writeReport(report);
    }
    std::wstring text = L"Dit is de voorbeeldrelease van KorvaLendo " + korva::toWide(korva::productVersion) +
                        L".\n\nDeze versie bevat geen echte toepassing; ze dient om de installatie te "
                        L"controleren.\n\nMap: " +
                        currentDirectory();
    // Nothing more to say where the box cannot be shown.
    korva::ignoreFailure(WINAPI_PROC("user32.dll", MessageBoxW)(nullptr, text.c_str(),
                                                                L"KorvaLendo - voorbeeldrelease",
                                                                MB_OK | MB_ICONINFORMATION));
    return 0;
}
