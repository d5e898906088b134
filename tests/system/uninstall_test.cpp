// The uninstall mode: run in this process with its message boxes answered by
// a probe thread, and run by a copy of the installer in a process of its own
// to see its file removed after it ends.
#include "system/uninstall.h"
#include "ui/report.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/text.h"
#include "payload/extract.h"
#include "system/process.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/shell_readback.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using ::testing::ElementsAre;
using testing::SeenBox;
using testing::standinPath;

constexpr const char* entryKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";
constexpr const char* doneTitle = "KorvaLendo verwijderd";
constexpr const char* doneText =
    "KorvaLendo is verwijderd. Je lokale administratie, backups en herstelgegevens zijn bewust niet verwijderd.";

bool exists(const std::string& path) { return GetFileAttributesW(winPath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// An installed KorvaLendo in a temporary profile: the 16 program files (one
// read-only), Resources with a tree, the uninstaller, a backup of an earlier
// install, a file of the user's in the install directory, the application's
// own data beside it, both shortcuts and the uninstall entry.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        localAppData = root / "Local";
        profile = root / "Profile";
        appData = root / "Roaming";
        install = localAppData + "\\Programs\\KorvaLendo";
        desktopShortcut = profile + "\\Desktop\\KorvaLendo.lnk";
        startMenuShortcut = appData + "\\Microsoft\\Windows\\Start Menu\\Programs\\KorvaLendo.lnk";
        powershellLog = root / "powershell.log";

        // The stand-ins for tasklist.exe and powershell.exe, then the system
        // directory with reg.exe.
        env.set("PATH", standinPath("powershell") + ";" + standinPath("tasklist") + ";" + getEnv("PATH"));
        env.set("LOCALAPPDATA", localAppData);
        env.set("USERPROFILE", profile);
        env.set("APPDATA", appData);
        env.set(testing::powershellLogVariable, powershellLog);
        // The self-removal command names this test program: the stand-in
        // records it and does nothing.
        env.set(testing::powershellFailVariable, "1");
        // The shell's desktop is the profile's.
        shellDesktop.emplace(profile + "\\Desktop");
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo");
    }

    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo");
        shellDesktop.reset();
    }

    void populate() {
        for (std::string_view name : requiredReleaseFiles) {
            testing::writeText(install + "\\" + std::string(name), name);
        }
        SetFileAttributesW(toWide(install + "\\KorvaLendo.Core.dll").c_str(), FILE_ATTRIBUTE_READONLY);
        testing::writeText(install + "\\Resources\\nl\\teksten.json", "{}");
        testing::writeText(install + "\\Resources\\logo.png", "png");
        SetFileAttributesW(toWide(install + "\\Resources\\logo.png").c_str(), FILE_ATTRIBUTE_READONLY);
        for (const auto& path : kept()) {
            testing::writeText(path, "kept");
        }
        testing::writeText(desktopShortcut, "lnk");
        testing::writeText(startMenuShortcut, "lnk");
        std::string add = "reg.exe ADD " + std::string(entryKey);
        ASSERT_EQ(testing::runAndWait(add + " /v DisplayName /t REG_SZ /d KorvaLendo /f"), 0);
        ASSERT_EQ(testing::runAndWait(add + " /v NoModify /t REG_DWORD /d 1 /f"), 0);
    }

    // What the uninstall mode leaves in place.
    std::vector<std::string> kept() const {
        return {
            install + "\\KorvaLendo.Uninstall.exe",
            install + "\\Update\\InstallerRollback\\20240501-101500\\KorvaLendo.exe",
            install + "\\notities.txt",
            install + "\\KorvaLendo.exe.tmp",
            localAppData + "\\KorvaLendo\\administratie.db",
            profile + "\\Desktop\\Andere.lnk",
        };
    }

    // Runs the uninstall mode here, pressing OK on every box it shows; its
    // result goes to `completed`.
    std::vector<SeenBox> runUninstall() {
        testing::MessageBoxProbe probe;
        completed = uninstall([](std::string_view title, std::string_view text, uintptr_t flags) {
            messageBox(title, text, flags);
        });
        return probe.seen();
    }

    // The recorded self-removal command, once the stand-in has run.
    std::optional<testing::PowerShellRun> selfRemovalRun() {
        std::optional<testing::PowerShellRun> found;
        waitUntil([&] {
            for (auto& run : testing::readPowerShellLog(powershellLog)) {
                if (run.args.size() > 2 && run.args[2] == "-WindowStyle") found = run;
            }
            return found.has_value();
        });
        return found;
    }

    testing::TempDir root;
    testing::ScopedEnvChanges env;
    std::optional<testing::ShellDesktop> shellDesktop;
    std::string localAppData, profile, appData, install, desktopShortcut, startMenuShortcut, powershellLog;
    std::optional<bool> completed;
};

