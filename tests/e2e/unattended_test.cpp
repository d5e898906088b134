// Unattended runs through the real installer under Wine, as a package
// manager, a management tool or the program's own updater starts it: with
// /quiet no window shows and no box, with /passive the window shows and no
// box, nothing is started afterwards, the outcome is the exit code of one
// table, and /log keeps a log of the run. /? and an unknown argument change
// nothing.
#include <windows.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_lock.h"
#include "base/files/fs.h"
#include "base/handle.h"
#include "base/text.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/file_hold.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/small_volume.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* installerClass = "KorvaLendoProductionInstaller";

// The steps of an unattended run: no start of KorvaLendo.
std::vector<ProgressState> unattendedSteps() {
    std::vector<ProgressState> steps = successSteps;
    steps.erase(steps.begin() + 5);
    return steps;
}

// A path as one argument of a command line.
std::string quoted(const std::string& path) {
    std::string text = "\"";
    text += path;
    text += '"';
    return text;
}

// A file another process is still writing: read sharing its writes.
std::string readLive(const std::string& path) {
    UniqueHandle file(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    return text;
}

// The log as the run wrote it: each status, then the code.
std::string logOf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}
std::vector<std::string> statusLines(const std::vector<ProgressState>& steps) {
    std::vector<std::string> lines;
    for (const auto& step : steps) lines.push_back(step.status);
    return lines;
}

// The visible top-level windows of a process, by class name.
std::vector<std::string> visibleWindowsOf(DWORD processId) {
    struct Seen {
        DWORD processId;
        std::vector<std::string> classes;
    } seen{processId, {}};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Seen*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->processId && IsWindowVisible(window)) s->classes.push_back(className(window));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&seen));
    return seen.classes;
}

// Whether KorvaLendo was started: its report, or a process of its name. (It
// writes the report and ends; a start seen by neither check is impossible
// once the installer has ended, as the installer starts it before it ends.)
bool applicationStarted(const Profile& profile) {
    if (exists(profile.report)) return true;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, L"KorvaLendo.exe") == 0) return true;
    }
    return exists(profile.report);
}

// What an unattended install leaves: installed as an interactive run
// installs, with the entry and both shortcuts, and nothing started.
void expectInstalledUnattended(const Outcome& outcome, const Profile& profile) {
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0));
    EXPECT_THAT(outcome.boxes, IsEmpty()) << describe(outcome.boxes);
    EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
    expectShortcuts(profile);
    expectUninstallEntry(outcome, profile, realInstaller(), sampleRelease());
    EXPECT_FALSE(applicationStarted(profile)) << "KorvaLendo was started";
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), IsEmpty());
}

// A quiet install, held in its shell step while the test looks at the
// screen: no window shows and no box at any moment (the UI thread's hook logs
// every top-level window it shows, the probe every box of the process), it
// installs, starts nothing, and its log holds each status and the code.
// Its window exists, never shown, for Windows to tell it of the end of the
// session.
TEST_F(EndToEnd, QuietInstallShowsNothingAndStartsNothing) {
    Profile profile("Jan de Vries");
    const std::string log = profile.downloads + "\\installatie.log";
    TempDir holdDir;
    const std::string letGo = holdDir / "let go";
    std::vector<std::string> visibleWhileHeld{"(not looked at)"};
    bool heldSeen = false;
    Outcome outcome = run(
        realInstaller(), profile, {"/quiet", "/log", quoted(log)}, {{"KORVA_POWERSHELL_HOLD", letGo}}, {},
        IDOK, [&](WindowProbe& window, MessageBoxProbe&) {
            heldSeen = waitUntil([&] { return readLive(log).find(successSteps[4].status) != std::string::npos; },
                                 60s);
            visibleWhileHeld = visibleWindowsOf(window.processId());
            writeText(letGo, "");
        });
    writeText(letGo, "");
    ASSERT_TRUE(heldSeen) << "the run never reached its shell step: " << readLive(log);
    EXPECT_THAT(visibleWhileHeld, IsEmpty());
    EXPECT_THAT(outcome.shown, IsEmpty()) << "a window was shown";
    expectInstalledUnattended(outcome, profile);
    std::vector<std::string> lines = statusLines(unattendedSteps());
    lines.push_back("Afsluitcode 0");
    EXPECT_EQ(readText(log), logOf(lines));
}

