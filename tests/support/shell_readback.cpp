#include "tests/support/shell_readback.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/text.h"
#include "tests/support/testing.h"

namespace korva::testing {

namespace {

template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
};

struct ComScope {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// Reads one quoted .reg string starting after its opening quote.
std::string readRegString(std::wstring_view line, size_t& pos) {
    std::wstring out;
    while (pos < line.size()) {
        wchar_t c = line[pos++];
        if (c == L'\\' && pos < line.size()) {
            out += line[pos++];
        } else if (c == L'"') {
            break;
        } else {
            out += c;
        }
    }
    return toUtf8(out);
}

}  // namespace

std::optional<ShortcutSeen> readShortcut(const std::string& path) {
    ComScope com;
    ComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p)))) {
        return std::nullopt;
    }
    ComPtr<IPersistFile> file;
    if (FAILED(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p))) ||
        FAILED(file.p->Load(toWide(path).c_str(), STGM_READ))) {
        return std::nullopt;
    }
    wchar_t buffer[INFOTIPSIZE] = {};
    ShortcutSeen seen;
    if (SUCCEEDED(link.p->GetPath(buffer, INFOTIPSIZE, nullptr, SLGP_RAWPATH))) seen.target = toUtf8(buffer);
    buffer[0] = 0;
    if (SUCCEEDED(link.p->GetWorkingDirectory(buffer, INFOTIPSIZE))) seen.workingDirectory = toUtf8(buffer);
    buffer[0] = 0;
    if (SUCCEEDED(link.p->GetDescription(buffer, INFOTIPSIZE))) seen.description = toUtf8(buffer);
    buffer[0] = 0;
    if (SUCCEEDED(link.p->GetArguments(buffer, INFOTIPSIZE))) seen.arguments = toUtf8(buffer);
    return seen;
}

int runAndWait(const std::string& commandLine) {
    std::wstring line = toWide(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    if (!createProcessTriedAgain([&] {
            return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                  &startup, &info) != 0;
        })) {
        return -1;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

std::optional<std::map<std::string, RegistryValue>> readRegistryKey(const std::string& key) {
    TempDir dir;
    std::string file = dir / "key.reg";
    // reg.exe from the system directory, whatever PATH holds in the test.
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    std::string reg = toUtf8(std::wstring(system, n)) + "\\reg.exe";
    // reg.exe ends with 1 where the key is not there; a reg.exe that never ran
    // says nothing of the key.
    const int exported = runAndWait("\"" + reg + "\" EXPORT \"" + key + "\" \"" + file + "\" /y");
    if (exported == -1) {
        ADD_FAILURE() << "cannot start " << reg << ": " << systemText(GetLastError());
        return std::nullopt;
    }
    if (exported != 0) {
        return std::nullopt;
    }
    auto data = readFile(file);
    if (!data || data->size() < 2 || (*data)[0] != 0xFF || (*data)[1] != 0xFE) {
        ADD_FAILURE() << "reg.exe EXPORT wrote no UTF-16 file";
        return std::nullopt;
    }
    std::wstring text(reinterpret_cast<const wchar_t*>(data->data() + 2), (data->size() - 2) / 2);

    std::map<std::string, RegistryValue> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L'\n', pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
        if (line.empty() || (line[0] != L'"' && line[0] != L'@')) continue;
        size_t at = 1;
        std::string name = line[0] == L'@' ? std::string() : readRegString(line, at);
        if (at >= line.size() || line[at] != L'=') {
            ADD_FAILURE() << "unexpected line in reg.exe EXPORT: " << toUtf8(line);
            continue;
        }
        ++at;
        std::wstring_view value = line.substr(at);
        if (value.starts_with(L"\"")) {
            size_t start = at + 1;
            values[name] = {"REG_SZ", readRegString(line, start)};
        } else if (value.starts_with(L"dword:")) {
            values[name] = {"REG_DWORD",
                            std::to_string(std::stoul(std::wstring(value.substr(6)), nullptr, 16))};
        } else {
            // hex(2): expand strings, hex(7): multi strings, hex: binary, ...
            values[name] = {"REG_OTHER", toUtf8(value)};
        }
    }
    return values;
}

namespace {

constexpr const wchar_t* userShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

void writeDesktopValue(DWORD type, const std::wstring& data) {
    LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, userShellFolders, L"Desktop", type, data.c_str(),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    EXPECT_EQ(status, ERROR_SUCCESS) << "cannot set the shell's desktop folder";
}

}  // namespace

ShellDesktop::ShellDesktop(const std::string& folder) {
    DWORD type = 0, bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, userShellFolders, L"Desktop", RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                     &bytes) == ERROR_SUCCESS) {
        std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        if (RegGetValueW(HKEY_CURRENT_USER, userShellFolders, L"Desktop", RRF_RT_ANY | RRF_NOEXPAND, &type,
                         data.data(), &bytes) == ERROR_SUCCESS) {
            data.resize(wcsnlen(data.c_str(), data.size()));
            saved_.emplace(type, std::move(data));
        }
    }
    set(folder);
}

ShellDesktop::~ShellDesktop() {
    if (saved_) {
        writeDesktopValue(saved_->first, saved_->second);
    } else {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, userShellFolders, L"Desktop");
    }
}

void ShellDesktop::set(const std::string& folder) { writeDesktopValue(REG_EXPAND_SZ, toWide(folder)); }

}  // namespace korva::testing
