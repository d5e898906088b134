// The real installer under Wine, as a user meets it: each case runs the
// installer the build makes (or one built the same way around another
// release) in a user profile of its own, follows its window and message
// boxes, and then looks at what is on disk, in the registry and on the
// desktop.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/handle.h"
#include "base/text.h"
#include "tests/e2e/end_to_end.h"
#include "tests/e2e/installer_run.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/screenshot.h"
#include "tests/support/shell_readback.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva::testing {

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

}  // namespace

// ---- The cases -----------------------------------------------------------------

// A first install in a profile whose folders have spaces in their names; a
// copy of the window in the middle of the run is kept with the test program.
TEST_F(EndToEnd, FreshInstall) {
    Profile profile("Jan de Vries");
    std::string artifact = testProgramDirectory() + "\\artifacts\\installer-mid-run.png";
    ASSERT_FALSE(mkdirAll(testProgramDirectory() + "\\artifacts"));
    DeleteFileW(toWide(artifact).c_str());

    struct Seen {
        Screenshot shot;
        POINT clientOrigin{};
        bool covered = false;
    };
    auto seen = std::make_shared<Seen>();
    // The shell step lasts until the test lets PowerShell end: the window
    // shows that step for as long as the test looks at it.
    TempDir holdDir;
    const std::string letGo = holdDir / "let go";
    auto release = [letGo] { writeText(letGo, ""); };
    Outcome outcome = run(realInstaller(), profile, {}, {{"KORVA_POWERSHELL_HOLD", letGo}}, [&](WindowProbe& window) {
        window.onState(successSteps[4], [seen, artifact, release](HWND w) {
            RECT outer;
            GetWindowRect(w, &outer);
            POINT origin{0, 0};
            ClientToScreen(w, &origin);
            seen->clientOrigin = {origin.x - outer.left, origin.y - outer.top};
            seen->covered = coveredByOtherWindow(w);
            // The state is read from the window's controls before it is
            // painted on screen: the copy is taken again until the fill's
            // right end shows there, for at most the guard's time.
            auto fillEndShows = [&] {
                seen->shot = captureWindow(w);
                auto at = [&](int x, int y) {
                    return seen->shot.at(seen->clientOrigin.x + x, seen->clientOrigin.y + y);
                };
                return at(42 + 433, 184) == RGB(54, 211, 153) && at(42 + 434, 184) == RGB(104, 120, 143);
            };
            if (!seen->covered) waitUntil(fillEndShows, 20s);
            else seen->shot = captureWindow(w);
            writePng(seen->shot, artifact);
            release();
        });
    });
    // Let go in any case, so that no held stand-in outlives a run that failed
    // before the step.
    release();
    expectInstalled(outcome, profile, realInstaller(), sampleRelease());
    EXPECT_THAT(backupDirectories(profile), ::testing::IsEmpty()) << "a first install replaces nothing";

    // The window as it showed: the dark background, the accent fill from the
    // track's left edge, and the rest of the track in its own shade.
    ASSERT_GT(seen->shot.width, 0) << "no screenshot";
    EXPECT_TRUE(exists(artifact));
    if (!seen->covered) {
        auto at = [&](int x, int y) { return seen->shot.at(seen->clientOrigin.x + x, seen->clientOrigin.y + y); };
        EXPECT_EQ(at(8, 8), RGB(7, 17, 31));
        EXPECT_EQ(at(44, 184), RGB(54, 211, 153));
        EXPECT_EQ(at(42 + 433, 184), RGB(54, 211, 153));
        EXPECT_EQ(at(42 + 434, 184), RGB(104, 120, 143));
        EXPECT_EQ(at(42 + 529, 184), RGB(104, 120, 143));
        EXPECT_EQ(at(42 + 530, 184), RGB(7, 17, 31));
    }
    std::printf("[ info ] screenshot %s\n", artifact.c_str());
    for (const auto& [status, ms] : outcome.durations) {
        std::printf("[ info ]   %6llu ms  %s\n", static_cast<unsigned long long>(ms), status.c_str());
    }
}

