// The benchmark's launcher: runs one installer as a user would start it and
// watches it from outside.
//
//     korva_launch <root> <installer.exe> [arguments...]
//
// The installer runs with LOCALAPPDATA, APPDATA, USERPROFILE, TEMP and TMP in
// folders below <root>, which is emptied first, and KORVALENDO_SAMPLE_REPORT
// set (the sample application then ends at once). The uninstall entry and the
// shortcuts that an earlier run left in the prefix's own profile go first
// too, so that every run is a first install.
//
// While the installer runs, the launcher polls about once a millisecond for
// its window and the text of its status line (KORVA_LAUNCH_POLL_MS), and every
// 10 ms for the process's memory counters (KORVA_LAUNCH_MEMORY_MS, 0: never;
// under Wine the peak of the private memory is not kept, so the largest value
// seen is taken). It prints, one per line:
//
//     window <ms>            start to a visible installer window
//     status <ms> <text>     each new status text, from the start
//     exit <ms> <code>       the process has ended
//     peak_working_set <bytes>
//     peak_private <bytes>
//     failure <text>         the installer reported a failure (exit code 1)
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/handle.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/winapi.h"
#include "system/process.h"
#include "tests/support/message_box_probe.h"

namespace {

using korva::joinPath;
using korva::toUtf8;
using korva::toWide;
using korva::UniqueHandle;

constexpr wchar_t kWindowClass[] = L"KorvaLendoProductionInstaller";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";
constexpr char kFailedStatus[] = "Installatie niet uitgevoerd.";
constexpr DWORD kTimeLimitMs = 20 * 60 * 1000;

double nowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The status line: the child whose text is one of the driver's status texts
// (the title and subtitle never are).
HWND findStatusLabel(HWND window) {
    struct Search {
        HWND found = nullptr;
    } search;
    korva::ignoreFailure(WINAPI_PROC("user32.dll", EnumChildWindows)(
        window,
        [](HWND child, LPARAM param) -> BOOL {
            std::string text = korva::testing::windowText(child);
            if (text.ends_with("...") || text.starts_with("Installatie")) {
                reinterpret_cast<Search*>(param)->found = child;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search)));
    return search.found;
}

// What earlier runs left in the prefix's own profile (the peer installer
// takes its shortcut folders from there, not from the environment, and ours
// its desktop folder, which the shell names there).
void removeLeftovers() {
    std::string profile = korva::getEnv("USERPROFILE");
    std::string appData = korva::getEnv("APPDATA");
    if (!profile.empty()) {
        (void)korva::removePath(joinPath({profile, "Desktop", "KorvaLendo.lnk"}));
    }
    if (!appData.empty()) {
        (void)korva::removePath(
            joinPath({appData, "Microsoft", "Windows", "Start Menu", "Programs", "KorvaLendo.lnk"}));
    }
    korva::ignoreFailure(WINAPI_PROC("advapi32.dll", RegDeleteTreeW)(HKEY_CURRENT_USER, kUninstallKey));
}

bool setEnv(const char* name, const std::string& value) {
    return SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str()) != 0;
}

int usage() {
    std::fprintf(stderr, "usage: korva_launch <root> <installer.exe> [arguments...]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string root = toUtf8(argv[1]);
    wchar_t full[MAX_PATH * 4];
    DWORD fullLength = GetFullPathNameW(argv[2], MAX_PATH * 4, full, nullptr);
    if (fullLength == 0 || fullLength >= MAX_PATH * 4) {
        std::fprintf(stderr, "korva_launch: no such program\n");
        return 1;
    }
    const std::wstring program(full, fullLength);

    removeLeftovers();
    if (auto err = korva::removeAll(root)) {
        std::fprintf(stderr, "korva_launch: %s\n", err->message().c_str());
        return 1;
    }
    const std::string local = joinPath({root, "Local"}), roaming = joinPath({root, "Roaming"}),
                      profile = joinPath({root, "Profile"}), temp = joinPath({root, "Temp"});
    for (const std::string& dir : {local, roaming, profile, temp}) {
        if (auto err = korva::mkdirAll(dir)) {
            std::fprintf(stderr, "korva_launch: %s\n", err->message().c_str());
            return 1;
        }
    }
    if (!setEnv("LOCALAPPDATA", local) || !setEnv("APPDATA", roaming) || !setEnv("USERPROFILE", profile) ||
        !setEnv("TEMP", temp) || !setEnv("TMP", temp) ||
        !setEnv("KORVALENDO_SAMPLE_REPORT", joinPath({root, "application-started.txt"}))) {
        std::fprintf(stderr, "korva_launch: cannot set the environment\n");
        return 1;
    }

    std::vector<std::string> args;
    for (int i = 3; i < argc; ++i) {
        args.push_back(toUtf8(argv[i]));
    }
    std::wstring commandLine = toWide(korva::buildCommandLine(toUtf8(program), args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::wstring directory = toWide(root);
    const double start = nowMs();
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.c_str(), &startup, &info)) {
        std::fprintf(stderr, "korva_launch: cannot start %s: %s\n", toUtf8(program).c_str(),
                     korva::systemMessage(GetLastError()).c_str());
        return 1;
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);

    const std::string pollText = korva::getEnv("KORVA_LAUNCH_POLL_MS"), memoryText = korva::getEnv("KORVA_LAUNCH_MEMORY_MS");
    const DWORD pollMs = pollText.empty() ? 1 : std::stoul(pollText);
    const double memoryMs = memoryText.empty() ? 10 : std::stod(memoryText);
    HWND window = nullptr, status = nullptr;
    std::string lastStatus;
    double lastSample = -1e9;
    SIZE_T peakWorkingSet = 0, peakPrivate = 0;
    std::string failure;
    for (;;) {
        const DWORD waited = WaitForSingleObject(process.get(), pollMs);
        const double now = nowMs() - start;
        if (window == nullptr) {
            HWND found = WINAPI_PROC("user32.dll", FindWindowW)(kWindowClass, nullptr).value_or(nullptr);
            DWORD owner = 0;
            if (found != nullptr &&
                WINAPI_PROC("user32.dll", GetWindowThreadProcessId)(found, &owner).value_or(0) != 0 &&
                owner == info.dwProcessId && WINAPI_PROC("user32.dll", IsWindowVisible)(found).value_or(FALSE)) {
                window = found;
                std::printf("window %.1f\n", now);
            }
        }
        if (window != nullptr && status == nullptr) {
            status = findStatusLabel(window);
        }
        if (status != nullptr) {
            std::string text = korva::testing::windowText(status);
            if (!text.empty() && text != lastStatus) {
                lastStatus = text;
                std::printf("status %.1f %s\n", now, text.c_str());
                if (text == kFailedStatus) {
                    failure = "(no message box)";
                }
            }
        }
        if (memoryMs > 0 && now - lastSample >= memoryMs && waited != WAIT_OBJECT_0) {
            PROCESS_MEMORY_COUNTERS_EX counters{};
            counters.cb = sizeof counters;
            if (GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                     sizeof counters)) {
                peakWorkingSet = std::max({peakWorkingSet, counters.PeakWorkingSetSize, counters.WorkingSetSize});
                peakPrivate = std::max({peakPrivate, counters.PeakPagefileUsage, counters.PagefileUsage,
                                        counters.PrivateUsage});
            }
            lastSample = now;
        }
        if (waited == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.get(), &code);
            std::printf("exit %.1f %lu\n", now, code);
            break;
        }
        if (!failure.empty()) {
            // The failure report waits for the user: read its box and press
            // OK, then let the installer end.
            korva::testing::MessageBoxProbe probe(info.dwProcessId);
            if (probe.waitFor(1, std::chrono::seconds(10))) {
                failure = probe.seen().front().text;
                std::replace(failure.begin(), failure.end(), '\n', ' ');
            }
            if (WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) {
                TerminateProcess(process.get(), 1);
            }
            std::printf("failure %s\n", failure.c_str());
            break;
        }
        if (now > kTimeLimitMs) {
            TerminateProcess(process.get(), 1);
            std::printf("failure time limit reached\n");
            failure = "time limit";
            break;
        }
    }
    std::printf("peak_working_set %llu\npeak_private %llu\n", static_cast<unsigned long long>(peakWorkingSet),
                static_cast<unsigned long long>(peakPrivate));
    std::fflush(stdout);
    return failure.empty() ? 0 : 1;
}
