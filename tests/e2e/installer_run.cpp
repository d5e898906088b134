#include "tests/e2e/installer_run.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

#include "base/files/fs.h"
#include "base/text.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/testing.h"

namespace korva::testing {

namespace {

// The geometry of the window's controls at 96 dpi, in client coordinates;
// at other scalings each figure is scaled by the window's dpi / 96.
constexpr RECT statusRect{42, 112, 42 + 530, 112 + 30};
constexpr int fillLeft = 42;
constexpr int fillTop = 178;
constexpr int fillHeight = 12;
constexpr std::chrono::milliseconds pollInterval{5};

UINT dpiOfWindow(HWND window) {
    UINT dpi = GetDpiForWindow(window);
    return dpi != 0 ? dpi : 96;
}

std::wstring upper(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// A window's rectangle in client coordinates of `parent`.
RECT rectInParent(HWND child, HWND parent) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

struct FindMain {
    DWORD processId;
    HWND found = nullptr;
};

BOOL CALLBACK findMainWindow(HWND window, LPARAM parameter) {
    auto* state = reinterpret_cast<FindMain*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == state->processId && className(window) == "KorvaLendoProductionInstaller") {
        state->found = window;
        return FALSE;
    }
    return TRUE;
}

struct FindControls {
    explicit FindControls(HWND window) : parent(window), dpi(dpiOfWindow(window)) {}
    HWND parent;
    UINT dpi;
    HWND status = nullptr;
    std::vector<HWND> bars;  // the track and the fill, in the order listed
};

BOOL CALLBACK findControls(HWND child, LPARAM parameter) {
    auto* state = reinterpret_cast<FindControls*>(parameter);
    if (GetParent(child) != state->parent || _wcsicmp(toWide(className(child)).c_str(), L"STATIC") != 0) {
        return TRUE;
    }
    RECT r = rectInParent(child, state->parent);
    auto scaled = [state](int length) { return MulDiv(length, static_cast<int>(state->dpi), 96); };
    RECT status{scaled(statusRect.left), scaled(statusRect.top), scaled(statusRect.left) + scaled(530),
                scaled(statusRect.top) + scaled(30)};
    if (EqualRect(&r, &status)) {
        state->status = child;
    }
    if (r.left == scaled(fillLeft) && r.top == scaled(fillTop) && r.bottom - r.top == scaled(fillHeight)) {
        state->bars.push_back(child);
    }
    return TRUE;
}

}  // namespace

HWND findStatusLine(HWND installerWindow) {
    FindControls controls{installerWindow};
    EnumChildWindows(installerWindow, findControls, reinterpret_cast<LPARAM>(&controls));
    return controls.status;
}

std::wstring environmentBlock(const EnvironmentChanges& changes) {
    // name (upper case) -> entry "Name=value"
    std::map<std::wstring, std::wstring> entries;
    std::vector<std::wstring> drives;  // the hidden "=C:=C:\..." entries
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
            std::wstring entry(p);
            if (entry[0] == L'=') {
                drives.push_back(entry);
                continue;
            }
            auto eq = entry.find(L'=');
            entries[upper(entry.substr(0, eq))] = entry;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        std::wstring wname = toWide(name);
        if (value) {
            entries[upper(wname)] = wname + L"=" + toWide(*value);
        } else {
            entries.erase(upper(wname));
        }
    }
    std::wstring out;
    for (const auto& entry : drives) out += entry + L'\0';
    for (const auto& [name, entry] : entries) out += entry + L'\0';
    out += L'\0';
    return out;
}

InstallerProcess::InstallerProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& currentDirectory, const EnvironmentChanges& environment) {
    std::wstring commandLine = L"\"" + toWide(program) + L"\"";
    for (const auto& arg : args) commandLine += L" " + toWide(arg);
    std::wstring block = environmentBlock(environment);
    std::wstring directory = toWide(currentDirectory);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!createProcessTriedAgain([&] {
            return CreateProcessW(toWide(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(), directory.c_str(),
                                  &startup, &info) != 0;
        })) {
        ADD_FAILURE() << "cannot start " << program << ": " << systemText(GetLastError());
        return;
    }
    thread_.reset(info.hThread);
    process_.reset(info.hProcess);
    id_ = info.dwProcessId;
    threadId_ = info.dwThreadId;
}

void InstallerProcess::resume() {
    if (thread_) {
        ResumeThread(thread_.get());
        thread_.reset();
    }
}

InstallerProcess::~InstallerProcess() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.get(), 255);
        WaitForSingleObject(process_.get(), 5000);
    }
}

void InstallerProcess::endChildren() const {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    std::vector<std::pair<DWORD, DWORD>> processes;  // id, parent
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        processes.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    std::vector<DWORD> parents{id_};
    for (size_t i = 0; i < parents.size(); ++i) {
        for (const auto& [id, parent] : processes) {
            if (parent != parents[i] || std::ranges::find(parents, id) != parents.end()) continue;
            parents.push_back(id);
            UniqueHandle child(OpenProcess(PROCESS_TERMINATE, FALSE, id));
            if (child) TerminateProcess(child.get(), 9);
        }
    }
}