// The next release over an earlier install: every file that was there is
// backed up first, then replaced; a file new in the release is only added.
TEST_F(EndToEnd, UpgradeBacksUpEveryReplacedFile) {
    Profile profile("Jan de Vries");
    Outcome first = run(realInstaller(), profile);
    ASSERT_EQ(first.exitCode, std::optional<DWORD>(0)) << describe(first.boxes);
    Tree before = programFiles(profile.install);

    std::string earliest = localStamp();
    Outcome upgrade = run(variantInstaller("next"), profile);
    std::string latest = localStamp();
    expectInstalled(upgrade, profile, variantInstaller("next"), variantRelease("next"));

    auto backups = backupDirectories(profile);
    ASSERT_EQ(backups.size(), 1u);
    const std::string& stamp = backups[0];
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}-[0-9]{6}"))) << stamp;
    EXPECT_LE(earliest, stamp);
    EXPECT_GE(latest, stamp);
    // Exactly the files of the earlier install, with their earlier contents.
    EXPECT_EQ(snapshot(profile.install + "\\Update\\InstallerRollback\\" + stamp), before);
    EXPECT_EQ(readText(profile.install + "\\VERSION.txt"), "0.19.3\n");
}

// The whole life: install, upgrade, an uninstall refused while
// the application runs, and the uninstall, in a user folder whose name has
// spaces and a typographic apostrophe (which PowerShell reads as a quote).
TEST_F(EndToEnd, WholeLifeInUserFolderWithApostrophe) {
    Profile profile("Sanne d\xE2\x80\x99Hooghe");
    Outcome first = run(realInstaller(), profile);
    expectInstalled(first, profile, realInstaller(), sampleRelease());

    Outcome upgrade = run(variantInstaller("next"), profile);
    expectInstalled(upgrade, profile, variantInstaller("next"), variantRelease("next"));
    ASSERT_EQ(backupDirectories(profile).size(), 1u);

    // The user's own data: beside the program files and in the profile.
    std::string ownNotes = profile.install + "\\Gegevens\\notities.txt";
    std::string ownData = profile.roaming + "\\KorvaLendo\\administratie.kvl";
    writeText(ownNotes, "eigen notities\n");
    writeText(ownData, "huishoudboekje\n");
    Tree backupsBefore = snapshot(profile.install + "\\Update");
    Tree installed = snapshot(profile.install);

    // The uninstall entry's command, with "/uninstall" in mixed letters.
    auto entry = readRegistryKey(uninstallKey);
    ASSERT_TRUE(entry && entry->contains("UninstallString"));
    std::string command = entry->at("UninstallString").data;
    ASSERT_TRUE(command.starts_with("\"") && command.ends_with("\" /uninstall")) << command;
    std::string uninstaller = command.substr(1, command.size() - std::string("\" /uninstall").size() - 1);

    {
        RunningApplication application;
        Outcome refused = run(uninstaller, profile, {"/uNiNsTaLl"});
        EXPECT_EQ(refused.exitCode, std::optional<DWORD>(170)) << "refused, it removed nothing";
        ASSERT_EQ(refused.boxes.size(), 1u) << describe(refused.boxes);
        EXPECT_EQ(refused.boxes[0].title, "KorvaLendo verwijderen");
        EXPECT_EQ(refused.boxes[0].text, "Sluit KorvaLendo eerst volledig af.");
        EXPECT_EQ(refused.boxes[0].icon, static_cast<UINT>(MB_ICONERROR));
        EXPECT_TRUE(refused.states.empty()) << "the uninstall mode shows no installer window";
        EXPECT_EQ(snapshot(profile.install), installed) << "nothing is removed while the application runs";
        expectShortcuts(profile);
        EXPECT_TRUE(readRegistryKey(uninstallKey));
    }

    Outcome removed = run(uninstaller, profile, {"/uNiNsTaLl"});
    EXPECT_EQ(removed.exitCode, std::optional<DWORD>(0));
    ASSERT_EQ(removed.boxes.size(), 1u) << describe(removed.boxes);
    EXPECT_EQ(removed.boxes[0].title, "KorvaLendo verwijderd");
    EXPECT_EQ(removed.boxes[0].text,
              "KorvaLendo is verwijderd. Je lokale administratie, backups en herstelgegevens zijn bewust niet "
              "verwijderd.");
    EXPECT_EQ(removed.boxes[0].icon, static_cast<UINT>(MB_ICONINFORMATION));
    EXPECT_TRUE(removed.states.empty());

    // The program files, the shortcuts and the entry are gone; the backups,
    // the user's data and the install directory stay.
    for (const auto& [rel, content] : releaseFiles(variantRelease("next"))) {
        EXPECT_FALSE(exists(profile.install + "\\" + rel)) << rel;
    }
    EXPECT_FALSE(exists(profile.install + "\\Resources"));
    EXPECT_FALSE(exists(profile.desktopShortcut()));
    EXPECT_FALSE(exists(profile.startMenuShortcut()));
    EXPECT_FALSE(readRegistryKey(uninstallKey));
    EXPECT_EQ(snapshot(profile.install + "\\Update"), backupsBefore);
    EXPECT_EQ(readText(ownNotes), "eigen notities\n");
    EXPECT_EQ(readText(ownData), "huishoudboekje\n");

    // The uninstaller's own file goes a few seconds after its process ended.
    auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return !exists(uninstaller); }, 60s)) << uninstaller << " is still there";
    std::printf("[ info ] the uninstaller was gone %lld ms after its process ended\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended)
                        .count()));
    EXPECT_THAT(namesIn(profile.install), ::testing::UnorderedElementsAre("Gegevens", "Update"));
}

