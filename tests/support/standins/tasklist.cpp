// Stand-in for tasklist.exe: lists the running processes by image name in the
// real program's table format, with /FI "IMAGENAME eq <name>" and /NH. The
// KORVA_TASKLIST_* variables script other answers (see CMakeLists.txt).
#include <windows.h>
#include <shellapi.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/handle.h"
#include "base/text.h"
#include "base/winapi.h"

namespace {

using korva::getEnv;
using korva::toUtf8;

void write(HANDLE out, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) {
            ExitProcess(2);
        }
        done += n;
    }
}

std::wstring lowerWide(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// "12,345 K"
std::string memoryText(DWORD pid) {
    korva::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    PROCESS_MEMORY_COUNTERS counters{};
    if (!process || !K32GetProcessMemoryInfo(process.get(), &counters, sizeof(counters))) {
        return "N/A";
    }
    std::string digits = std::to_string(counters.WorkingSetSize / 1024);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped + " K";
}

std::string row(const std::string& image, DWORD pid) {
    DWORD session = 0;
    ProcessIdToSessionId(pid, &session);
    char line[256];
    std::snprintf(line, sizeof(line), "%-25.25s %8lu %-16s %11lu %12s\r\n", image.c_str(),
                  static_cast<unsigned long>(pid), session == 0 ? "Services" : "Console",
                  static_cast<unsigned long>(session), memoryText(pid).c_str());
    return line;
}

std::string listing(const std::optional<std::wstring>& image, bool header) {
    korva::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        std::fprintf(stderr, "ERROR: cannot list the processes (%lu).\n", GetLastError());
        ExitProcess(1);
    }
    std::string rows;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (image && lowerWide(entry.szExeFile) != *image) continue;
        rows += row(toUtf8(entry.szExeFile), entry.th32ProcessID);
    }
    if (rows.empty()) {
        return "INFO: No tasks are running which match the specified criteria.\r\n";
    }
    std::string out = "\r\n";
    if (header) {
        out += "Image Name                     PID Session Name        Session#    Mem Usage\r\n";
        out += "========================= ======== ================ =========== ============\r\n";
    }
    return out + rows;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = WINAPI_PROC("shell32.dll", CommandLineToArgvW)(GetCommandLineW(), &argc).value_or(nullptr);
    std::optional<std::wstring> image;
    bool header = true;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = lowerWide(argv[i]);
        if (arg == L"/nh") {
            header = false;
        } else if (arg == L"/fi" && i + 1 < argc) {
            std::wstring filter = lowerWide(argv[++i]);
            const std::wstring prefix = L"imagename eq ";
            if (filter.rfind(prefix, 0) != 0) {
                std::fprintf(stderr, "ERROR: The search filter cannot be recognized.\n");
                return 1;
            }
            image = filter.substr(prefix.size());
        } else {
            std::fprintf(stderr, "ERROR: Invalid argument/option - '%s'.\n", toUtf8(argv[i]).c_str());
            return 1;
        }
    }

    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    unsigned long long pad = std::strtoull(getEnv("KORVA_TASKLIST_PAD").c_str(), nullptr, 10);
    std::string filler(79, 'x');
    filler += '\n';
    std::string block;
    while (block.size() < 64 * 1024) block += filler;
    for (unsigned long long written = 0; written < pad;) {
        size_t n = static_cast<size_t>(std::min<unsigned long long>(block.size(), pad - written));
        write(out, block.substr(0, n));
        written += n;
    }
    if (DWORD delay = std::strtoul(getEnv("KORVA_TASKLIST_DELAY_MS").c_str(), nullptr, 10)) {
        Sleep(delay);
    }
    if (korva::envExists("KORVA_TASKLIST_ANSWER")) {
        write(out, getEnv("KORVA_TASKLIST_ANSWER"));
    } else {
        write(out, listing(image, header));
    }
    return static_cast<int>(std::strtoul(getEnv("KORVA_TASKLIST_EXIT").c_str(), nullptr, 0));
}
