// The shortcuts, the uninstall entry and the start of the application, with
// the stand-in powershell.exe, Wine's real reg.exe and real child processes.
#include "system/shell.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/text.h"
#include "korva/version.h"
#include "base/paths.h"
#include "system/process.h"
#include "tests/support/shell_readback.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::PowerShellRun;
using testing::RegistryValue;
using testing::standinPath;

constexpr const char* entryKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";
constexpr const char* desktopDescription = "KorvaLendo - privé financiën lokaal op je pc";

// An outcome as text: "" for success, else the error's message.
std::string outcome(const Status& status) { return status ? status->message() : std::string(); }

void deleteEntry() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo");
}

// A user profile in a temporary folder: USERPROFILE, APPDATA and the install
// directory under it, its desktop folder, which the shell names, and PATH
// leading to the stand-in powershell.exe before the system directory (where
// Wine's reg.exe is).
class ShellTest : public ::testing::Test {
protected:
    void SetUpProfile(std::string_view userName) {
        profile = root / ("Users\\" + std::string(userName));
        appData = profile + "\\AppData\\Roaming";
        install = profile + "\\AppData\\Local\\Programs\\KorvaLendo";
        application = install + "\\KorvaLendo.exe";
        uninstaller = install + "\\KorvaLendo.Uninstall.exe";
        desktopShortcut = profile + "\\Desktop\\KorvaLendo.lnk";
        startMenuShortcut = appData + "\\Microsoft\\Windows\\Start Menu\\Programs\\KorvaLendo.lnk";
        testing::writeText(application, "application");
        testing::writeText(uninstaller, "uninstaller");
        ASSERT_EQ(outcome(mkdirAll(profile + "\\Desktop")), "");
        shellDesktop.emplace(profile + "\\Desktop");
        env.set("USERPROFILE", profile);
        env.set("APPDATA", appData);
    }

    // The shell step as the driver runs it: the places asked for now.
    Status integrate(EarlierInstall earlier = EarlierInstall::none, uint64_t bytes = 0) {
        return installShellIntegration(install, findShortcutPlaces(), bytes == 0 ? placedBytes : bytes, earlier);
    }


    void SetUp() override {
        originalPath_ = getEnv("PATH");
        powershellLog = root / "powershell.log";
        env.set("PATH", standinPath("powershell") + ";" + originalPath_);
        env.set(testing::powershellLogVariable, powershellLog);
        env.set(testing::powershellFailVariable, std::nullopt);
        deleteEntry();
        SetUpProfile("Jan Jansen");
    }

    void TearDown() override {
        deleteEntry();
        shellDesktop.reset();
    }

    std::vector<PowerShellRun> powershellRuns() const { return testing::readPowerShellLog(powershellLog); }

    testing::TempDir root;
    testing::ScopedEnvChanges env;
    std::optional<testing::ShellDesktop> shellDesktop;
    std::string originalPath_, powershellLog;
    std::string profile, appData, install, application, uninstaller, desktopShortcut, startMenuShortcut;
    uint64_t placedBytes = 5 * 1024 * 1024 + 1;
};

constexpr const char* stopOnError = "$ErrorActionPreference='Stop'; ";

// The statements that make the two shortcuts, with their six insertions
// already in their quoted form.
std::string shortcutStatements(const std::string& desktop, const std::string& app, const std::string& dir,
                               const std::string& startMenu) {
    return "$w=New-Object -ComObject WScript.Shell; $s=$w.CreateShortcut('" + desktop + "'); $s.TargetPath='" + app +
           "'; $s.WorkingDirectory='" + dir +
           "'; $s.Description='KorvaLendo - privé financiën lokaal op je pc'; $s.Save(); $t=$w.CreateShortcut('" +
           startMenu + "'); $t.TargetPath='" + app + "'; $t.WorkingDirectory='" + dir +
           "'; $t.Description='KorvaLendo'; $t.Save()";
}