// ---- Failures a user can meet ------------------------------------------------------

struct FailureCase {
    const char* name = "";
    // The installer that runs: one of tests/e2e/CMakeLists.txt, or one made
    // in the profile; the real one when neither is given.
    std::string variant = {};
    std::function<std::string(const Profile&)> installer = {};
    // Whether an earlier release is installed before the run.
    bool earlierInstall = true;
    // What else stands in the profile before the run, as it is looked at.
    std::function<void(const Profile&)> seed = {};
    // Done before the run; what it returns lives until the run has been judged.
    std::function<std::shared_ptr<void>(const Profile&)> prepare = {};
    EnvironmentChanges environment = {};
    // The error's text behind "De installatie kon niet veilig worden afgerond."
    std::function<std::string(const Profile&)> text = {};
    // How many steps of a successful run the failed run went through.
    size_t reached = 0;
    // Whether nothing at all in the profile may change (the failure comes
    // before any change, or every change is undone and leaves no trace).
    bool profileUntouched = false;
    // What the run leaves of the shortcuts and the uninstall entry: nothing;
    // or the entry alone (an update of an install whose shortcuts were gone,
    // whose application cannot start: the shortcuts the run made go, the
    // entry points at the earlier version, restored).
    enum class Shell { none, entry };
    Shell shell = Shell::none;
    // The exit code of the failure's kind.
    DWORD code = 1603;
};

// A copy of the real installer with one byte of its embedded archive changed,
// as a damaged download would have it: in the middle of the first entry's
// data.
std::string damagedInstaller(const Profile& profile) {
    std::string bytes = readText(realInstaller());
    std::string header = std::string("PK\x03\x04", 4);
    size_t at = 0;
    for (;;) {
        at = bytes.find(header, at);
        if (at == std::string::npos || bytes.compare(at + 30, 22, "payload/KorvaLendo.exe") == 0) break;
        ++at;
    }
    EXPECT_NE(at, std::string::npos) << "no embedded archive found";
    std::string copy = profile.downloads + "\\KorvaLendo-Setup-" + productVersion + ".exe";
    if (at != std::string::npos) bytes[at + 30 + 22 + 2000] ^= 0x20;
    writeText(copy, bytes);
    return copy;
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// A folder where a shortcut belongs: that shortcut cannot be saved.
std::function<std::shared_ptr<void>(const Profile&)> folderAt(std::string (Profile::*shortcut)() const) {
    return [shortcut](const Profile& profile) -> std::shared_ptr<void> {
        EXPECT_FALSE(mkdirAll((profile.*shortcut)()));
        return nullptr;
    };
}

std::string shortcutsFailedText(const Profile&) {
    return "shell-integratie mislukt; programmabestanden zijn teruggezet: exit status 1";
}

// The release's KorvaLendo.exe is no program.
std::string cannotStartText(const Profile& profile) {
    return "starten mislukt; programmabestanden zijn teruggezet: fork/exec " + profile.application() + ": " +
           systemText(ERROR_BAD_EXE_FORMAT);
}

Tree filesOnly(Tree tree) {
    std::erase_if(tree, [](const auto& item) { return item.second == "<dir>"; });
    return tree;
}

class Failure : public EndToEnd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, ShowsItsTextAndLeavesTheProgramFiles) {
    const FailureCase& c = GetParam();
    Profile profile("Jan de Vries");
    if (c.earlierInstall) seedEarlierInstall(profile);
    if (c.seed) c.seed(profile);
    std::string installer = c.installer         ? c.installer(profile)
                            : c.variant.empty() ? realInstaller()
                                                : variantInstaller(c.variant);
    Tree profileBefore = snapshot(profile.root());
    Tree programFilesBefore = programFiles(profile.install);
    std::shared_ptr<void> held;
    if (c.prepare) held = c.prepare(profile);

