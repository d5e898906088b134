#include "tests/support/unix_shell.h"

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/handle.h"
#include "base/text.h"

namespace korva::testing {

namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) { return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A junction by its reparse data, as Windows makes one; false where the
// system does not keep it.
bool makeJunction(const std::string& link, const std::string& target) {
    if (!CreateDirectoryW(toWide(link).c_str(), nullptr)) return false;
    std::wstring substitute = L"\\??\\" + toWide(target);
    std::wstring print = toWide(target);
    const size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> data(8 + 8 + pathBytes);
    auto put16 = [&](size_t at, size_t value) {
        data[at] = static_cast<unsigned char>(value & 0xff);
        data[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    *reinterpret_cast<DWORD*>(data.data()) = IO_REPARSE_TAG_MOUNT_POINT;
    put16(4, 8 + pathBytes);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    UniqueHandle dir(CreateFileW(toWide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD returned = 0;
    bool made = dir && DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, data.data(),
                                       static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
    dir.reset();
    if (!made || (GetFileAttributesW(toWide(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveDirectoryW(toWide(link).c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string unixPath(const std::string& path) {
    using Convert = char*(CDECL*)(const wchar_t*);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return {};
    char* text = convert(toWide(path).c_str());
    if (text == nullptr) return {};
    std::string result(text);
    HeapFree(GetProcessHeap(), 0, text);
    return result;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Wine splits the command line into the Linux program's arguments by the
// Windows rules: the script stands in double quotes (it holds none itself).
bool startShell(const std::string& command) {
    if (command.find('"') != std::string::npos) return false;
    std::wstring line = L"/bin/sh -c \"" + toWide(command) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string makeLink(LinkKind kind, const std::string& link, const std::string& target) {
    if (kind == LinkKind::junction && makeJunction(link, target)) return {};
    if (kind != LinkKind::junction) {
        DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      (kind == LinkKind::directorySymlink ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
        // Wine 8 answers TRUE and makes nothing.
        if (CreateSymbolicLinkW(toWide(link).c_str(), toWide(target).c_str(), flags) && exists(link)) return {};
    }
    std::string from = unixPath(link), to = unixPath(target);
    if (from.empty() || to.empty()) return "no Linux path for " + link + " or " + target;
    std::string command = "ln -s " + shellQuoted(to) + " " + shellQuoted(from);
    if (!startShell(command)) return "cannot start /bin/sh for: " + command;
    if (!waitFor([&] { return exists(link); })) return "no link after: " + command;
    return {};
}

std::string giveToAnotherOwner(const std::string& path) {
    std::string unix = unixPath(path);
    if (unix.empty()) return "no Linux path for " + path;
    // The mark file tells that the command has run.
    std::string mark = path + ".owner-changed";
    std::string command = "chown -R 54321 " + shellQuoted(unix) + " && touch " + shellQuoted(unixPath(mark));
    if (!startShell(command)) return "cannot start /bin/sh for: " + command;
    if (!waitFor([&] { return exists(mark); })) return "refused: " + command;
    DeleteFileW(toWide(mark).c_str());
    return {};
}

}  // namespace korva::testing