// The closing box of a run that went through to the end.
void expectClosingBox(const std::vector<SeenBox>& boxes) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, doneTitle);
    EXPECT_EQ(boxes[0].text, doneText);
    EXPECT_EQ(boxes[0].icon, static_cast<UINT>(MB_ICONINFORMATION));
    // No owner window in this mode.
    EXPECT_EQ(boxes[0].owner, nullptr);
}

TEST_F(UninstallTest, RemovesProgramFilesShortcutsAndEntryAndLeavesTheRest) {
    populate();

    auto boxes = runUninstall();

    expectClosingBox(boxes);
    EXPECT_EQ(completed, std::optional<bool>(true));
    for (std::string_view name : requiredReleaseFiles) {
        EXPECT_FALSE(exists(install + "\\" + std::string(name))) << name;
    }
    EXPECT_FALSE(exists(install + "\\Resources"));
    EXPECT_FALSE(exists(desktopShortcut));
    EXPECT_FALSE(exists(startMenuShortcut));
    EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
    EXPECT_TRUE(isDirectory(install));
    for (const auto& path : kept()) {
        EXPECT_TRUE(exists(path)) << path;
    }

    // The delayed self-removal of the running executable, started hidden,
    // naming the own file's size and last-write time.
    auto self = selfRemovalRun();
    ASSERT_TRUE(self.has_value());
    wchar_t own[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(own, GetFileExInfoStandard, &data));
    const std::string path = toUtf8(std::wstring(own, n));
    const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    const uint64_t ticks =
        ((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime) +
        504911232000000000ULL;
    EXPECT_THAT(self->args,
                ElementsAre("-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                            "Start-Sleep -Seconds 2; $f = Get-Item -LiteralPath '" + path +
                                "' -Force -ErrorAction SilentlyContinue; if ($f -and $f.Length -eq " +
                                std::to_string(size) + " -and $f.LastWriteTimeUtc.Ticks -eq " + std::to_string(ticks) +
                                ") { Remove-Item -LiteralPath '" + path + "' -Force }"));
}

// The script's two literals quote the path by doubling each single quote;
// the last-write time is written in .NET ticks (from 0001-01-01).
TEST(SelfRemovalScript, QuotesThePathAndNamesTheIdentity) {
    const std::string path = "C:\\Users\\Se\u00E1n O\u2019Brien's\\KorvaLendo.Uninstall.exe";
    const std::string quoted = "C:\\Users\\Se\u00E1n O\u2019\u2019Brien''s\\KorvaLendo.Uninstall.exe";
    EXPECT_EQ(selfRemovalScript(path, FileIdentity{7340032, 133000000000000000ULL}),
              "Start-Sleep -Seconds 2; $f = Get-Item -LiteralPath '" + quoted +
                  "' -Force -ErrorAction SilentlyContinue; if ($f -and $f.Length -eq 7340032 -and "
                  "$f.LastWriteTimeUtc.Ticks -eq 637911232000000000) { Remove-Item -LiteralPath '" +
                  quoted + "' -Force }");
}

// The script as the stand-in powershell.exe runs it: the file that ran goes;
// a file a later run put at its path (another size, or the same size written
// later) stays; a path with quotes is reached whole.
TEST(SelfRemovalScript, RemovesOnlyTheFileThatRan) {
    testing::TempDir dir;
    testing::ScopedEnv path("PATH", standinPath("powershell") + ";" + getEnv("PATH"));
    testing::ScopedEnv fail(testing::powershellFailVariable, std::nullopt);
    const std::string earlier = "uninstaller of the earlier install";
    const std::string sameSize = "uninstaller of the reinstalled one";
    ASSERT_EQ(sameSize.size(), earlier.size());
    struct Case {
        std::string file;
        // What stands at the path once the identity is read: nullopt for
        // the file that ran, "" for nothing, else the content of a new file.
        std::optional<std::string> after;
        bool stays;
    };
    const std::vector<Case> cases = {
        {dir / "KorvaLendo.Uninstall.exe", std::nullopt, false},
        {dir / "O\u2019Brien's\\KorvaLendo.Uninstall.exe", std::nullopt, false},
        {dir / "nieuw\\KorvaLendo.Uninstall.exe", "the reinstall's new uninstaller", true},
        {dir / "zelfde grootte\\KorvaLendo.Uninstall.exe", sameSize, true},
        {dir / "weg\\KorvaLendo.Uninstall.exe", "", false},
    };
    std::vector<StartedProcess> runs;
    for (const Case& c : cases) {
        testing::writeText(c.file, earlier);
        auto identity = fileIdentity(c.file);
        ASSERT_TRUE(identity.has_value()) << identity.error().message();
        if (c.after) {
            // A moment later the reinstall replaces it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(DeleteFileW(toWide(c.file).c_str()));
            if (!c.after->empty()) testing::writeText(c.file, *c.after);
        }
        auto run = startProcess("powershell.exe",
                                {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                                 selfRemovalScript(c.file, *identity)},
                                StartOptions{});
        ASSERT_TRUE(run.has_value()) << run.error().message();
        runs.push_back(std::move(*run));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(WaitForSingleObject(runs[i].process.get(), 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(runs[i].process.get(), &code);
        EXPECT_EQ(code, 0u) << cases[i].file;
        EXPECT_EQ(exists(cases[i].file), cases[i].stays) << cases[i].file;
        if (cases[i].stays) {
            EXPECT_EQ(testing::readText(cases[i].file), *cases[i].after);
        }
    }
}

TEST_F(UninstallTest, NothingInstalledShowsTheSameClosingBox) {
    auto boxes = runUninstall();

    expectClosingBox(boxes);
    EXPECT_EQ(completed, std::optional<bool>(true)) << "removing nothing is no failure";
    EXPECT_FALSE(exists(install));
    EXPECT_FALSE(exists(profile));
    EXPECT_FALSE(exists(appData));
    EXPECT_TRUE(selfRemovalRun().has_value());
}

TEST_F(UninstallTest, RunningApplicationRemovesNothing) {
    populate();
    // The application itself running from the install directory.
    std::string application = install + "\\KorvaLendo.exe";
    testing::copyTestFile(standinPath("bin\\sleeper.exe"), application);
    std::wstring commandLine = L"\"" + toWide(application) + L"\" 60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &startup, &info));

    auto boxes = runUninstall();
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);

    EXPECT_EQ(completed, std::optional<bool>(false)) << "refused, it removed nothing";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "KorvaLendo verwijderen");
    EXPECT_EQ(boxes[0].text, "Sluit KorvaLendo eerst volledig af.");
    EXPECT_EQ(boxes[0].icon, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(boxes[0].owner, nullptr);
    for (std::string_view name : requiredReleaseFiles) {
        EXPECT_TRUE(exists(install + "\\" + std::string(name))) << name;
    }
    EXPECT_TRUE(exists(install + "\\Resources\\logo.png"));
    EXPECT_TRUE(exists(desktopShortcut));
    EXPECT_TRUE(exists(startMenuShortcut));
    EXPECT_TRUE(testing::readRegistryKey(entryKey).has_value());
    // No self-removal either.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(testing::readPowerShellLog(powershellLog).empty());
}

// The desktop shortcut goes from the desktop the shell names now and from the
// profile's Desktop, where earlier versions put it. A desktop moved since the
// install leaves the shortcut in its old place; the user's own files stay.
TEST_F(UninstallTest, DesktopShortcutGoesFromTheShellsDesktopAndTheProfiles) {
    struct Case {
        const char* name;
        std::string shellDesktop;  // a folder that stands
        std::vector<std::string> shortcuts;  // KorvaLendo.lnk in each of these folders
        std::vector<std::string> staying;  // of those
    };
    const std::string cloud = profile + "\\OneDrive\\Bureaublad";
    const std::string moved = root / "Elders\\Bureaublad";
    const std::string profileDesktop = profile + "\\Desktop";
    const Case cases[] = {
        {"cloud folder", cloud, {cloud}, {}},
        {"cloud folder and an earlier version's", cloud, {cloud, profileDesktop}, {}},
        {"moved since the install", moved, {cloud, profileDesktop}, {cloud}},
        {"plain", profileDesktop, {profileDesktop}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        populate();
        for (const std::string& folder : {cloud, moved}) {
            ASSERT_FALSE(mkdirAll(folder)) << folder;
            testing::writeText(folder + "\\Andere.lnk", "lnk");
        }
        ASSERT_FALSE(removePath(desktopShortcut));
        for (const std::string& folder : c.shortcuts) {
            testing::writeText(folder + "\\KorvaLendo.lnk", "lnk");
        }
        testing::ShellDesktop::set(c.shellDesktop);

        expectClosingBox(runUninstall());

        for (const std::string& folder : {cloud, moved, profileDesktop}) {
            bool stays = std::find(c.staying.begin(), c.staying.end(), folder) != c.staying.end();
            EXPECT_EQ(exists(folder + "\\KorvaLendo.lnk"), stays) << folder;
        }
        EXPECT_TRUE(exists(cloud + "\\Andere.lnk"));
        EXPECT_TRUE(exists(moved + "\\Andere.lnk"));
        EXPECT_FALSE(exists(startMenuShortcut));
        EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
        for (const std::string& folder : c.staying) {
            ASSERT_FALSE(removePath(folder + "\\KorvaLendo.lnk"));
        }
    }
}

TEST_F(UninstallTest, UnfindableTasklistAndRegExeStillRemoveTheFiles) {
    populate();
    // Only the stand-in powershell.exe along PATH: the application check and
    // the removal of the entry fail, and the run goes on.
    env.set("PATH", standinPath("powershell"));

    auto boxes = runUninstall();

    expectClosingBox(boxes);
    EXPECT_EQ(completed, std::optional<bool>(true));
    EXPECT_FALSE(exists(install + "\\KorvaLendo.exe"));
    EXPECT_FALSE(exists(install + "\\Resources"));
    EXPECT_FALSE(exists(desktopShortcut));
    EXPECT_TRUE(testing::readRegistryKey(entryKey).has_value());
    EXPECT_TRUE(selfRemovalRun().has_value());
}

TEST_F(UninstallTest, FileInUseStaysAndTheRestGoes) {
    populate();
    std::string busy = install + "\\KorvaLendo.Energy.dll";
    HANDLE held = CreateFileW(toWide(busy).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    auto boxes = runUninstall();
    CloseHandle(held);

    expectClosingBox(boxes);
    EXPECT_EQ(completed, std::optional<bool>(true)) << "a file left behind is no failure";
    EXPECT_TRUE(exists(busy));
    EXPECT_FALSE(exists(install + "\\KorvaLendo.exe"));
    EXPECT_FALSE(exists(install + "\\VERSION.txt"));
    EXPECT_FALSE(exists(install + "\\Resources"));
}

TEST_F(UninstallTest, EmptyVariablesRemoveNothingRelativeToTheCurrentDirectory) {
    populate();
    // The paths an empty variable would leave, relative to the current
    // directory, all filled.
    testing::TempDir current;
    std::vector<std::string> relative = {
        current / "Programs\\KorvaLendo\\KorvaLendo.exe",
        current / "Programs\\KorvaLendo\\VERSION.txt",
        current / "Programs\\KorvaLendo\\Resources\\logo.png",
        current / "Desktop\\KorvaLendo.lnk",
        current / "Microsoft\\Windows\\Start Menu\\Programs\\KorvaLendo.lnk",
    };
    for (const auto& path : relative) {
        testing::writeText(path, "mine");
    }
    env.set("LOCALAPPDATA", "");
    env.set("USERPROFILE", std::nullopt);
    env.set("APPDATA", "");
    // Nor does the shell know a desktop.
    testing::ShellDesktop::set(root / "Nergens\\Bureaublad");
    std::vector<SeenBox> boxes;
    {
        testing::ScopedCurrentDirectory there(current.path());
        boxes = runUninstall();
    }

    expectClosingBox(boxes);
    for (const auto& path : relative) {
        EXPECT_TRUE(exists(path)) << path;
    }
    // What needs none of the three still goes.
    EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
    // And nothing of the real install is touched without its location.
    EXPECT_TRUE(exists(install + "\\KorvaLendo.exe"));
    EXPECT_TRUE(exists(desktopShortcut));
}

// The installer copied into the install directory as its uninstaller and run
// with "/uninstall" in a process of its own: after its closing box is
// answered it ends, and its own file is gone about two seconds later.
TEST_F(UninstallTest, UninstallerFileIsGoneShortlyAfterItEnds) {
    // A profile whose name the self-removal script must quote.
    localAppData = root / "Se\u00E1n O\u2019Brien's\\Local";
    install = localAppData + "\\Programs\\KorvaLendo";
    env.set("LOCALAPPDATA", localAppData);
    env.set(testing::powershellFailVariable, std::nullopt);
    populate();
    std::string uninstaller = install + "\\KorvaLendo.Uninstall.exe";
    std::string setup = testing::testProgramDirectory() + "\\..\\..\\" KORVA_SETUP_FILE_NAME;
    ASSERT_TRUE(CopyFileW(winPath(setup).c_str(), winPath(uninstaller).c_str(), FALSE)) << setup;

    std::wstring commandLine = L"\"" + toWide(uninstaller) + L"\" /uninstall";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    CloseHandle(info.hThread);
    std::vector<SeenBox> boxes;
    {
        testing::MessageBoxProbe probe(info.dwProcessId);
        bool ended = WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0;
        boxes = probe.seen();
        if (!ended) TerminateProcess(info.hProcess, 1);
        ASSERT_TRUE(ended);
    }
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    bool presentAtEnd = exists(uninstaller);

    EXPECT_EQ(code, 0u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, doneTitle);
    EXPECT_EQ(boxes[0].text, doneText);
    EXPECT_FALSE(exists(install + "\\KorvaLendo.exe"));
    EXPECT_TRUE(presentAtEnd);
    auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return !exists(uninstaller); }));
    std::cout << "uninstaller gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count()
              << " ms after its process ended\n";
    EXPECT_TRUE(exists(install + "\\notities.txt"));
}

}  // namespace
}  // namespace korva