    Outcome outcome = run(installer, profile, {}, c.environment);
    held.reset();

    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(c.code)) << "the exit code tells how the install failed";
    EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(failedSteps(c.reached))));
    ASSERT_EQ(outcome.boxes.size(), 1u) << describe(outcome.boxes);
    EXPECT_EQ(outcome.boxes[0].title, installTitle);
    EXPECT_EQ(outcome.boxes[0].text, failureIntro + c.text(profile));
    EXPECT_EQ(outcome.boxes[0].icon, static_cast<UINT>(MB_ICONERROR));

    if (c.earlierInstall) {
        EXPECT_EQ(programFiles(profile.install), programFilesBefore);
    } else {
        // The rollback removes the files it placed; folders it made for them
        // stay, empty.
        EXPECT_EQ(filesOnly(programFiles(profile.install)), filesOnly(programFilesBefore));
    }
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), ::testing::IsEmpty());
    EXPECT_FALSE(exists(profile.report)) << "the application was started";
    if (c.profileUntouched) {
        EXPECT_EQ(snapshot(profile.root()), profileBefore);
    }
    // No shortcut stood before the run: whatever it made of them goes.
    EXPECT_FALSE(readShortcut(profile.desktopShortcut())) << "a shortcut the run made";
    EXPECT_FALSE(readShortcut(profile.startMenuShortcut())) << "a shortcut the run made";
    if (c.shell == FailureCase::Shell::entry) {
        expectUninstallEntry(outcome, profile, installer, c.variant.empty() ? sampleRelease() : variantRelease(c.variant));
    } else {
        EXPECT_FALSE(readRegistryKey(uninstallKey));
    }
}