// The shortcut script: any failure ends it, with a non-zero exit code.
std::string expectedScript(const std::string& desktop, const std::string& app, const std::string& dir,
                           const std::string& startMenu) {
    return stopOnError + shortcutStatements(desktop, app, dir, startMenu);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(EstimatedSize, KiBRoundedUpWithinADword) {
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 0},
        {1, 1},
        {1023, 1},
        {1024, 1},
        {1025, 2},
        {3 * 1024 * 1024, 3 * 1024},
        {(uint64_t{UINT32_MAX} << 10), UINT32_MAX},
        {(uint64_t{UINT32_MAX} << 10) + 1, UINT32_MAX},
        {UINT64_MAX, UINT32_MAX},
    };
    for (auto [bytes, kib] : cases) {
        EXPECT_EQ(estimatedSizeKiB(bytes), kib) << bytes;
    }
}

TEST(InstallDate, TodaysLocalDate) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    std::string date = installDate();
    GetLocalTime(&after);
    auto text = [](const SYSTEMTIME& t) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%04u%02u%02u", t.wYear, t.wMonth, t.wDay);
        return std::string(buffer);
    };
    EXPECT_THAT(date, ::testing::AnyOf(text(before), text(after)));
    EXPECT_EQ(date.size(), 8u);
}

TEST(QuotePowerShellLiteral, DoublesEveryCharacterThatEndsASingleQuotedString) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"C:\\Users\\Jan Jansen", "C:\\Users\\Jan Jansen"},
        {"O'Brien", "O''Brien"},
        {"O\u2019Brien", "O\u2019\u2019Brien"},
        {"\u2018a\u2019 \u201Ab\u201B 'c'", "\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B ''c''"},
        {"''", "''''"},
        {"\u2019", "\u2019\u2019"},
        // Neighbours of the quote characters stay single.
        {"\u2017\u201C\u201D\u2026\u00E9\"`", "\u2017\u201C\u201D\u2026\u00E9\"`"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quotePowerShellLiteral(c.text), c.quoted) << c.text;
    }
}

struct ProfileCase {
    const char* userName;
    const char* quotedUserName;  // as it stands in the shortcut script
};

class ShellIntegrationProfiles : public ShellTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ShellIntegrationProfiles, MakesShortcutsAndEntry) {
    const ProfileCase& p = GetParam();
    SetUpProfile(p.userName);

    ASSERT_EQ(outcome(integrate()), "");

    // One PowerShell run with the six arguments; the script is one argument,
    // enclosed in double quotes on the command line.
    auto runs = powershellRuns();
    ASSERT_EQ(runs.size(), 1u);
    auto quoted = [&](const std::string& path) { return replaceAll(path, p.userName, p.quotedUserName); };
    std::string script = expectedScript(quoted(desktopShortcut), quoted(application), quoted(install),
                                        quoted(startMenuShortcut));
    EXPECT_THAT(runs[0].args,
                ::testing::ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script));
    EXPECT_EQ(runs[0].commandLine,
              "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"" + script + "\"");

    // Both shortcuts at their true paths, pointing at the application with the
    // install directory as working directory.
    auto desktop = testing::readShortcut(desktopShortcut);
    ASSERT_TRUE(desktop.has_value()) << desktopShortcut;
    EXPECT_EQ(desktop->target, application);
    EXPECT_EQ(desktop->workingDirectory, install);
    EXPECT_EQ(desktop->description, desktopDescription);
    EXPECT_EQ(desktop->arguments, "");
    auto startMenu = testing::readShortcut(startMenuShortcut);
    ASSERT_TRUE(startMenu.has_value()) << startMenuShortcut;
    EXPECT_EQ(startMenu->target, application);
    EXPECT_EQ(startMenu->workingDirectory, install);
    EXPECT_EQ(startMenu->description, "KorvaLendo");

    // The eleven values with their types and data, and nothing else.
    std::string dateBefore = installDate();
    auto entry = testing::readRegistryKey(entryKey);
    ASSERT_TRUE(entry.has_value());
    std::string date = (*entry)["InstallDate"].data == dateBefore ? dateBefore : installDate();
    std::map<std::string, RegistryValue> expected = {
        {"DisplayName", {"REG_SZ", "KorvaLendo"}},
        {"Publisher", {"REG_SZ", "Dovremark"}},
        {"DisplayVersion", {"REG_SZ", std::string(productVersion)}},
        {"InstallLocation", {"REG_SZ", install}},
        {"UninstallString", {"REG_SZ", "\"" + uninstaller + "\" /uninstall"}},
        {"QuietUninstallString", {"REG_SZ", "\"" + uninstaller + "\" /uninstall /quiet"}},
        {"NoModify", {"REG_DWORD", "1"}},
        {"NoRepair", {"REG_DWORD", "1"}},
        {"DisplayIcon", {"REG_SZ", application}},
        {"EstimatedSize", {"REG_DWORD", "5121"}},
        {"InstallDate", {"REG_SZ", date}},
    };
    EXPECT_EQ(*entry, expected);
}

