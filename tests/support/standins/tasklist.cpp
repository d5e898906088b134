// Stand-in for tasklist.exe: lists the running processes in the real
// program's table or CSV format, with /FI "IMAGENAME eq <name>",
// /FI "USERNAME eq [<domain>\]<user>" (several filters all apply), /NH and
// /FO TABLE|CSV. The KORVA_TASKLIST_* variables script other answers, and
// processes of other accounts (see CMakeLists.txt).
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
using korva::toWide;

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

struct Process {
    std::wstring image;
    DWORD pid = 0;
    DWORD session = 0;
    std::wstring user;  // "<domain>\<user>", empty when it cannot be read
    std::string memory;
};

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

// The account the process runs as, from its token.
std::wstring ownerOf(DWORD pid) {
    korva::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return {};
    korva::UniqueHandle owned(token);
    alignas(TOKEN_USER) char buffer[512];
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length)) return {};
    wchar_t name[256], domain[256];
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &nameLength, domain,
                           &domainLength, &use)) {
        return {};
    }
    return std::wstring(domain) + L"\\" + name;
}

std::vector<Process> processes() {
    korva::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        std::fprintf(stderr, "ERROR: cannot list the processes (%lu).\n", GetLastError());
        ExitProcess(1);
    }
    std::vector<Process> all;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        Process p{entry.szExeFile, entry.th32ProcessID, 0, ownerOf(entry.th32ProcessID), {}};
        ProcessIdToSessionId(p.pid, &p.session);
        all.push_back(std::move(p));
    }
    // Processes of other accounts, in a session of their own:
    // "<image>|<domain>\<user>;..."
    std::wstring others = toWide(getEnv("KORVA_TASKLIST_OTHERS"));
    DWORD pid = 90000;
    for (size_t start = 0; start < others.size();) {
        size_t end = others.find(L';', start);
        if (end == std::wstring::npos) end = others.size();
        std::wstring item = others.substr(start, end - start);
        if (size_t bar = item.find(L'|'); bar != std::wstring::npos) {
            all.push_back(Process{item.substr(0, bar), pid += 4, 2, item.substr(bar + 1), "10,240 K"});
        }
        start = end + 1;
    }
    return all;
}

struct Filter {
    enum { image, user } kind;
    std::wstring value;  // lower case
};

bool matches(const Process& p, const Filter& f) {
    if (f.kind == Filter::image) return lowerWide(p.image) == f.value;
    if (p.user.empty()) return false;
    std::wstring owner = lowerWide(p.user);
    // Without a domain, the user's name alone is compared.
    if (f.value.find(L'\\') == std::wstring::npos) owner = owner.substr(owner.find(L'\\') + 1);
    return owner == f.value;
}

std::string tableRow(const Process& p) {
    char line[256];
    std::snprintf(line, sizeof(line), "%-25.25s %8lu %-16s %11lu %12s\r\n", toUtf8(p.image).c_str(),
                  static_cast<unsigned long>(p.pid), p.session == 0 ? "Services" : "Console",
                  static_cast<unsigned long>(p.session), p.memory.c_str());
    return line;
}

std::string csvField(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::string csvRow(const Process& p) {
    return csvField(toUtf8(p.image)) + "," + csvField(std::to_string(p.pid)) + "," +
           csvField(p.session == 0 ? "Services" : "Console") + "," + csvField(std::to_string(p.session)) + "," +
           csvField(p.memory) + "\r\n";
}

std::string listing(const std::vector<Filter>& filters, bool header, bool csv) {
    std::string rows;
    for (Process& p : processes()) {
        if (!std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return matches(p, f); })) continue;
        if (p.memory.empty()) p.memory = memoryText(p.pid);
        rows += csv ? csvRow(p) : tableRow(p);
    }
    if (rows.empty()) {
        return "INFO: No tasks are running which match the specified criteria.\r\n";
    }
    if (csv) {
        return (header ? std::string("\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n") : "") +
               rows;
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
    std::vector<Filter> filters;
    bool header = true;
    bool csv = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = lowerWide(argv[i]);
        if (arg == L"/nh") {
            header = false;
        } else if (arg == L"/fo" && i + 1 < argc) {
            std::wstring format = lowerWide(argv[++i]);
            if (format != L"table" && format != L"csv") {
                std::fprintf(stderr, "ERROR: Invalid value for '/FO' option.\n");
                return 1;
            }
            csv = format == L"csv";
        } else if (arg == L"/fi" && i + 1 < argc) {
            std::wstring filter = lowerWide(argv[++i]);
            const std::wstring imagePrefix = L"imagename eq ";
            const std::wstring userPrefix = L"username eq ";
            if (filter.starts_with(imagePrefix)) {
                filters.push_back({Filter::image, filter.substr(imagePrefix.size())});
            } else if (filter.starts_with(userPrefix)) {
                filters.push_back({Filter::user, filter.substr(userPrefix.size())});
            } else {
                std::fprintf(stderr, "ERROR: The search filter cannot be recognized.\n");
                return 1;
            }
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
    // A check held open by the test: the answer comes once the file exists.
    if (std::wstring go = toWide(getEnv("KORVA_TASKLIST_GO")); !go.empty()) {
        while (GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    }
    if (korva::envExists("KORVA_TASKLIST_ANSWER")) {
        write(out, getEnv("KORVA_TASKLIST_ANSWER"));
    } else {
        write(out, listing(filters, header, csv));
    }
    return static_cast<int>(std::strtoul(getEnv("KORVA_TASKLIST_EXIT").c_str(), nullptr, 0));
}
