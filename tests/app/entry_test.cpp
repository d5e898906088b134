#include "app/entry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "ui/report.h"
#include "ui/window.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/testing.h"
#include "tests/support/unix_shell.h"

namespace korva {
namespace {

struct ArgumentCase {
    const wchar_t* commandLine;
    bool uninstall;
};

class UninstallArgument : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(UninstallArgument, OnlyTheFirstArgumentUnderSimpleCaseFolding) {
    EXPECT_EQ(isUninstallCommand(GetParam().commandLine), GetParam().uninstall) << GetParam().commandLine;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UninstallArgument,
    ::testing::Values(ArgumentCase{L"setup.exe", false},
                      ArgumentCase{L"\"C:\\Program Files\\setup.exe\"", false},
                      ArgumentCase{L"setup.exe /uninstall", true},
                      ArgumentCase{L"setup.exe /UNINSTALL", true},
                      ArgumentCase{L"setup.exe /UnInStAlL", true},
                      ArgumentCase{L"\"C:\\a b\\KorvaLendo.Uninstall.exe\" /uninstall", true},
                      ArgumentCase{L"setup.exe \"/uninstall\"", true},
                      ArgumentCase{L"setup.exe /uninstall extra /more", true},
                      ArgumentCase{L"setup.exe /uninſtall", true},   // U+017F long s folds to s
                      ArgumentCase{L"setup.exe /UNINſTALL", true},
                      ArgumentCase{L"setup.exe other /uninstall", false},
                      ArgumentCase{L"setup.exe uninstall", false},
                      ArgumentCase{L"setup.exe -uninstall", false},
                      ArgumentCase{L"setup.exe /uninst", false},
                      ArgumentCase{L"setup.exe /u", false},
                      ArgumentCase{L"setup.exe \"/uninstall \"", false},
                      ArgumentCase{L"setup.exe /uninstalI\u0307", false},
                      ArgumentCase{L"setup.exe /un\u0131nstall", false},  // dotless i does not fold to i
                      ArgumentCase{L"setup.exe /UN\u0130NSTALL", false},  // dotted capital I has no simple folding
                      ArgumentCase{L"setup.exe \"\" /uninstall", false}));

// The install folder's own uninstaller, started without arguments, asks
// first; the paths are compared as the file system compares them, as the run
// lock compares install folders. Every other start keeps its mode.
TEST(RunMode, TheInstalledUninstallerWithoutArgumentsAsksFirst) {
    const std::string install = "C:\\Users\\Jan de Vries\\AppData\\Local\\Programs\\KorvaLendo";
    const std::string uninstaller = install + "\\KorvaLendo.Uninstall.exe";
    const struct {
        const wchar_t* commandLine;
        std::string self;
        std::string install;
        RunMode mode;
    } cases[] = {
        {L"\"KorvaLendo.Uninstall.exe\"", uninstaller, install, RunMode::askThenUninstall},
        {L"KorvaLendo.Uninstall.exe", "c:\\users\\JAN DE VRIES\\appdata\\local\\programs\\korvalendo\\"
                                      "KORVALENDO.UNINSTALL.EXE", install, RunMode::askThenUninstall},
        {L"x", "C:/Users/Jan de Vries/AppData/Local/Programs/KorvaLendo/KorvaLendo.Uninstall.exe", install + "\\",
         RunMode::askThenUninstall},
        {L"x", install + "\\Update\\..\\KorvaLendo.Uninstall.exe", install, RunMode::askThenUninstall},
        // With "/uninstall" the programs list has asked already.
        {L"KorvaLendo.Uninstall.exe /uninstall", uninstaller, install, RunMode::uninstall},
        {L"setup.exe /UNINSTALL", "C:\\Downloads\\setup.exe", install, RunMode::uninstall},
        // Any other argument, and any other copy, installs as before.
        {L"KorvaLendo.Uninstall.exe /stil", uninstaller, install, RunMode::install},
        {L"KorvaLendo.Uninstall.exe \"\"", uninstaller, install, RunMode::install},
        {L"setup.exe", "C:\\Downloads\\KorvaLendo-Setup-0.19.2.exe", install, RunMode::install},
        {L"x", "C:\\Downloads\\KorvaLendo.Uninstall.exe", install, RunMode::install},
        {L"x", install + "\\KorvaLendo.exe", install, RunMode::install},
        {L"x", install + "\\Update\\KorvaLendo.Uninstall.exe", install, RunMode::install},
        {L"x", uninstaller + ".bak", install, RunMode::install},
        // Without a location on either side there is no installed uninstaller.
        {L"x", uninstaller, "", RunMode::install},
        {L"x", "", install, RunMode::install},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runModeOf(c.commandLine, c.self, c.install), c.mode) << toUtf8(c.commandLine) << " " << c.self;
    }
}

// The installed uninstaller knows itself by what it is on disk, whatever
// spelling the process was started by: Windows may give the module's name as
// an 8.3 alias, in other letters, with a "\\?\" prefix, or through a junction
// or a substituted drive. Under Wine a process always learns its long name, so
// the spellings are handed to the choice of mode directly, with real files.
TEST(RunMode, TheInstalledUninstallerKnowsItselfUnderEverySpelling) {
    testing::TempDir root;
    const std::string install = root / "Lange Gebruikersnaam\\Programs\\KorvaLendo";
    const std::string uninstaller = install + "\\KorvaLendo.Uninstall.exe";
    ASSERT_FALSE(mkdirAll(install));
    testing::writeText(uninstaller, "het geinstalleerde verwijderprogramma");
    const std::string copy = root / "Downloads\\KorvaLendo.Uninstall.exe";
    ASSERT_FALSE(mkdirAll(parentPath(copy)));
    testing::writeText(copy, "het geinstalleerde verwijderprogramma");

    wchar_t alias[MAX_PATH];
    DWORD n = GetShortPathNameW(toWide(uninstaller).c_str(), alias, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    const std::string shortName = toUtf8(alias);
    ASSERT_NE(shortName, uninstaller) << "no 8.3 alias to try";

    std::string upper;
    for (char c : uninstaller) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);

    const struct {
        const char* name;
        std::string self;
        RunMode mode;
    } cases[] = {
        {"the long name", uninstaller, RunMode::askThenUninstall},
        {"the 8.3 alias", shortName, RunMode::askThenUninstall},
        {"other letters", upper, RunMode::askThenUninstall},
        {"a \\\\?\\ prefix", "\\\\?\\" + uninstaller, RunMode::askThenUninstall},
        // Another file of the same name and content is another file.
        {"a copy elsewhere", copy, RunMode::install},
        {"the application", install + "\\KorvaLendo.exe", RunMode::install},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runModeOf(L"KorvaLendo.Uninstall.exe", c.self, install), c.mode) << c.name << ": " << c.self;
    }