INSTANTIATE_TEST_SUITE_P(
    UserNames, ShellIntegrationProfiles,
    ::testing::Values(ProfileCase{"Jan Jansen", "Jan Jansen"}, ProfileCase{"O'Brien", "O''Brien"},
                      ProfileCase{"Se\u00E1n O\u2019Brien", "Se\u00E1n O\u2019\u2019Brien"},
                      // A name that would end the literal and run a command,
                      // were the typographic quotes left single. (Wine's
                      // shortcuts keep the target through the ANSI code page,
                      // which lacks U+201B: that one is left to the table
                      // above.)
                      ProfileCase{"x\u2018; Start-Process calc; \u201A",
                                  "x\u2018\u2018; Start-Process calc; \u201A\u201A"}));

TEST_F(ShellTest, SecondRunOverwritesShortcutsAndValues) {
    // An earlier install's shortcut pointing elsewhere, an earlier entry with
    // other data, and a desktop folder holding the user's own files.
    std::string other = root / "Other\\Old.exe";
    testing::writeText(other, "old");
    testing::writeText(profile + "\\Desktop\\notes.txt", "mine");
    ASSERT_EQ(testing::runAndWait("reg.exe ADD " + std::string(entryKey) +
                                  " /v DisplayVersion /t REG_SZ /d 0.0.1 /f"), 0);
    ASSERT_EQ(testing::runAndWait("reg.exe ADD " + std::string(entryKey) +
                                  " /v InstallLocation /t REG_SZ /d C:\\Elders /f"), 0);

    ASSERT_EQ(outcome(integrate()), "");
    ASSERT_EQ(outcome(integrate(EarlierInstall::present)), "");

    EXPECT_EQ(powershellRuns().size(), 2u);
    auto desktop = testing::readShortcut(desktopShortcut);
    ASSERT_TRUE(desktop.has_value());
    EXPECT_EQ(desktop->target, application);
    EXPECT_EQ(testing::readText(profile + "\\Desktop\\notes.txt"), "mine");

    auto entry = testing::readRegistryKey(entryKey);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->size(), 11u);
    EXPECT_EQ((*entry)["DisplayVersion"].data, productVersion);
    EXPECT_EQ((*entry)["InstallLocation"].data, install);
}

// The size of a later install replaces the earlier one's, up to the largest
// number a REG_DWORD holds.
TEST_F(ShellTest, EstimatedSizeFollowsEachInstall) {
    for (uint64_t bytes : {uint64_t{10} * 1024 * 1024, UINT64_MAX, uint64_t{2049}}) {
        ASSERT_EQ(outcome(integrate(EarlierInstall::none, bytes)), "");
        auto entry = testing::readRegistryKey(entryKey);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ((*entry)["EstimatedSize"], (RegistryValue{"REG_DWORD", std::to_string(estimatedSizeKiB(bytes))}))
            << bytes;
    }
}

