// A stand-in for powershell.exe in tests. It understands exactly the two
// scripts the installer produces, with their option sets:
//
//   -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <shortcut script>
//       makes the two shortcuts the script names (IShellLinkW + IPersistFile,
//       so real .lnk files result) with TargetPath, WorkingDirectory and
//       Description. The script may begin with "$ErrorActionPreference='Stop'; ",
//       and the run ends as PowerShell ends it: with that statement, at the
//       first shortcut that cannot be saved, with exit code 1; without it,
//       after both, with the exit code of the last statement alone (0 when
//       the Start-menu shortcut was saved, else 1);
//   -NoProfile -NonInteractive -WindowStyle Hidden -Command <self-removal script>
//       waits the seconds it names, then looks at the file (Get-Item -Force:
//       hidden ones too) and removes it, read-only or not, only when it is
//       there with the length and the last-write ticks (LastWriteTimeUtc.Ticks)
//       that the script names; otherwise it ends with 0 and removes nothing.
//
// The single-quoted literals are read by PowerShell's rule: any of the five
// single-quote characters ends the literal, unless another of them follows,
// which then stands for itself. Anything else exits with code 2.
//
// Environment:
//   KORVA_POWERSHELL_LOG   file to which each run appends its command line and
//                          arguments (read with readPowerShellLog, tests/support/standins.h);
//   KORVA_POWERSHELL_FAIL  when set, the run records itself and exits with 1;
//   KORVA_POWERSHELL_GO    a file: the self-removal script, after its pause,
//                          waits until this file exists, then acts, then
//                          removes the file (so a test knows it has acted);
//   KORVA_POWERSHELL_HOLD  a file: the shortcut script, once it has made the
//                          shortcuts, ends only when this file exists, so
//                          that the installer's step lasts until the test
//                          lets it go.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/handle.h"
#include "base/text.h"

namespace {

constexpr int exitFailed = 1;
constexpr int exitNotUnderstood = 2;

void append(const std::string& text) {
    std::wstring log = korva::toWide(korva::getEnv("KORVA_POWERSHELL_LOG"));
    if (log.empty()) return;
    korva::UniqueHandle file(CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    FlushFileBuffers(file.get());
}

void record(const std::vector<std::wstring>& args) {
    std::string text = "commandline: " + korva::toUtf8(GetCommandLineW()) + "\n";
    for (size_t i = 1; i < args.size(); ++i) {
        text += "arg: " + korva::toUtf8(args[i]) + "\n";
    }
    append(text + "end\n");
}

// How far a script has come, for a test that waits for it.
void step(const std::string& what) { append("step: " + what + "\n"); }

bool isSingleQuote(wchar_t c) {
    return c == 0x0027 || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B;
}

// Matches the script against fixed pieces with a single-quoted literal
// between each two; the literals' closing quote is the first character of
// the next piece. Returns the literals, or nothing when the script differs.
std::optional<std::vector<std::wstring>> matchScript(std::wstring_view script,
                                                     const std::vector<std::wstring_view>& pieces) {
    std::vector<std::wstring> literals;
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (script.substr(pos, pieces[i].size()) != pieces[i]) return std::nullopt;
        pos += pieces[i].size();
        if (i + 1 == pieces.size()) break;
        std::wstring literal;
        for (;;) {
            if (pos >= script.size()) return std::nullopt;  // unterminated
            wchar_t c = script[pos];
            if (isSingleQuote(c)) {
                if (pos + 1 < script.size() && isSingleQuote(script[pos + 1])) {
                    literal += script[pos + 1];
                    pos += 2;
                    continue;
                }
                break;  // the closing quote, which the next piece begins with
            }
            literal += c;
            ++pos;
        }
        literals.push_back(std::move(literal));
    }
    if (pos != script.size()) return std::nullopt;
    return literals;
}

bool makeShortcut(const std::wstring& path, const std::wstring& target, const std::wstring& workingDirectory,
                  const std::wstring& description) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
        return false;
    }
    bool ok = SUCCEEDED(link->SetPath(target.c_str())) &&
              SUCCEEDED(link->SetWorkingDirectory(workingDirectory.c_str())) &&
              SUCCEEDED(link->SetDescription(description.c_str()));
    IPersistFile* file = nullptr;
    if (ok && SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        ok = SUCCEEDED(file->Save(path.c_str(), TRUE));
        file->Release();
    } else {
        ok = false;
    }
    link->Release();
    // Success only when the shortcut file stands there.
    DWORD attributes = GetFileAttributesW(path.c_str());
    return ok && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Waits, when the test asked for it, until the file KORVA_POWERSHELL_HOLD
// names exists. Ten minutes at most: a test that died without letting go
// leaves no process behind for good.
void holdUntilReleased() {
    std::wstring hold = korva::toWide(korva::getEnv("KORVA_POWERSHELL_HOLD"));
    if (hold.empty()) return;
    step("shortcuts: held");
    const ULONGLONG until = GetTickCount64() + 10 * 60 * 1000;
    while (GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < until) Sleep(20);
    step("shortcuts: let go");
}