    // Through a junction to the profile's parent folder.
    const std::string junction = root / "Koppeling";
    if (std::string reason = testing::makeLink(testing::LinkKind::junction, junction, root / "Lange Gebruikersnaam");
        !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string throughJunction = junction + "\\Programs\\KorvaLendo\\KorvaLendo.Uninstall.exe";
    ASSERT_TRUE(fileExists(throughJunction));
    EXPECT_EQ(runModeOf(L"KorvaLendo.Uninstall.exe", throughJunction, install), RunMode::askThenUninstall);
    EXPECT_EQ(runModeOf(L"KorvaLendo.Uninstall.exe", uninstaller, junction + "\\Programs\\KorvaLendo"),
              RunMode::askThenUninstall);
}

// The question: one box without owner, titled as the uninstall mode, with
// Yes and No and the question icon; the answer is the button pressed.
TEST(RunMode, TheQuestionIsOneYesNoBox) {
    for (int button : {IDYES, IDNO}) {
        Answer answer;
        std::vector<testing::SeenBox> seen;
        {
            testing::MessageBoxProbe probe(GetCurrentProcessId(), button);
            answer = askToUninstall();
            seen = probe.seen();
        }
        EXPECT_EQ(answer, button == IDYES ? Answer::yes : Answer::no);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "KorvaLendo verwijderen");
        EXPECT_EQ(seen[0].text, "Wil je KorvaLendo van deze computer verwijderen?");
        EXPECT_EQ(seen[0].icon, static_cast<UINT>(MB_ICONQUESTION));
        EXPECT_EQ(seen[0].buttons, (std::vector<int>{IDYES, IDNO}));
        EXPECT_EQ(seen[0].owner, nullptr);
    }
}

TEST(FoldedComparison, KelvinSignFoldsToK) {
    EXPECT_TRUE(equalsFoldedAscii(L"\u212Aorva", "korva"));
    EXPECT_FALSE(equalsFoldedAscii(L"korva", "korv"));
}