TEST_F(ShellTest, MissingUninstallerStopsBeforeAnythingIsMade) {
    ASSERT_EQ(outcome(removePath(uninstaller)), "");
    ASSERT_EQ(outcome(removeAll(profile + "\\Desktop")), "");

    auto err = integrate();

    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "de verwijderfunctie ontbreekt na plaatsing");
    EXPECT_FALSE(isDirectory(profile + "\\Desktop"));
    EXPECT_FALSE(isDirectory(appData));
    EXPECT_TRUE(powershellRuns().empty());
    EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
}

TEST_F(ShellTest, UnfindableRegExeStillSucceedsWithoutEntry) {
    // PATH without the system directory: powershell.exe is found, reg.exe not.
    env.set("PATH", standinPath("powershell"));

    EXPECT_EQ(outcome(integrate()), "");

    EXPECT_TRUE(testing::readShortcut(desktopShortcut).has_value());
    EXPECT_TRUE(testing::readShortcut(startMenuShortcut).has_value());
    EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
}

TEST_F(ShellTest, FailingPowerShellRunWritesNoValue) {
    env.set(testing::powershellFailVariable, "1");

    auto err = integrate();

    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "exit status 1");
    EXPECT_EQ(powershellRuns().size(), 1u);
    EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
}

// When the shortcuts cannot be made, the uninstall entry is as it was before
// the run: none after a first install, whose values were written beside the
// PowerShell run and are removed again; the earlier install's values, whole,
// after an update, whose values wait for the shortcuts.
TEST_F(ShellTest, FailingPowerShellRunLeavesTheEntryAsItWas) {
    struct Case {
        const char* name;
        EarlierInstall earlier;
        bool earlierEntry;
    };
    const Case cases[] = {
        {"first install", EarlierInstall::none, false},
        {"update", EarlierInstall::present, true},
    };
    env.set(testing::powershellFailVariable, "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deleteEntry();
        std::map<std::string, RegistryValue> before;
        if (c.earlierEntry) {
            ASSERT_EQ(testing::runAndWait("reg.exe ADD " + std::string(entryKey) +
                                          " /v DisplayVersion /t REG_SZ /d 0.0.1 /f"), 0);
            ASSERT_EQ(testing::runAndWait("reg.exe ADD " + std::string(entryKey) +
                                          " /v EstimatedSize /t REG_DWORD /d 7 /f"), 0);
            before = {{"DisplayVersion", {"REG_SZ", "0.0.1"}}, {"EstimatedSize", {"REG_DWORD", "7"}}};
        }

        EXPECT_EQ(outcome(integrate(c.earlier)), "exit status 1");

        auto entry = testing::readRegistryKey(entryKey);
        ASSERT_EQ(entry.has_value(), c.earlierEntry);
        if (entry) {
            EXPECT_EQ(*entry, before);
        }
    }
}

TEST_F(ShellTest, UnmakeableShortcutFolderEndsWithItsError) {
    // A file where the desktop folder belongs.
    ASSERT_EQ(outcome(removeAll(profile + "\\Desktop")), "");
    testing::writeText(profile + "\\Desktop", "not a folder");

    auto err = integrate();

    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), ::testing::StartsWith("mkdir " + profile + "\\Desktop: "));
    EXPECT_TRUE(powershellRuns().empty());
    EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
}

// A shortcut that cannot be saved (a folder stands at its path) ends the
// PowerShell run with exit code 1 at once: the registry is not touched, and
// a shortcut after it is not made.
TEST_F(ShellTest, ShortcutThatCannotBeSavedFailsTheRun) {
    for (bool desktopBlocked : {true, false}) {
        SCOPED_TRACE(desktopBlocked ? "desktop shortcut blocked" : "Start-menu shortcut blocked");
        const std::string& blocked = desktopBlocked ? desktopShortcut : startMenuShortcut;
        ASSERT_EQ(outcome(mkdirAll(blocked)), "");

        EXPECT_EQ(outcome(integrate()), "exit status 1");

        EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
        EXPECT_TRUE(isDirectory(blocked));
        if (desktopBlocked) {
            EXPECT_FALSE(testing::readShortcut(startMenuShortcut).has_value()) << "made after the failure";
        } else {
            EXPECT_TRUE(testing::readShortcut(desktopShortcut).has_value()) << "saved before the failure";
        }
        ASSERT_EQ(outcome(removeAll(profile + "\\Desktop")), "");
        ASSERT_EQ(outcome(removeAll(appData)), "");
    }
}