const FailureCase failureCases[] = {
    {
        .name = "ApplicationRunning",
        .prepare = [](const Profile&) -> std::shared_ptr<void> { return std::make_shared<RunningApplication>(); },
        .text = [](const Profile&) {
            return std::string("sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw");
        },
        .reached = 1,
        .profileUntouched = true,
        .code = 170,
    },
    {
        .name = "ApplicationRunningFirstInstall",
        .earlierInstall = false,
        .prepare = [](const Profile&) -> std::shared_ptr<void> { return std::make_shared<RunningApplication>(); },
        .text = [](const Profile&) {
            return std::string("sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw");
        },
        .reached = 1,
        .profileUntouched = true,  // no install directory is made
        .code = 170,
    },
    {
        .name = "SqliteRuntimeMissing",
        .prepare = [](const Profile&) -> std::shared_ptr<void> {
            return std::make_shared<SystemSqlite>(std::nullopt);
        },
        .text = [](const Profile&) {
            return "Windows SQLite kon niet worden geladen: Failed to load winsqlite3.dll: " +
                   systemText(ERROR_MOD_NOT_FOUND);
        },
        .reached = 2,
        .profileUntouched = true,
        .code = 1150,
    },
    {
        .name = "SqliteRuntimeLacksAFunction",
        .prepare = [](const Profile&) -> std::shared_ptr<void> {
            return std::make_shared<SystemSqlite>(std::string("partial"));
        },
        .text = [](const Profile&) { return std::string("de Windows SQLite-runtime ondersteunt sqlite3_deserialize niet"); },
        .reached = 2,
        .profileUntouched = true,
        .code = 1150,
    },
    {
        .name = "LocalAppDataEmpty",
        .environment = {{"LOCALAPPDATA", ""}},
        .text = [](const Profile&) { return std::string("LOCALAPPDATA kon niet worden gevonden"); },
        .reached = 2,
        // Nothing is made, not in the profile, nor in the folder the
        // installer was started from (the profile's root).
        .profileUntouched = true,
    },
    {
        .name = "LocalAppDataUnset",
        .environment = {{"LOCALAPPDATA", std::nullopt}},
        .text = [](const Profile&) { return std::string("LOCALAPPDATA kon niet worden gevonden"); },
        .reached = 2,
        .profileUntouched = true,
    },
    {
        // The shortcuts would be made from these after the placement; an
        // update refused that late would leave a backup folder behind.
        .name = "AppDataEmpty",
        .environment = {{"APPDATA", ""}},
        .text = [](const Profile&) { return std::string("APPDATA kon niet worden gevonden"); },
        .reached = 2,
        .profileUntouched = true,
    },
    {
        .name = "UserProfileEmptyFirstInstall",
        .earlierInstall = false,
        .environment = {{"USERPROFILE", ""}},
        .text = [](const Profile&) { return std::string("USERPROFILE kon niet worden gevonden"); },
        .reached = 2,
        .profileUntouched = true,  // not even the install directory is made
    },
    {
        // TMP and TEMP longer than the system accepts: no temporary folder,
        // so nothing is unpacked, not in the folder the installer was started
        // from either (the profile's root).
        .name = "TemporaryFolderTooLong",
        .environment = {{"TMP", "C:\\" + std::string(300, 't')}, {"TEMP", "C:\\" + std::string(300, 't')}},
        .text = [](const Profile&) { return systemText(ERROR_FILENAME_EXCED_RANGE); },
        .reached = 2,
        .profileUntouched = true,
    },
    {
        .name = "DamagedDownload",
        .installer = damagedInstaller,
        .text = [](const Profile&) { return std::string("de ingebouwde releasepayload is beschadigd"); },
        .reached = 3,
        .profileUntouched = true,
    },
    {
        .name = "ReleaseWithPathOutsideInstallDirectory",
        .variant = "unsafe",
        .text = [](const Profile&) { return std::string("ongeldig pad in releasepayload"); },
        .reached = 3,
        .profileUntouched = true,
    },
    {
        // A release file named as the transaction's incoming copy of another.
        .name = "ReleaseNamingTheInstallersOwnFile",
        .variant = "ownname",
        .text = [](const Profile&) { return std::string("ongeldig pad in releasepayload"); },
        .reached = 3,
        .profileUntouched = true,
    },
    {
        .name = "ReleaseWithoutVersionFile",
        .variant = "noversion",
        .text = [](const Profile&) { return std::string("releasepayload mist VERSION.txt"); },
        .reached = 3,
        .profileUntouched = true,
    },
    {
        // A file of the earlier install held open without sharing, for
        // longer than the retries wait: named before anything is written.
        .name = "FileHeldByAnotherProgram",
        .prepare = [](const Profile& profile) -> std::shared_ptr<void> {
            std::string held = profile.install + "\\KorvaLendo.Energy.dll";
            HANDLE file = CreateFileW(toWide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(file, INVALID_HANDLE_VALUE) << "cannot hold " << held;
            return std::shared_ptr<void>(file, [](HANDLE h) {
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            });
        },
        .text = [](const Profile&) {
            return std::string("KorvaLendo.Energy.dll is in gebruik door een ander programma. Sluit KorvaLendo en de "
                               "bijbehorende programma's af en probeer het opnieuw.");
        },
        .reached = 4,
        .profileUntouched = true,  // no backup folder, no incoming copy
        .code = 32,
    },
    {
        .name = "ShortcutsFail",
        .environment = {{"KORVA_POWERSHELL_FAIL", "1"}},
        .text = shortcutsFailedText,
        .reached = 5,
        .profileUntouched = false,  // backups, and the shortcut folders
    },
    {
        // A folder where the desktop shortcut belongs: that shortcut alone
        // cannot be saved, the Start-menu one could.
        .name = "DesktopShortcutCannotBeSaved",
        .prepare = folderAt(&Profile::desktopShortcut),
        .text = shortcutsFailedText,
        .reached = 5,
        .profileUntouched = false,  // backups, and the shortcut folders
    },
    {
        // A folder where the Start-menu shortcut belongs: the desktop
        // shortcut is saved first, then the run fails. None stood there
        // before: it goes.
        .name = "StartMenuShortcutCannotBeSaved",
        .prepare = folderAt(&Profile::startMenuShortcut),
        .text = shortcutsFailedText,
        .reached = 5,
        .profileUntouched = false,
    },
    {
        // The same in a first install: the desktop shortcut that was made
        // goes with the program files.
        .name = "StartMenuShortcutCannotBeSavedFirstInstall",
        .earlierInstall = false,
        .prepare = folderAt(&Profile::startMenuShortcut),
        .text = shortcutsFailedText,
        .reached = 5,
        .profileUntouched = false,
    },
    {
        .name = "ApplicationCannotStart",
        .variant = "noprogram",
        .text = cannotStartText,
        .reached = 6,
        .profileUntouched = false,
        .shell = FailureCase::Shell::entry,
    },
    {
        // A scanner that takes the new program away, application control or
        // SmartScreen refusing its first start: nothing is left that points
        // at the removed program or uninstaller.
        .name = "ApplicationCannotStartFirstInstall",
        .variant = "noprogram",
        .earlierInstall = false,
        .text = cannotStartText,
        .reached = 6,
        .profileUntouched = false,
    },
    {
        // The install folder holds only the uninstaller that an uninstall
        // left behind (its self-removal not started, or refused): no
        // install, and no shortcut or entry of one. The undo leaves none.
        .name = "ApplicationCannotStartBesideALeftoverUninstaller",
        .variant = "noprogram",
        .earlierInstall = false,
        .seed = [](const Profile& profile) {
            writeText(profile.install + "\\KorvaLendo.Uninstall.exe", "(achtergebleven verwijderfunctie)\n");
        },
        .text = cannotStartText,
        .reached = 6,
        .profileUntouched = false,
    },
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, Failure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An update from a real install whose new program cannot start: the earlier
// version is back, and its shortcuts and entry still point at it.
TEST_F(EndToEnd, UpdateWhoseApplicationCannotStartKeepsTheEarlierInstall) {
    Profile profile("Jan de Vries");
    Outcome first = run(realInstaller(), profile);
    expectInstalled(first, profile, realInstaller(), sampleRelease());
    Tree before = programFiles(profile.install);

    Outcome failed = run(variantInstaller("noprogram"), profile);
    EXPECT_EQ(failed.exitCode, std::optional<DWORD>(1603));
    ASSERT_EQ(failed.boxes.size(), 1u) << describe(failed.boxes);
    EXPECT_EQ(failed.boxes[0].text, failureIntro + cannotStartText(profile));
    EXPECT_EQ(programFiles(profile.install), before);
    expectShortcuts(profile);
    auto entry = readRegistryKey(uninstallKey);
    ASSERT_TRUE(entry && entry->contains("UninstallString"));
    EXPECT_EQ(entry->at("UninstallString").data, "\"" + profile.install + "\\KorvaLendo.Uninstall.exe\" /uninstall");
    EXPECT_TRUE(exists(profile.install + "\\KorvaLendo.Uninstall.exe"));
}

// A repair: a scanner took the installed KorvaLendo.exe away, and the user
// runs the installer again, which fails after the placement: its program
// cannot start either, or its Start-menu shortcut cannot be saved. The
// earlier install's uninstaller stood there, so the shortcuts and the entry
// are that install's: the undo restores its files and keeps them, no reg.exe
// DELETE runs, and Windows' list of programs can still remove it.
TEST_F(EndToEnd, RepairThatFailsKeepsTheEarlierShortcutsAndEntry) {
    const struct {
        const char* name;
        std::string installer;
        bool startMenuBlocked;
        std::function<std::string(const Profile&)> text;
    } cases[] = {
        {"the program cannot start", variantInstaller("noprogram"), false, cannotStartText},
        {"a shortcut cannot be saved", realInstaller(), true, shortcutsFailedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deleteUninstallEntry();
        Profile profile("Jan de Vries");
        Outcome first = run(realInstaller(), profile);
        expectInstalled(first, profile, realInstaller(), sampleRelease());
        ASSERT_TRUE(DeleteFileW(toWide(profile.application()).c_str())) << "as a scanner takes it";
        if (c.startMenuBlocked) {
            ASSERT_TRUE(DeleteFileW(toWide(profile.startMenuShortcut()).c_str()));
            ASSERT_FALSE(mkdirAll(profile.startMenuShortcut()));
        }
        Tree before = programFiles(profile.install);

        Outcome failed = run(c.installer, profile);
        EXPECT_EQ(failed.exitCode, std::optional<DWORD>(1603));
        ASSERT_EQ(failed.boxes.size(), 1u) << describe(failed.boxes);
        EXPECT_EQ(failed.boxes[0].text, failureIntro + c.text(profile));
        EXPECT_EQ(programFiles(profile.install), before);
        EXPECT_TRUE(exists(profile.install + "\\KorvaLendo.Uninstall.exe"));
        EXPECT_TRUE(readShortcut(profile.desktopShortcut()));
        if (!c.startMenuBlocked) expectShortcuts(profile);
        auto entry = readRegistryKey(uninstallKey);
        ASSERT_TRUE(entry && entry->contains("UninstallString"));
        EXPECT_EQ(entry->at("UninstallString").data,
                  "\"" + profile.install + "\\KorvaLendo.Uninstall.exe\" /uninstall");
    }
}

// ---- A profile too deep to start a program from --------------------------------------

// Windows starts a program only from a path of at most 259 UTF-16 units, and
// the uninstaller's path is 10 units longer than the application's. A profile
// too deep for either is refused before anything is made, and an install
// placed there by other means can still be removed.
TEST_F(EndToEnd, ProfileTooDeepToStartFromIsRefusedFirst) {
    for (size_t applicationUnits : {250u, 261u}) {
        Profile profile("Jan de Vries", applicationUnits);
        size_t units = toWide(profile.install + "\\KorvaLendo.Uninstall.exe").size();
        ASSERT_EQ(units, applicationUnits + 10);
        Tree before = snapshot(profile.root());

        Outcome outcome = run(realInstaller(), profile);
        EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1603)) << applicationUnits;
        EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(failedSteps(2)))) << "no placement shown";
        ASSERT_EQ(outcome.boxes.size(), 1u) << describe(outcome.boxes);
        EXPECT_EQ(outcome.boxes[0].text,
                  failureIntro + ("de installatiemap is te diep genest om KorvaLendo te kunnen starten (" +
                                  std::to_string(units) + " tekens, hoogstens 259): " + profile.install));
        EXPECT_EQ(snapshot(profile.root()), before) << "no folder, no staging, no shortcut";
        EXPECT_FALSE(readRegistryKey(uninstallKey));
        EXPECT_FALSE(exists(profile.report)) << "the application was started";
    }

    // The uninstall mode removes such an install all the same. (It is run
    // from a copy: its own file goes once it has ended.)
    Profile profile("Jan de Vries", 261);
    seedEarlierInstall(profile);
    ASSERT_TRUE(exists(profile.application()));
    std::string uninstaller = profile.downloads + "\\KorvaLendo-Setup-" + productVersion + ".exe";
    copyTestFile(realInstaller(), uninstaller);
    Outcome removed = run(uninstaller, profile, {"/uninstall"});
    EXPECT_EQ(removed.exitCode, std::optional<DWORD>(0));
    ASSERT_EQ(removed.boxes.size(), 1u) << describe(removed.boxes);
    EXPECT_EQ(removed.boxes[0].title, "KorvaLendo verwijderd");
    for (const auto& [rel, content] : releaseFiles(sampleRelease())) {
        EXPECT_FALSE(exists(profile.install + "\\" + rel)) << rel;
    }
}