int shortcuts(std::wstring_view script) {
    constexpr std::wstring_view stopOnError = L"$ErrorActionPreference='Stop'; ";
    const bool stop = script.starts_with(stopOnError);
    if (stop) script.remove_prefix(stopOnError.size());
    static const std::vector<std::wstring_view> pieces = {
        L"$w=New-Object -ComObject WScript.Shell; $s=$w.CreateShortcut('",
        L"'); $s.TargetPath='",
        L"'; $s.WorkingDirectory='",
        L"'; $s.Description='",
        L"'; $s.Save(); $t=$w.CreateShortcut('",
        L"'); $t.TargetPath='",
        L"'; $t.WorkingDirectory='",
        L"'; $t.Description='",
        L"'; $t.Save()",
    };
    auto literals = matchScript(script, pieces);
    if (!literals) return exitNotUnderstood;
    const auto& l = *literals;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return exitFailed;
    bool desktop = makeShortcut(l[0], l[1], l[2], l[3]);
    if (!desktop && stop) {
        CoUninitialize();
        return exitFailed;
    }
    // Without the stop, a failed statement does not end the script.
    bool startMenu = makeShortcut(l[4], l[5], l[6], l[7]);
    CoUninitialize();
    holdUntilReleased();
    return startMenu ? 0 : exitFailed;
}

// Reads the decimal digits at `pos` (at most 19, so that they fit).
std::optional<uint64_t> number(std::wstring_view script, size_t& pos) {
    uint64_t value = 0;
    size_t digits = 0;
    while (pos < script.size() && script[pos] >= L'0' && script[pos] <= L'9' && digits < 19) {
        value = value * 10 + static_cast<uint64_t>(script[pos] - L'0');
        ++pos;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

// The self-removal script: Start-Sleep, then Get-Item of the path, and
// Remove-Item of a path only when the item is there with the length and the
// last-write ticks the script names.
int selfRemoval(std::wstring_view script) {
    constexpr std::wstring_view sleep = L"Start-Sleep -Seconds ";
    if (!script.starts_with(sleep)) return exitNotUnderstood;
    size_t pos = sleep.size();
    auto seconds = number(script, pos);
    if (!seconds || *seconds > 9999) return exitNotUnderstood;
    // The rest: one literal, the length, the ticks, one literal.
    std::wstring_view rest = script.substr(pos);
    constexpr std::wstring_view getItem = L"; $f = Get-Item -LiteralPath '";
    constexpr std::wstring_view afterPath = L"' -Force -ErrorAction SilentlyContinue; if ($f -and $f.Length -eq ";
    constexpr std::wstring_view afterLength = L" -and $f.LastWriteTimeUtc.Ticks -eq ";
    constexpr std::wstring_view removeItem = L") { Remove-Item -LiteralPath '";
    constexpr std::wstring_view end = L"' -Force }";
    // The first literal ends where afterPath begins; its quotes are read by
    // matchScript's rule.
    size_t lengthAt = rest.find(afterPath);
    if (lengthAt == std::wstring_view::npos) return exitNotUnderstood;
    auto probed = matchScript(rest.substr(0, lengthAt + 1), {getItem, L"'"});
    if (!probed) return exitNotUnderstood;
    pos = lengthAt + afterPath.size();
    auto length = number(rest, pos);
    if (!length || rest.substr(pos, afterLength.size()) != afterLength) return exitNotUnderstood;
    pos += afterLength.size();
    auto ticks = number(rest, pos);
    if (!ticks) return exitNotUnderstood;
    auto removed = matchScript(rest.substr(pos), {removeItem, end});
    if (!removed) return exitNotUnderstood;

    step("self-removal: sleeping");
    Sleep(static_cast<DWORD>(*seconds) * 1000);
    // As on a slow machine, where PowerShell itself takes its time to start:
    // acts only once the test says so.
    std::wstring go = korva::toWide(korva::getEnv("KORVA_POWERSHELL_GO"));
    if (!go.empty()) {
        step("self-removal: waiting for the word");
        while (GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    }
    struct Done {
        std::wstring go;
        ~Done() {
            if (go.empty()) return;
            step(DeleteFileW(go.c_str()) ? "self-removal: done" : "self-removal: done; the word stays: " +
                                                                   std::to_string(GetLastError()));
        }
    } done{go};
    // Get-Item with -Force finds hidden items too; a missing one is no error
    // (SilentlyContinue), and a folder has no Length.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW((*probed)[0].c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
    }
    const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    // .NET's ticks count from 0001-01-01, FILETIME's from 1601-01-01.
    const uint64_t lastWrite = ((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                data.ftLastWriteTime.dwLowDateTime) + 504911232000000000ULL;
    if (size != *length || lastWrite != *ticks) {
        return 0;
    }
    const std::wstring& path = (*removed)[0];
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return exitFailed;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    return DeleteFileW(path.c_str()) ? 0 : exitFailed;
}

bool sameArgs(const std::vector<std::wstring>& args, const std::array<std::wstring_view, 5>& options) {
    if (args.size() != options.size() + 2) return false;
    for (size_t i = 0; i < options.size(); ++i) {
        if (args[i + 1] != options[i]) return false;
    }
    return true;
}

}  // namespace

int wmain() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args;
    for (int i = 0; argv != nullptr && i < count; ++i) args.emplace_back(argv[i]);
    if (argv != nullptr) LocalFree(argv);

    record(args);
    if (korva::envExists("KORVA_POWERSHELL_FAIL")) return exitFailed;

    if (sameArgs(args, {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-Command"})) {
        return shortcuts(args.back());
    }
    if (sameArgs(args, {L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden", L"-Command"})) {
        return selfRemoval(args.back());
    }
    return exitNotUnderstood;
}