// What PowerShell does with the shortcut statements alone, as the stand-in
// does it: a failed Save does not stop the script, and the exit code tells of
// the last statement only; with the first statement of the installer's
// script, the first failure ends the run with exit code 1.
TEST_F(ShellTest, PowerShellStopsAtAFailureOnlyWhenTold) {
    struct Case {
        bool stop;
        bool desktopBlocked;  // else the Start-menu shortcut is blocked
        const char* result;
        bool otherShortcutMade;
    };
    const Case cases[] = {
        {false, true, "", true},  // the failure goes unnoticed
        {false, false, "exit status 1", true},
        {true, true, "exit status 1", false},
        {true, false, "exit status 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stop ? "with" : "without") + " the stop, " +
                     (c.desktopBlocked ? "desktop" : "Start menu") + " blocked");
        const std::string& blocked = c.desktopBlocked ? desktopShortcut : startMenuShortcut;
        const std::string& other = c.desktopBlocked ? startMenuShortcut : desktopShortcut;
        ASSERT_EQ(outcome(mkdirAll(blocked)), "");
        ASSERT_EQ(outcome(mkdirAll(parentPath(other))), "");
        std::string statements = shortcutStatements(desktopShortcut, application, install, startMenuShortcut);
        std::string script = c.stop ? stopOnError + statements : statements;

        EXPECT_EQ(outcome(runHidden("powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                       "Bypass", "-Command", script})),
                  c.result);

        EXPECT_EQ(testing::readShortcut(other).has_value(), c.otherShortcutMade);
        ASSERT_EQ(outcome(removeAll(profile + "\\Desktop")), "");
        ASSERT_EQ(outcome(removeAll(appData)), "");
    }
}

// A shortcut place without its folder ends the step before anything is made,
// and nothing appears in the current directory either. Without USERPROFILE
// the desktop is still known where the shell names it.
TEST_F(ShellTest, EmptyProfileVariableEndsBeforeAnythingIsMade) {
    struct Case {
        const char* variable;
        bool unset;
        bool shellAnswers;  // else the shell's desktop folder is missing
        const char* message;  // "" for success
    };
    const Case cases[] = {
        {"APPDATA", false, true, "APPDATA kon niet worden gevonden"},
        {"APPDATA", true, true, "APPDATA kon niet worden gevonden"},
        {"USERPROFILE", false, false, "USERPROFILE kon niet worden gevonden"},
        {"USERPROFILE", true, false, "USERPROFILE kon niet worden gevonden"},
        {"USERPROFILE", true, true, ""},
    };
    testing::TempDir current;
    {
        testing::ScopedCurrentDirectory there(current.path());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.variable) + (c.unset ? " unset" : " empty") +
                         (c.shellAnswers ? ", the shell answers" : ", the shell cannot say"));
            testing::ShellDesktop::set(c.shellAnswers ? profile + "\\Desktop" : root / "Nergens\\Bureaublad");
            testing::ScopedEnv variable(c.variable, c.unset ? std::nullopt : std::optional<std::string>(""));
            EXPECT_EQ(outcome(integrate()), c.message);
        }
    }

    auto runs = powershellRuns();
    ASSERT_EQ(runs.size(), 1u) << "the one case that succeeds";
    EXPECT_TRUE(testing::readShortcut(desktopShortcut).has_value());
    EXPECT_FALSE(isDirectory(root / "Nergens"));
    EXPECT_FALSE(isDirectory(current / "Desktop"));
    EXPECT_FALSE(isDirectory(current / "Microsoft"));
    EXPECT_FALSE(isDirectory(current / "Programs"));
}