// One unit less installs and starts, and the uninstall entry's command starts
// the uninstaller, which removes it.
TEST_F(EndToEnd, ProfileJustShallowEnoughInstallsStartsAndUninstalls) {
    Profile profile("Jan de Vries", 249);
    std::string uninstaller = profile.install + "\\KorvaLendo.Uninstall.exe";
    ASSERT_EQ(toWide(uninstaller).size(), 259u);
    Outcome outcome = run(realInstaller(), profile);
    expectInstalled(outcome, profile, realInstaller(), sampleRelease());

    auto entry = readRegistryKey(uninstallKey);
    ASSERT_TRUE(entry && entry->contains("UninstallString"));
    ASSERT_EQ(entry->at("UninstallString").data, "\"" + uninstaller + "\" /uninstall");
    Outcome removed = run(uninstaller, profile, {"/uninstall"});
    EXPECT_EQ(removed.exitCode, std::optional<DWORD>(0));
    ASSERT_EQ(removed.boxes.size(), 1u) << describe(removed.boxes);
    EXPECT_EQ(removed.boxes[0].title, "KorvaLendo verwijderd");
    EXPECT_FALSE(exists(profile.application()));
    EXPECT_FALSE(readShortcut(profile.desktopShortcut()));
    EXPECT_FALSE(readRegistryKey(uninstallKey));
}

