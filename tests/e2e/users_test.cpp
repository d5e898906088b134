// What users do, through the real installer under Wine: the uninstaller in
// the install folder double-clicked, a helper of the program left running, a
// reinstall the moment an uninstall ends, another account's KorvaLendo left
// open on a shared computer, a desktop that is not in the profile's Desktop
// folder.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/text.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

constexpr const char* uninstallTitle = "KorvaLendo verwijderen";
constexpr const char* question = "Wil je KorvaLendo van deze computer verwijderen?";
constexpr const char* doneTitle = "KorvaLendo verwijderd";

// Whether the stand-in powershell.exe recorded a self-removal run.
bool selfRemovalStarted(const std::string& log) {
    for (const auto& run : readPowerShellLog(log)) {
        if (run.args.size() > 2 && run.args[2] == "-WindowStyle") return true;
    }
    return false;
}

// ---- The uninstaller double-clicked in the install folder ---------------------------

// Started without arguments, the installed uninstaller asks first, in one box
// without owner and before any window. No changes nothing and ends with 0;
// Yes uninstalls as "/uninstall" does, its own file included.
TEST_F(EndToEnd, InstalledUninstallerStartedWithoutArgumentsAsksFirst) {
    Profile profile("Jan de Vries");
    Outcome installed = run(realInstaller(), profile);
    ASSERT_EQ(installed.exitCode, std::optional<DWORD>(0)) << describe(installed.boxes);
    const std::string uninstaller = profile.install + "\\KorvaLendo.Uninstall.exe";
    const std::string log = profile.root() + "\\powershell.log";
    Tree before = snapshot(profile.home);
    auto entry = readRegistryKey(uninstallKey);
    ASSERT_TRUE(entry);

    Outcome no = run(uninstaller, profile, {}, {{powershellLogVariable, log}}, {}, IDNO);
    EXPECT_EQ(no.exitCode, std::optional<DWORD>(1602)) << "stopped by the user";
    ASSERT_EQ(no.boxes.size(), 1u) << describe(no.boxes);
    EXPECT_EQ(no.boxes[0].title, uninstallTitle);
    EXPECT_EQ(no.boxes[0].text, question);
    EXPECT_EQ(no.boxes[0].icon, static_cast<UINT>(MB_ICONQUESTION));
    EXPECT_EQ(no.boxes[0].buttons, (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(no.boxes[0].owner, nullptr);
    EXPECT_TRUE(no.states.empty()) << "no installer window";
    EXPECT_EQ(snapshot(profile.home), before) << "No changes nothing";
    EXPECT_EQ(readRegistryKey(uninstallKey), entry);
    EXPECT_FALSE(selfRemovalStarted(log));

    Outcome yes = run(uninstaller, profile, {}, {}, {}, IDYES);
    EXPECT_EQ(yes.exitCode, std::optional<DWORD>(0));
    ASSERT_EQ(yes.boxes.size(), 2u) << describe(yes.boxes);
    EXPECT_EQ(yes.boxes[0].text, question);
    EXPECT_EQ(yes.boxes[1].title, doneTitle);
    EXPECT_EQ(yes.boxes[1].icon, static_cast<UINT>(MB_ICONINFORMATION));
    EXPECT_TRUE(yes.states.empty()) << "no installer window";
    for (const auto& [rel, content] : releaseFiles(sampleRelease())) {
        EXPECT_FALSE(exists(profile.install + "\\" + rel)) << rel;
    }
    EXPECT_FALSE(exists(profile.desktopShortcut()));
    EXPECT_FALSE(exists(profile.startMenuShortcut()));
    EXPECT_FALSE(readRegistryKey(uninstallKey));
    EXPECT_TRUE(waitUntil([&] { return !exists(uninstaller); }, 60s)) << "the uninstaller stayed";
}

// Any other copy of the installer started without arguments installs, as
// before: the question belongs to the install folder's own uninstaller.
TEST_F(EndToEnd, AnotherCopyNamedLikeTheUninstallerInstalls) {
    Profile profile("Jan de Vries");
    const std::string copy = profile.downloads + "\\KorvaLendo.Uninstall.exe";
    copyTestFile(realInstaller(), copy);
    Outcome outcome = run(copy, profile);
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0)) << describe(outcome.boxes);
    EXPECT_TRUE(outcome.boxes.empty()) << describe(outcome.boxes);
    EXPECT_TRUE(exists(profile.install + "\\KorvaLendo.exe"));
    EXPECT_EQ(readText(profile.install + "\\KorvaLendo.Uninstall.exe"), readText(realInstaller()));
}