// Where the shell puts the desktop, and what it answers: a folder that
// stands, named in full; a missing folder (a desktop on a share that is not
// reached, say) is its refusal, with the system's error; so is a value that
// names no full path, even where the current directory holds such a folder.
TEST_F(ShellTest, KnownDesktopFolderIsTheShellsAnswer) {
    struct Case {
        const char* name;
        std::string value;
        std::optional<std::string> answer;  // nothing: refused
    };
    const std::string cloud = profile + "\\OneDrive\\Bureaublad";
    ASSERT_EQ(outcome(mkdirAll(cloud)), "");
    testing::TempDir current;
    ASSERT_EQ(outcome(mkdirAll(current / "Bureaublad")), "");
    const Case cases[] = {
        {"profile", profile + "\\Desktop", profile + "\\Desktop"},
        {"cloud folder", cloud, cloud},
        {"missing folder", profile + "\\Elders\\Bureaublad", std::nullopt},
        {"relative", "Bureaublad", std::nullopt},
        {"unexpanded", "%KORVA_NERGENS%\\Bureaublad", std::nullopt},
    };
    testing::ScopedCurrentDirectory there(current.path());
    ASSERT_EQ(outcome(mkdirAll(current / "%KORVA_NERGENS%\\Bureaublad")), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ShellDesktop::set(c.value);
        Expected<std::string> known = knownDesktopFolder();
        if (c.answer) {
            ASSERT_TRUE(known.has_value()) << known.error().message();
            EXPECT_EQ(*known, *c.answer);
            EXPECT_EQ(desktopFolder(), *c.answer);
        } else {
            EXPECT_FALSE(known.has_value()) << *known;
            EXPECT_EQ(desktopFolder(), profile + "\\Desktop") << "the profile's, where the shell cannot say";
        }
    }
    EXPECT_FALSE(isDirectory(profile + "\\Elders")) << "the shell is asked, and makes nothing";
}