// Each test builds the window anew: the class and the window of the previous
// one go, and the quit message the destruction leaves is taken off the queue.
class InstallerWindow : public ::testing::Test {
protected:
    void TearDown() override {
        if (mainWindow != nullptr) {
            DestroyWindow(mainWindow);
            mainWindow = nullptr;
        }
        UnregisterClassW(L"KorvaLendoProductionInstaller", GetModuleHandleW(nullptr));
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
};

TEST_F(InstallerWindow, FailedWindowShowsOneBoxWithTheSystemTextAndFails) {
    WNDCLASSEXW taken{};
    taken.cbSize = sizeof taken;
    taken.lpfnWndProc = DefWindowProcW;
    taken.hInstance = GetModuleHandleW(nullptr);
    taken.lpszClassName = L"KorvaLendoProductionInstaller";
    ASSERT_NE(RegisterClassExW(&taken), 0);

    testing::MessageBoxProbe probe;
    bool ran = false;
    Outcome code = runInstallerWindow([&] {
        ran = true;
        return Outcome::done;
    });
    EXPECT_EQ(code, Outcome::failed);
    EXPECT_FALSE(ran);
    ASSERT_TRUE(probe.waitFor(1, std::chrono::seconds(30)));
    auto boxes = probe.seen();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "KorvaLendo installeren");
    EXPECT_EQ(boxes[0].text, testing::systemText(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_EQ(boxes[0].icon, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(boxes[0].owner, nullptr);
}

TEST_F(InstallerWindow, ExitCodeFollowsTheRunsOutcome) {
    for (Outcome outcome : {Outcome::done, Outcome::stoppedByUser, Outcome::diskFull}) {
        Outcome code = runInstallerWindow([&] {
            setProgress(100, "klaar");
            // The run's own close, as its end makes it: held, it asks nothing.
            holdClose();
            PostMessageW(mainWindow, WM_CLOSE, 0, 0);
            return outcome;
        });
        EXPECT_EQ(code, outcome);
        TearDown();
    }
}

// A close that comes before the run has made any step of its own, as while
// it sweeps away what killed runs left, asks; Yes is the run's to see.
TEST_F(InstallerWindow, ACloseBeforeTheRunsFirstStepAsks) {
    testing::MessageBoxProbe probe(GetCurrentProcessId(), IDYES);
    std::atomic<bool> stopSeen{false};
    Outcome code = runInstallerWindow([&] {
        PostMessageW(mainWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
        // The run's first work goes on until the question is up, then waits
        // for its answer however long the probe takes to give it.
        if (probe.waitFor(1, std::chrono::seconds(30))) {
            stopSeen = !holdCloseOnceAnswered([] {});
        }
        holdClose();
        PostMessageW(mainWindow, WM_CLOSE, 0, 0);
        return stopSeen ? Outcome::stoppedByUser : Outcome::failed;
    });
    EXPECT_EQ(code, Outcome::stoppedByUser);
    EXPECT_TRUE(stopSeen) << "the close did not ask, or its Yes was lost";
    auto boxes = probe.seen();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Wil je de installatie van KorvaLendo afbreken?");
    EXPECT_EQ(boxes[0].owner, mainWindow);
}

// A run that nobody watches: its window is made but never shown, and a close
// stops the run at once, as a Yes would, without a box. The next run asks
// again.
TEST_F(InstallerWindow, AnUnattendedCloseStopsWithoutAskingAndTheWindowStaysHidden) {
    testing::MessageBoxProbe probe(GetCurrentProcessId(), IDNO);
    bool visible = true;
    bool stopped = false;
    Outcome code = runInstallerWindow(
        [&] {
            visible = IsWindowVisible(mainWindow) != FALSE;
            // Sent: handled by the UI thread once the call returns.
            SendMessageW(mainWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
            stopped = stopRequested();
            holdClose();
            PostMessageW(mainWindow, WM_CLOSE, 0, 0);
            return Outcome::stoppedByUser;
        },
        WindowRules{.shown = false, .closeAsks = false});
    EXPECT_EQ(code, Outcome::stoppedByUser);
    EXPECT_FALSE(visible) << "the window was shown";
    EXPECT_TRUE(stopped) << "the close did not stop the run";
    EXPECT_TRUE(probe.seen().empty()) << "a box was shown";
    TearDown();

    bool asked = false;
    code = runInstallerWindow([&] {
        PostMessageW(mainWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
        asked = probe.waitFor(1, std::chrono::seconds(30));
        holdClose();
        PostMessageW(mainWindow, WM_CLOSE, 0, 0);
        return Outcome::done;
    });
    EXPECT_TRUE(asked) << "a watched run's close did not ask";
}

TEST_F(InstallerWindow, UserCloseInTheMiddleOfASlowStepWaitsForTheRunToEndWhole) {
    std::atomic<bool> finished{false};
    std::atomic<int> progressAfterClose{0};
    std::atomic<bool> running{false};     // the run is under way, so the window is up
    std::atomic<bool> closeSent{false};   // the user's close was delivered
    std::atomic<bool> userDone{false};    // the user gave up or closed
    std::thread user([&] {
        // The user closes the window while the run is busy.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!running && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            closeSent = SendMessageTimeoutW(mainWindow, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_NORMAL, 5000, nullptr) != 0;
        }
        userDone = true;
    });
    auto start = std::chrono::steady_clock::now();
    Outcome code = runInstallerWindow([&] {
        // The placement begins: from here on a close is held.
        holdClose();
        setProgress(55, "Programma veilig plaatsen...");
        running = true;
        while (!userDone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the slow step goes on
        // Window calls after the close still need (and get) the UI thread.
        for (int i = 0; i < 5; ++i) {
            setProgress(60 + i, "verder");
            ++progressAfterClose;
        }
        finished = true;
        PostMessageW(mainWindow, WM_CLOSE, 0, 0);
        return Outcome::done;
    });
    auto elapsed = std::chrono::steady_clock::now() - start;
    user.join();
    ASSERT_TRUE(running) << "the run never started";
    ASSERT_TRUE(closeSent) << "the close never reached the window";
    EXPECT_TRUE(finished);
    EXPECT_EQ(progressAfterClose, 5);
    EXPECT_EQ(code, Outcome::done);
    EXPECT_GE(elapsed, std::chrono::milliseconds(700));
    EXPECT_TRUE(IsWindow(mainWindow));  // a close never destroys the window
}

}  // namespace
}  // namespace korva