// ---- Where the desktop is ---------------------------------------------------------

// The uninstall mode run as the programs list runs it: its closing box, and
// the shortcuts and the entry gone.
void uninstallAsTheProgramsListDoes(const Profile& profile) {
    Outcome removed = run(profile.install + "\\KorvaLendo.Uninstall.exe", profile, {"/uninstall"});
    EXPECT_EQ(removed.exitCode, std::optional<DWORD>(0));
    ASSERT_EQ(removed.boxes.size(), 1u) << describe(removed.boxes);
    EXPECT_EQ(removed.boxes[0].title, doneTitle);
    EXPECT_FALSE(exists(profile.startMenuShortcut()));
    EXPECT_FALSE(readRegistryKey(uninstallKey));
}

// OneDrive backs up the desktop: the shell names ...\OneDrive\Bureaublad, and
// the shortcut goes there, with no Desktop folder made in the profile; the
// uninstall removes it from there.
TEST_F(EndToEnd, DesktopInACloudFolder) {
    Profile profile("Jan de Vries");
    profile.desktop = profile.home + "\\OneDrive\\Bureaublad";
    ASSERT_FALSE(mkdirAll(profile.desktop));
    ASSERT_FALSE(removeAll(profile.home + "\\Desktop"));

    Outcome installed = run(realInstaller(), profile);
    expectInstalled(installed, profile, realInstaller(), sampleRelease());
    EXPECT_FALSE(exists(profile.home + "\\Desktop")) << "a folder where the desktop is not";

    uninstallAsTheProgramsListDoes(profile);
    EXPECT_FALSE(exists(profile.desktopShortcut()));
    EXPECT_FALSE(exists(profile.home + "\\Desktop"));
}