std::optional<DWORD> InstallerProcess::wait(std::chrono::milliseconds timeout) {
    if (!process_ || WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

void PrintTo(const ProgressState& state, std::ostream* out) {
    *out << "\"" << state.status << "\" " << state.fillWidth;
}

WindowProbe::WindowProbe(DWORD processId) : processId_(processId), thread_([this] { run(); }) {}

WindowProbe::~WindowProbe() {
    stop_ = true;
    thread_.join();
}

void WindowProbe::onState(const ProgressState& state, std::function<void(HWND)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.emplace_back(state, std::move(action));
}

void WindowProbe::run() {
    while (!stop_) {
        poll();
        std::this_thread::sleep_for(pollInterval);
    }
}

void WindowProbe::poll() {
    if (window_ == nullptr) {
        FindMain main{processId_};
        EnumWindows(findMainWindow, reinterpret_cast<LPARAM>(&main));
        if (main.found == nullptr) return;
        FindControls controls{main.found};
        EnumChildWindows(main.found, findControls, reinterpret_cast<LPARAM>(&controls));
        // Track and fill lie on the same place; children are listed in the
        // order they were made, and the fill is made last. Until both are
        // made, the window is not ready to be read.
        if (controls.status == nullptr || controls.bars.size() != 2) return;
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = main.found;
        status_ = controls.status;
        fill_ = controls.bars.back();
    }
    if (!IsWindow(window_)) return;
    // The text and the width are read apart, and a text read from another
    // process while it changes can come out cut short: the width is read
    // before and after the text, the text twice, and the pair is kept only
    // when neither changed in between. The text then belongs to that
    // width's step or, already set, to the next one.
    auto width = [this] {
        RECT r;
        return GetWindowRect(fill_, &r) ? static_cast<int>(r.right - r.left) : -1;
    };
    int before = width();
    std::string text = windowText(status_);
    ProgressState state{windowText(status_), width()};
    if (before < 0 || state.fillWidth != before || state.status != text) return;

    std::vector<std::function<void(HWND)>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!states_.empty() && states_.back() == state) return;
        states_.push_back(state);
        for (auto it = actions_.begin(); it != actions_.end();) {
            if (it->first.status == state.status && state.fillWidth >= it->first.fillWidth) {
                due.push_back(std::move(it->second));
                it = actions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& action : due) action(window_);
}

std::vector<ProgressState> WindowProbe::states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

bool WindowProbe::sawWindow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_ != nullptr;
}

WindowLog::WindowLog(DWORD threadId, const std::string& library, std::string file) : file_(std::move(file)) {
    library_ = LoadLibraryW(toWide(library).c_str());
    if (library_ == nullptr) {
        ADD_FAILURE() << "cannot load " << library << ": " << systemText(GetLastError());
        return;
    }
    auto proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(library_, "korvaWindowLogHook")));
    hook_ = proc != nullptr ? SetWindowsHookExW(WH_CALLWNDPROC, proc, library_, threadId) : nullptr;
    if (hook_ == nullptr) {
        ADD_FAILURE() << "cannot hook the installer's UI thread: " << systemText(GetLastError());
    }
}

WindowLog::~WindowLog() {
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    if (library_ != nullptr) FreeLibrary(library_);
}

std::vector<WindowLog::Change> WindowLog::changes() const {
    std::vector<Change> changes{{0, {"Installatie voorbereiden...", 1}}};
    auto data = readFile(file_);
    if (!data) return changes;
    std::string text(data->begin(), data->end());
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t tab1 = line.find('\t');
        size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        Change next{std::strtoull(line.c_str(), nullptr, 10), changes.back().state};
        std::string kind = line.substr(tab1 + 1, tab2 - tab1 - 1);
        if (kind == "status") {
            next.state.status = line.substr(tab2 + 1);
        } else if (kind == "fill") {
            next.state.fillWidth = std::atoi(line.c_str() + tab2 + 1);
        }
        if (!(next.state == changes.back().state)) changes.push_back(next);
    }
    return changes;
}

std::vector<WindowLog::Text> WindowLog::texts() const {
    std::vector<Text> texts;
    auto data = readFile(file_);
    if (!data) return texts;
    std::string content(data->begin(), data->end());
    for (size_t pos = 0; pos < content.size();) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) break;
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> fields;
        for (size_t at = 0, tab = 0; fields.size() < 6; at = tab + 1) {
            tab = fields.size() == 5 ? std::string::npos : line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
        }
        if (fields.size() != 6 || fields[1] != "text") continue;
        Text text;
        std::sscanf(fields[2].c_str(), "%ld,%ld", &text.box.cx, &text.box.cy);
        std::sscanf(fields[3].c_str(), "%ld,%ld", &text.extent.cx, &text.extent.cy);
        text.fontHeight = std::atoi(fields[4].c_str());
        text.text = fields[5];
        texts.push_back(text);
    }
    return texts;
}

std::vector<std::string> WindowLog::shownWindows() const {
    std::vector<std::string> shown;
    auto data = readFile(file_);
    if (!data) return shown;
    std::string text(data->begin(), data->end());
    const std::string kind = "\tshown\t";
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (size_t at = line.find(kind); at != std::string::npos) shown.push_back(line.substr(at + kind.size()));
    }
    return shown;
}

std::vector<ProgressState> WindowLog::states() const {
    std::vector<ProgressState> states;
    for (const auto& change : changes()) states.push_back(change.state);
    return states;
}

std::vector<std::pair<std::string, uint64_t>> WindowLog::durations() const {
    std::vector<Change> all = changes();
    std::vector<std::pair<std::string, uint64_t>> out;
    for (size_t i = 1; i < all.size(); ++i) {
        uint64_t until = i + 1 < all.size() ? all[i + 1].time : GetTickCount64();
        if (!out.empty() && out.back().first == all[i].state.status) {
            out.back().second += until - all[i].time;
        } else {
            out.emplace_back(all[i].state.status, until - all[i].time);
        }
    }
    return out;
}

}  // namespace korva::testing