// A passive install shows the window with every step but the start, and no
// box.
TEST_F(EndToEnd, PassiveInstallShowsTheWindowAndNoBox) {
    Profile profile("Jan de Vries");
    Outcome outcome = run(realInstaller(), profile, {"/PASSIVE"});
    EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(unattendedSteps())));
    EXPECT_THAT(outcome.shown, ::testing::Contains(installerClass));
    expectInstalledUnattended(outcome, profile);
}

// ---- Each way a run ends, by its code ------------------------------------------------

struct CodeCase {
    const char* name;
    std::vector<std::string> args;
    DWORD code;
    // Set up before the run (and its folder); what it returns lives until the
    // run has been judged. Nothing when the case cannot be made here.
    std::function<std::shared_ptr<void>(const Profile&)> prepare = {};
    EnvironmentChanges environment = {};
    // Done once the window shows the first step, held there by tasklist.
    bool closeAtFirstStep = false;
    // The last line of the log before the code, where it is kept.
    std::string lastLine = {};
    // Whether an earlier install stands (else the profile has no install
    // folder).
    bool earlierInstall = true;
};

void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }

// Sent, so that the close is handled when the call returns: before the
// check it waits on lets the run go on.
void closeNow(HWND window) { SendMessageTimeoutW(window, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_NORMAL, 30000, nullptr); }

class Code : public EndToEnd, public ::testing::WithParamInterface<CodeCase> {};

// What the refused run leaves is exactly what stood: the earlier install
// without a backup folder, or no install folder at all, and nothing in TEMP;
// it shows no box, and a quiet one no window.
TEST_P(Code, FromTheOutcomeThatGivesIt) {
    const CodeCase& c = GetParam();
    std::unique_ptr<SmallProfile> small;
    std::unique_ptr<Profile> plain;
    if (c.name == std::string("DiskTooSmall")) {
        small = std::make_unique<SmallProfile>(24 * 1024 * 1024);
        if (!small->volume->mounted()) GTEST_SKIP() << small->volume->reason();
    } else {
        plain = std::make_unique<Profile>("Jan de Vries");
        if (c.earlierInstall) seedEarlierInstall(*plain);
    }
    const Profile& profile = small ? small->profile : *plain;
    const std::string log = profile.downloads + "\\installatie.log";
    std::vector<std::string> args = c.args;
    if (!c.lastLine.empty()) {
        args.push_back("/log");
        args.push_back(quoted(log));
    }
    Tree before = snapshot(profile.root());
    std::shared_ptr<void> held;
    if (c.prepare) held = c.prepare(profile);
    TempDir goDir;
    const std::string go = goDir / "go";
    EnvironmentChanges environment = c.environment;
    std::function<void(WindowProbe&)> prepare;
    if (c.closeAtFirstStep) {
        environment["KORVA_TASKLIST_GO"] = go;
        prepare = [go](WindowProbe& window) {
            window.onState(successSteps[0], [go](HWND w) {
                closeNow(w);
                writeText(go, "");
            });
        };
    }
    Outcome outcome = run(realInstaller(), profile, args, environment, prepare);
    writeText(go, "");
    held.reset();

    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(c.code));
    EXPECT_THAT(outcome.boxes, IsEmpty()) << describe(outcome.boxes);
    const bool quiet = std::find(c.args.begin(), c.args.end(), "/quiet") != c.args.end();
    if (quiet) {
        EXPECT_THAT(outcome.shown, IsEmpty()) << "a window was shown";
    }
    Tree after = snapshot(profile.root());
    if (!c.lastLine.empty()) {
        std::string text = readText(log);
        EXPECT_TRUE(text.ends_with(c.lastLine + "\r\nAfsluitcode " + std::to_string(c.code) + "\r\n")) << text;
        after.erase("Gebruikers\\Jan de Vries\\Downloads\\installatie.log");
    }
    EXPECT_EQ(after, before) << "the refused run changed the profile";
    EXPECT_FALSE(applicationStarted(profile));
    EXPECT_FALSE(readRegistryKey(uninstallKey));
}