// The desktop moved between the install and the uninstall. Moved with its
// files (as Windows moves them), the shortcut goes from the new place; moved
// without them (OneDrive's backup stopped, which leaves them in OneDrive),
// the old shortcut stays in the old place and the uninstall goes on.
TEST_F(EndToEnd, DesktopMovedBetweenInstallAndUninstall) {
    const struct {
        const char* name;
        bool fromTheProfile;  // else from OneDrive back to the profile
        bool filesMoved;
    } cases[] = {
        {"into OneDrive, with its files", true, true},
        {"out of OneDrive, its files left there", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deleteUninstallEntry();
        Profile profile("Jan de Vries");
        const std::string cloud = profile.home + "\\OneDrive\\Bureaublad";
        const std::string plain = profile.home + "\\Desktop";
        ASSERT_FALSE(mkdirAll(cloud));
        profile.desktop = c.fromTheProfile ? plain : cloud;
        Outcome installed = run(realInstaller(), profile);
        expectInstalled(installed, profile, realInstaller(), sampleRelease());
        const std::string old = profile.desktopShortcut();

        profile.desktop = c.fromTheProfile ? cloud : plain;
        if (c.filesMoved) {
            ASSERT_TRUE(MoveFileW(toWide(old).c_str(), toWide(profile.desktopShortcut()).c_str()));
        }
        uninstallAsTheProgramsListDoes(profile);

        EXPECT_FALSE(exists(profile.desktopShortcut()));
        EXPECT_EQ(exists(old), !c.filesMoved) << "the shortcut in the old place";
    }
}

// The shell cannot say where the desktop is (the folder it names is missing:
// a redirected desktop on a share that is not reached): the shortcut goes to
// the profile's Desktop, made where missing, and the missing folder is not
// made; the uninstall removes it from there.
TEST_F(EndToEnd, DesktopTheShellCannotNameFallsBackToTheProfile) {
    Profile profile("Jan de Vries");
    const std::string offline = profile.root() + "\\Server\\Bureaubladen\\Jan";
    profile.desktop = offline;
    ASSERT_FALSE(removeAll(profile.home + "\\Desktop"));

    Outcome installed = run(realInstaller(), profile);
    EXPECT_EQ(installed.exitCode, std::optional<DWORD>(0)) << describe(installed.boxes);
    auto shortcut = readShortcut(profile.profileDesktopShortcut());
    ASSERT_TRUE(shortcut) << "no shortcut in the profile's Desktop";
    EXPECT_EQ(shortcut->target, profile.application());
    EXPECT_FALSE(exists(profile.root() + "\\Server"));

    uninstallAsTheProgramsListDoes(profile);
    EXPECT_FALSE(exists(profile.profileDesktopShortcut()));
}

// ---- A helper of the program left running ------------------------------------------

// The update agent runs from the install folder. In this user's session the
// running check names it, in the install and in the uninstall mode. Where the
// check does not see it (a process the listing leaves out, as one of another
// account would be), the probe before the first write names the file it
// holds. Either way nothing is written: no backup folder, no incoming copy.
TEST_F(EndToEnd, UpdateAgentRunningFromTheInstallFolderIsNamed) {
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    const std::string agent = profile.install + "\\KorvaLendo.UpdateAgent.exe";
    RunningApplication running(agent);
    Tree before = snapshot(profile.install);
    Tree profileBefore = snapshot(profile.root());

    Outcome seen = run(realInstaller(), profile);
    EXPECT_EQ(seen.exitCode, std::optional<DWORD>(170));
    EXPECT_THAT(seen.states, ElementsAreArray(statesThrough(failedSteps(1))));
    ASSERT_EQ(seen.boxes.size(), 1u) << describe(seen.boxes);
    EXPECT_EQ(seen.boxes[0].text, failureIntro + std::string("sluit KorvaLendo eerst volledig af en start de "
                                                             "installatie daarna opnieuw. KorvaLendo.UpdateAgent.exe "
                                                             "is nog actief."));
    EXPECT_EQ(snapshot(profile.root()), profileBefore);

    Outcome unseen =
        run(realInstaller(), profile, {},
            {{"KORVA_TASKLIST_ANSWER", "INFO: No tasks are running which match the specified criteria.\r\n"}});
    EXPECT_EQ(unseen.exitCode, std::optional<DWORD>(32));
    EXPECT_THAT(unseen.states, ElementsAreArray(statesThrough(failedSteps(4))));
    ASSERT_EQ(unseen.boxes.size(), 1u) << describe(unseen.boxes);
    EXPECT_EQ(unseen.boxes[0].title, installTitle);
    EXPECT_EQ(unseen.boxes[0].text,
              failureIntro + std::string("KorvaLendo.UpdateAgent.exe is in gebruik door een ander programma. Sluit "
                                         "KorvaLendo en de bijbehorende programma's af en probeer het opnieuw."));
    EXPECT_EQ(snapshot(profile.install), before) << "no backup folder, no incoming copy, no file placed";
    EXPECT_FALSE(exists(profile.install + "\\Update"));
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), ::testing::IsEmpty());

    // The earlier install's uninstaller is a stand-in file: a copy of the
    // installer runs the uninstall mode.
    const std::string uninstallCopy = profile.downloads + "\\KorvaLendo-Setup-" + productVersion + ".exe";
    copyTestFile(realInstaller(), uninstallCopy);
    Outcome refused = run(uninstallCopy, profile, {"/uninstall"});
    EXPECT_EQ(refused.exitCode, std::optional<DWORD>(170));
    ASSERT_EQ(refused.boxes.size(), 1u) << describe(refused.boxes);
    EXPECT_EQ(refused.boxes[0].title, uninstallTitle);
    EXPECT_EQ(refused.boxes[0].text, "Sluit KorvaLendo eerst volledig af. KorvaLendo.UpdateAgent.exe is nog actief.");
    EXPECT_EQ(snapshot(profile.install), before);
}