// Presses the window's close button (as the caption's button does) once the
// window shows `state`; `closed` tells whether it was pressed.
std::function<void(WindowProbe&)> closeAt(const ProgressState& state, std::shared_ptr<std::atomic<bool>> closed) {
    return [state, closed](WindowProbe& window) {
        window.onState(state, [closed](HWND w) {
            PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
            *closed = true;
        });
    };
}

// The user closes the window while files are being placed: the run still
// ends whole, installed or undone, and the process ends.
TEST_F(EndToEnd, WindowClosedDuringPlacement) {
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    Tree before = programFiles(profile.install);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    Outcome outcome = run(realInstaller(), profile, {}, {}, closeAt(successSteps[3], closed));
    ASSERT_TRUE(*closed) << "the run never reached the placement";
    ASSERT_TRUE(outcome.exitCode) << "the installer hung after its window was closed";
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), ::testing::IsEmpty());
    if (*outcome.exitCode == 0) {
        EXPECT_TRUE(outcome.boxes.empty()) << describe(outcome.boxes);
        EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
        expectShortcuts(profile);
        expectUninstallEntry(outcome, profile, realInstaller(), sampleRelease());
        expectApplicationStarted(profile);
    } else {
        EXPECT_EQ(*outcome.exitCode, 1603u);
        EXPECT_EQ(programFiles(profile.install), before);
        EXPECT_EQ(outcome.boxes.size(), 1u) << describe(outcome.boxes);
    }
    std::printf("[ info ] closed during placement: exit code %lu, %s\n", static_cast<unsigned long>(*outcome.exitCode),
                *outcome.exitCode == 0 ? "installed" : "undone");
}

// The user closes the window during the placement, and a later step fails:
// the program files are undone all the same, and the process ends.
TEST_F(EndToEnd, WindowClosedBeforeALaterFailure) {
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    Tree before = programFiles(profile.install);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    Outcome outcome =
        run(realInstaller(), profile, {}, {{"KORVA_POWERSHELL_FAIL", "1"}}, closeAt(successSteps[3], closed));
    ASSERT_TRUE(*closed) << "the run never reached the placement";
    ASSERT_TRUE(outcome.exitCode) << "the installer hung after its window was closed";
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1603));
    EXPECT_EQ(programFiles(profile.install), before);
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), ::testing::IsEmpty());
    EXPECT_FALSE(readRegistryKey(uninstallKey));
    EXPECT_FALSE(exists(profile.report)) << "the application was started";
    // The failure is still told, in the one box of the failure report.
    ASSERT_EQ(outcome.boxes.size(), 1u) << describe(outcome.boxes);
    EXPECT_EQ(outcome.boxes[0].text, failureIntro + shortcutsFailedText(profile));
}

}  // namespace korva::testing