const CodeCase codeCases[] = {
    {
        .name = "ApplicationRunning",
        .args = {"/quiet"},
        .code = 170,
        .prepare = [](const Profile&) -> std::shared_ptr<void> { return std::make_shared<RunningApplication>(); },
        .lastLine = "sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw",
    },
    {
        .name = "AnotherRunHoldsTheLock",
        .args = {"/quiet"},
        .code = 1618,
        .prepare = [](const Profile& profile) -> std::shared_ptr<void> {
            auto lock = takeRunLock(profile.install);
            EXPECT_TRUE(lock && *lock) << "the test could not take the run lock";
            return lock && *lock ? std::make_shared<RunLock>(std::move(**lock)) : nullptr;
        },
        .lastLine = "KorvaLendo wordt al ge\xC3\xAFnstalleerd of verwijderd. Wacht tot dat klaar is en probeer het "
                    "daarna opnieuw.",
    },
    {
        .name = "SqliteRuntimeMissing",
        .args = {"/passive"},
        .code = 1150,
        .prepare = [](const Profile&) -> std::shared_ptr<void> { return std::make_shared<SystemSqlite>(std::nullopt); },
    },
    {
        .name = "FileHeldByAnotherProgram",
        .args = {"/quiet"},
        .code = 32,
        .prepare = [](const Profile& profile) -> std::shared_ptr<void> {
            return std::make_shared<FileHold>(profile.install + "\\KorvaLendo.Energy.dll", 0);
        },
    },
    {
        .name = "DiskTooSmall",
        .args = {"/quiet"},
        .code = 112,
    },
    {
        .name = "PassiveWindowClosed",
        .args = {"/passive"},
        .code = 1602,
        .closeAtFirstStep = true,
        .lastLine = "Installatie afgebroken.",
    },
    {
        // The window is never shown, but a close can still be asked of it
        // (as taskkill without /f asks): the run stops as a passive one.
        .name = "QuietRunAskedToClose",
        .args = {"/quiet"},
        .code = 1602,
        .closeAtFirstStep = true,
    },
    {
        .name = "UnknownArgumentQuiet",
        .args = {"/quiet", "/S"},
        .code = 87,
        .earlierInstall = false,
    },
    {
        .name = "UnknownArgumentPassive",
        .args = {"/passive", "/norestart"},
        .code = 87,
        .earlierInstall = false,
    },
    {
        .name = "UninstallNotFirst",
        .args = {"/quiet", "/uninstall"},
        .code = 87,
        .earlierInstall = false,
    },
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, Code, ::testing::ValuesIn(codeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Someone watches: an argument the installer does not know is ignored, as it
// always was; the run installs and starts KorvaLendo.
TEST_F(EndToEnd, AWatchedRunIgnoresUnknownArguments) {
    Profile profile("Jan de Vries");
    Outcome outcome = run(realInstaller(), profile, {"/S", "/norestart"});
    expectInstalled(outcome, profile, realInstaller(), sampleRelease());
}

// A log that cannot be made ends the run with 87 before anything is done: in
// a folder that is not there, in the install folder, and, in a run that
// someone watches, with a box that says why.
TEST_F(EndToEnd, ALogThatCannotBeMadeStopsTheRunFirst) {
    const struct {
        const char* name;
        std::function<std::string(const Profile&)> log;
        std::vector<std::string> args;
        size_t boxes;
    } cases[] = {
        {"missing folder", [](const Profile& p) { return p.home + "\\Geen map\\setup.log"; }, {"/quiet"}, 0},
        {"in the install folder", [](const Profile& p) { return p.install + "\\setup.log"; }, {"/passive"}, 0},
        {"watched", [](const Profile& p) { return p.home + "\\Geen map\\setup.log"; }, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile("Jan de Vries");
        ASSERT_FALSE(mkdirAll(profile.install));
        Tree before = snapshot(profile.root());
        std::vector<std::string> args = c.args;
        args.push_back("/log");
        args.push_back(quoted(c.log(profile)));
        Outcome outcome = run(realInstaller(), profile, args);
        EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(87));
        EXPECT_EQ(outcome.boxes.size(), c.boxes) << describe(outcome.boxes);
        EXPECT_THAT(outcome.shown, ::testing::Not(::testing::Contains(installerClass)));
        EXPECT_EQ(snapshot(profile.root()), before);
    }
}

// ---- The help --------------------------------------------------------------------

// /? shows the switches and the codes in one box, ends with 0 and does
// nothing else; with /quiet the same text goes to the log only.
TEST_F(EndToEnd, HelpChangesNothing) {
    Profile profile("Jan de Vries");
    Tree before = snapshot(profile.root());
    Outcome shown = run(realInstaller(), profile, {"/?"});
    EXPECT_EQ(shown.exitCode, std::optional<DWORD>(0));
    ASSERT_EQ(shown.boxes.size(), 1u) << describe(shown.boxes);
    EXPECT_EQ(shown.boxes[0].title, installTitle);
    EXPECT_EQ(shown.boxes[0].icon, static_cast<UINT>(MB_ICONINFORMATION));
    const std::string& text = shown.boxes[0].text;
    for (const char* part : {"/quiet", "/passive", "/log BESTAND", "/uninstall", "1602", "1618", "170", "32\t",
                             "112", "87", "1150", "1603"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " missing from:\n" << text;
    }
    EXPECT_THAT(shown.shown, ::testing::Not(::testing::Contains(installerClass)));
    EXPECT_EQ(snapshot(profile.root()), before);

    const std::string log = profile.downloads + "\\hulp.log";
    Outcome quiet = run(realInstaller(), profile, {"/quiet", "/help", "/log", quoted(log)});
    EXPECT_EQ(quiet.exitCode, std::optional<DWORD>(0));
    EXPECT_THAT(quiet.boxes, IsEmpty()) << describe(quiet.boxes);
    EXPECT_THAT(quiet.shown, IsEmpty());
    std::string expected = text;
    for (size_t at = expected.find('\n'); at != std::string::npos; at = expected.find('\n', at + 2)) {
        expected.replace(at, 1, "\r\n");
    }
    EXPECT_EQ(readText(log), expected + "\r\nAfsluitcode 0\r\n");
    Tree after = snapshot(profile.root());
    after.erase("Gebruikers\\Jan de Vries\\Downloads\\hulp.log");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(readRegistryKey(uninstallKey));
}

// ---- The quiet uninstall ---------------------------------------------------------

// The entry's QuietUninstallString, run as a package manager runs it, removes
// without a question, a box or a window.
TEST_F(EndToEnd, QuietUninstallFromTheEntrysCommand) {
    Profile profile("Sanne d\xE2\x80\x99Hooghe");
    Outcome installed = run(realInstaller(), profile, {"/quiet"});
    expectInstalledUnattended(installed, profile);

    auto entry = readRegistryKey(uninstallKey);
    ASSERT_TRUE(entry && entry->contains("QuietUninstallString"));
    const std::string command = entry->at("QuietUninstallString").data;
    const std::string tail = "\" /uninstall /quiet";
    ASSERT_TRUE(command.starts_with("\"") && command.ends_with(tail)) << command;
    const std::string uninstaller = command.substr(1, command.size() - tail.size() - 1);
    EXPECT_EQ(uninstaller, profile.install + "\\KorvaLendo.Uninstall.exe");

    const std::string log = profile.downloads + "\\verwijderen.log";
    Outcome removed = run(uninstaller, profile, {"/uninstall", "/quiet", "/log", quoted(log)});
    EXPECT_EQ(removed.exitCode, std::optional<DWORD>(0));
    EXPECT_THAT(removed.boxes, IsEmpty()) << describe(removed.boxes);
    EXPECT_THAT(removed.shown, IsEmpty());
    for (const auto& [rel, content] : releaseFiles(sampleRelease())) {
        EXPECT_FALSE(exists(profile.install + "\\" + rel)) << rel;
    }
    EXPECT_FALSE(exists(profile.desktopShortcut()));
    EXPECT_FALSE(exists(profile.startMenuShortcut()));
    EXPECT_FALSE(readRegistryKey(uninstallKey));
    EXPECT_EQ(readText(log),
              "KorvaLendo is verwijderd. Je lokale administratie, backups en herstelgegevens zijn bewust niet "
              "verwijderd.\r\nAfsluitcode 0\r\n");
    EXPECT_TRUE(waitUntil([&] { return !exists(uninstaller); }, 60s)) << uninstaller << " is still there";

    // Refused while KorvaLendo runs: 170, and nothing removed.
    Outcome again = run(realInstaller(), profile, {"/quiet"});
    ASSERT_EQ(again.exitCode, std::optional<DWORD>(0));
    Tree before = snapshot(profile.install);
    RunningApplication application;
    Outcome refused = run(profile.install + "\\KorvaLendo.Uninstall.exe", profile, {"/uninstall", "/passive"});
    EXPECT_EQ(refused.exitCode, std::optional<DWORD>(170));
    EXPECT_THAT(refused.boxes, IsEmpty()) << describe(refused.boxes);
    EXPECT_EQ(snapshot(profile.install), before);
    EXPECT_TRUE(readRegistryKey(uninstallKey));
}

}  // namespace
}  // namespace korva::testing