TEST(DesktopFolder, TheShellsAnswerElseTheProfiles) {
    const Expected<std::string> refused = fail(winError(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(chooseDesktopFolder(std::string("D:\\OneDrive\\Bureaublad"), "C:\\Users\\jan\\Desktop"),
              "D:\\OneDrive\\Bureaublad");
    EXPECT_EQ(chooseDesktopFolder(refused, "C:\\Users\\jan\\Desktop"), "C:\\Users\\jan\\Desktop");
    EXPECT_EQ(chooseDesktopFolder(refused, ""), "");
}

// The desktop shortcut goes where the shell says the desktop is, and no
// folder is made in the profile then; where the shell cannot say, it goes
// into the profile's Desktop, made if missing. The Start-menu shortcut stays
// under APPDATA.
TEST_F(ShellTest, DesktopShortcutGoesWhereTheShellSaysTheDesktopIs) {
    struct Case {
        const char* name;
        std::string desktopValue;
        bool makeIt;  // the folder stands (else the shell refuses)
        std::string shortcut;  // where the desktop shortcut is made
    };
    const Case cases[] = {
        {"cloud folder", profile + "\\OneDrive\\Bureaublad", true, profile + "\\OneDrive\\Bureaublad\\KorvaLendo.lnk"},
        {"redirected", root / "Server\\Bureaubladen\\Jan", true, root / "Server\\Bureaubladen\\Jan\\KorvaLendo.lnk"},
        {"refused", root / "Server\\Offline\\Jan", false, desktopShortcut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(outcome(removeAll(profile + "\\Desktop")), "");
        if (c.makeIt) {
            ASSERT_EQ(outcome(mkdirAll(c.desktopValue)), "");
        }
        testing::ShellDesktop::set(c.desktopValue);

        ShortcutPlaces places = findShortcutPlaces();
        EXPECT_EQ(places.desktop, c.shortcut);
        EXPECT_EQ(places.startMenu, startMenuShortcut);
        ASSERT_EQ(outcome(installShellIntegration(install, places, placedBytes, EarlierInstall::none)), "");

        auto desktop = testing::readShortcut(c.shortcut);
        ASSERT_TRUE(desktop.has_value()) << c.shortcut;
        EXPECT_EQ(desktop->target, application);
        EXPECT_EQ(desktop->description, desktopDescription);
        EXPECT_TRUE(testing::readShortcut(startMenuShortcut).has_value());
        EXPECT_EQ(isDirectory(profile + "\\Desktop"), !c.makeIt) << "the profile's Desktop made";
        EXPECT_FALSE(isDirectory(root / "Server\\Offline"));
        ASSERT_EQ(outcome(removePath(c.shortcut)), "");
    }
}

// What stood at the places before the step, as the undo of a failed run
// needs it, and the undo's removal of what it names alone.
TEST_F(ShellTest, PlacesTellWhatStoodAndTheUndoRemovesWhatItNames) {
    ShortcutPlaces before = findShortcutPlaces();
    EXPECT_FALSE(before.desktopStood);
    EXPECT_FALSE(before.startMenuStood);
    ASSERT_EQ(outcome(installShellIntegration(install, before, placedBytes, EarlierInstall::none)), "");
    ShortcutPlaces after = findShortcutPlaces();
    EXPECT_TRUE(after.desktopStood);
    EXPECT_TRUE(after.startMenuStood);

    removeShellIntegration(ShellRemoval{{desktopShortcut}, false});
    EXPECT_FALSE(testing::readShortcut(desktopShortcut).has_value());
    EXPECT_TRUE(testing::readShortcut(startMenuShortcut).has_value());
    EXPECT_TRUE(testing::readRegistryKey(entryKey).has_value());

    removeShellIntegration(ShellRemoval{{}, true});
    EXPECT_TRUE(testing::readShortcut(startMenuShortcut).has_value());
    EXPECT_FALSE(testing::readRegistryKey(entryKey).has_value());
}

// The application replaced by the argument echo, which reports how it was
// started.
class LaunchTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        SetUpProfile("Se\u00E1n O\u2019Brien");
        testing::copyTestFile(standinPath("bin\\argecho.exe"), application);
        echoed = root / "args.txt";
        info = root / "info.txt";
        env.set("KORVA_ARGECHO_OUT", echoed);
        env.set("KORVA_ARGECHO_INFO", info);
    }

    // The info file's lines by key, once the program has written it whole
    // (its last line is "stderr=").
    std::map<std::string, std::string> waitForInfo() {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto data = readFile(info)) {
                text.assign(data->begin(), data->end());
                if (text.find("stderr=") != std::string::npos && text.ends_with("\n")) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::map<std::string, std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            size_t equals = line.find('=');
            if (equals != std::string::npos) lines[line.substr(0, equals)] = line.substr(equals + 1);
            pos = end + 1;
        }
        return lines;
    }

    std::string echoed, info;
};

TEST_F(LaunchTest, StartsApplicationInInstallDirectory) {
    EXPECT_EQ(outcome(launch(install)), "");

    auto started = waitForInfo();
    EXPECT_EQ(started["cwd"], install);
    // Not started hidden: the application shows its window as it normally
    // does; its standard handles are the null device.
    EXPECT_EQ(started["showwindow"], "none");
    EXPECT_EQ(started["stdin"], "char");
    EXPECT_EQ(started["stdout"], "char");
    EXPECT_EQ(started["stderr"], "char");
    // No arguments: the command line is the path alone.
    EXPECT_THAT(testing::readEchoedArguments(echoed), ::testing::ElementsAre(application));
}

TEST_F(LaunchTest, MissingApplicationIsAnError) {
    ASSERT_EQ(outcome(removePath(application)), "");

    auto err = launch(install);

    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), ::testing::StartsWith("fork/exec " + application + ": "));
}

TEST_F(LaunchTest, MissingInstallDirectoryIsAnError) {
    std::string missing = root / "Nergens";

    auto err = launch(missing);

    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), ::testing::StartsWith("chdir " + missing + ": "));
}

}  // namespace
}  // namespace korva