// ---- A reinstall the moment an uninstall ends -------------------------------------

// The uninstall's delayed self-removal acts only after the reinstall has
// placed its own uninstaller (the stand-in waits for the test's word, as a
// slow PowerShell start would): the new uninstaller is another file and
// stays, and the programs list's entry points at it.
TEST_F(EndToEnd, ReinstallRightAfterAnUninstallKeepsTheNewUninstaller) {
    Profile profile("Jan de Vries");
    Outcome installed = run(realInstaller(), profile);
    ASSERT_EQ(installed.exitCode, std::optional<DWORD>(0)) << describe(installed.boxes);
    const std::string uninstaller = profile.install + "\\KorvaLendo.Uninstall.exe";
    const std::string go = profile.root() + "\\self-removal may act";

    const std::string log = profile.root() + "\\powershell.log";
    Outcome removed =
        run(uninstaller, profile, {"/uninstall"}, {{"KORVA_POWERSHELL_GO", go}, {powershellLogVariable, log}});
    ASSERT_EQ(removed.exitCode, std::optional<DWORD>(0)) << describe(removed.boxes);
    EXPECT_FALSE(exists(profile.install + "\\KorvaLendo.exe"));
    // The same installer again: the new uninstaller has the old one's size
    // and differs only in its last-write time.
    Outcome reinstalled = run(realInstaller(), profile);
    expectInstalled(reinstalled, profile, realInstaller(), sampleRelease());

    // Both runs have ended; now the first one's self-removal acts. The word
    // appears whole, by a rename: a file still being written could not be
    // removed by the stand-in that saw it.
    writeText(go + ".new", "");
    ASSERT_TRUE(MoveFileExW(toWide(go + ".new").c_str(), toWide(go).c_str(), 0)) << systemText(GetLastError());
    ASSERT_TRUE(waitUntil([&] { return !exists(go); }, 60s))
        << "the self-removal never acted; started: " << selfRemovalStarted(log) << "\n" << readText(log);
    // The stand-in removes the word only once it has acted.
    EXPECT_TRUE(exists(uninstaller)) << "the self-removal removed the reinstall's uninstaller";
    if (exists(uninstaller)) {
        EXPECT_EQ(readText(uninstaller), readText(realInstaller()));
    }
    auto entry = readRegistryKey(uninstallKey);
    ASSERT_TRUE(entry && entry->contains("UninstallString"));
    EXPECT_EQ(entry->at("UninstallString").data, "\"" + uninstaller + "\" /uninstall");
}

// ---- Another account on the same computer ---------------------------------------

// A partner's KorvaLendo and update agent, open in another session, run from
// the partner's own folder: this user installs and uninstalls all the same.
TEST_F(EndToEnd, AnotherAccountsKorvaLendoDoesNotBlock) {
    Profile profile("Jan de Vries");
    const EnvironmentChanges partner = {
        {"KORVA_TASKLIST_OTHERS", "KorvaLendo.exe|THUISPC\\Partner;KorvaLendo.UpdateAgent.exe|THUISPC\\Partner"}};
    Outcome installed = run(realInstaller(), profile, {}, partner);
    expectInstalled(installed, profile, realInstaller(), sampleRelease());

    Outcome removed = run(profile.install + "\\KorvaLendo.Uninstall.exe", profile, {"/uninstall"}, partner);
    EXPECT_EQ(removed.exitCode, std::optional<DWORD>(0));
    ASSERT_EQ(removed.boxes.size(), 1u) << describe(removed.boxes);
    EXPECT_EQ(removed.boxes[0].title, doneTitle);
    EXPECT_FALSE(exists(profile.install + "\\KorvaLendo.exe"));
    EXPECT_FALSE(readRegistryKey(uninstallKey));
}

}  // namespace
}  // namespace korva::testing
