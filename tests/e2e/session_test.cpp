// Two runs at once, and the end of the Windows session, through the real
// installer under Wine: a copy started while a run works is refused with one
// box and changes nothing; the installer window refuses a logoff exactly
// while files are being placed or restored, and when the user signs out
// anyway, answers only once the placement under way has finished.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/handle.h"
#include "base/text.h"
#include "tests/e2e/end_to_end.h"
#include "tests/e2e/installer_run.h"
#include "tests/support/file_hold.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/placement_invariants.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* busyText =
    "KorvaLendo wordt al geïnstalleerd of verwijderd. Wacht tot dat klaar is en probeer het daarna opnieuw.";

std::string upperCase(const std::string& text) {
    std::wstring wide = toWide(text);
    for (auto& c : wide) c = static_cast<wchar_t>(std::towupper(c));
    return toUtf8(wide);
}

// ---- A second run while the first works ------------------------------------------

struct SecondRunCase {
    const char* name;
    std::vector<std::string> args;  // of the second run
    // The second run names the same install folder in capitals.
    bool folderInCapitals = false;
    const char* title;
};

void PrintTo(const SecondRunCase& c, std::ostream* out) { *out << c.name; }

class SecondRun : public EndToEnd, public ::testing::WithParamInterface<SecondRunCase> {};

// The second copy is started once the first shows its placement. Its box
// alone shows that the first held the lock when the second asked: a second
// run that finds the lock free installs with a window of its own. (Whether
// the first still runs when the second has ended depends on how long the box
// takes to be read and closed, and is not asked.)
TEST_P(SecondRun, IsToldOnceMakesNoWindowAndChangesNothing) {
    const SecondRunCase& c = GetParam();
    Profile profile("Jan de Vries");
    // The second copy runs from the user's downloads: were it not refused,
    // the uninstall mode would have its own file removed afterwards.
    std::string secondCopy = profile.downloads + "\\KorvaLendo-Setup-" + productVersion + ".exe";
    copyTestFile(realInstaller(), secondCopy);

    struct Seen {
        Outcome second;
        bool ran = false;
    };
    auto seen = std::make_shared<Seen>();
    Outcome first = run(realInstaller(), profile, {}, {}, [&](WindowProbe& window) {
        window.onState(successSteps[3], [&, seen](HWND) {
            EnvironmentChanges environment;
            if (c.folderInCapitals) environment["LOCALAPPDATA"] = upperCase(profile.local);
            seen->second = run(secondCopy, profile, c.args, environment);
            seen->ran = true;
        });
    });

    ASSERT_TRUE(seen->ran) << "the first run never showed its placement";
    const Outcome& second = seen->second;
    EXPECT_EQ(second.exitCode, std::optional<DWORD>(1618));
    EXPECT_TRUE(second.states.empty()) << "the second run made a window";
    ASSERT_EQ(second.boxes.size(), 1u) << describe(second.boxes);
    EXPECT_EQ(second.boxes[0].title, c.title);
    EXPECT_EQ(second.boxes[0].text, busyText);
    EXPECT_EQ(second.boxes[0].icon, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(second.boxes[0].owner, nullptr);

    // The first run ended as if it had been alone: no second transaction, no
    // removal, no second staging directory.
    expectInstalled(first, profile, realInstaller(), sampleRelease());
    EXPECT_THAT(backupDirectories(profile), ::testing::IsEmpty());
    EXPECT_TRUE(exists(secondCopy));
}

INSTANTIATE_TEST_SUITE_P(
    DuringAnInstall, SecondRun,
    ::testing::Values(SecondRunCase{"Install", {}, false, "KorvaLendo installeren"},
                      SecondRunCase{"Uninstall", {"/uninstall"}, false, "KorvaLendo verwijderen"},
                      SecondRunCase{"InstallNamingTheFolderInCapitals", {}, true, "KorvaLendo installeren"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The end of the session ------------------------------------------------------

// One answer of the installer window to a logoff, with its status line as read
// just before the question and just after the answer. The window's UI thread
// sets the status and the block one after the other and answers in between,
// so a status read before and after brackets the moment of the answer.
struct Answer {
    std::string before;
    LRESULT answer = 0;
    std::string after;
};

// Asks the installer window over and over, as Windows asks at a logoff,
// whether the session may end, until the window is gone.
class LogoffQuestions {
public:
    ~LogoffQuestions() { stop(); }

    // The first call starts the questions; later ones change nothing.
    void start(HWND window) {
        if (!thread_.joinable()) thread_ = std::thread([this, window] { ask(window); });
    }
    std::vector<Answer> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return answers_;
    }

private:
    void ask(HWND window) {
        HWND status = findStatusLine(window);
        while (!stop_ && IsWindow(window)) {
            Answer answer;
            answer.before = windowText(status);
            DWORD_PTR result = 0;
            if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &result)) {
                break;  // the process has ended
            }
            answer.answer = static_cast<LRESULT>(result);
            answer.after = windowText(status);
            answers_.push_back(answer);
            std::this_thread::sleep_for(2ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<Answer> answers_;
    std::thread thread_;
};

// The earlier install's file that the release replaces, made large, so that
// its backup copy (and, when the run is undone, its restore) takes a while.
void growEarlierFile(const Profile& profile, const std::string& rel, LONGLONG size) {
    UniqueHandle file(CreateFileW(toWide(profile.install + "\\" + rel).c_str(), GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << rel << ": " << systemText(GetLastError());
    LARGE_INTEGER end;
    end.QuadPart = size;
    ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get()));
}

// How many answers were given while the status line showed one of `statuses`
// throughout, and how many of them refused the end of the session.
struct Tally {
    size_t answers = 0;
    size_t refused = 0;
};
Tally tallyWhile(const std::vector<Answer>& answers, const std::vector<std::string>& statuses) {
    Tally tally;
    for (const auto& a : answers) {
        auto shows = [&](const std::string& text) {
            return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
        };
        if (!shows(a.before) || !shows(a.after)) continue;
        ++tally.answers;
        if (a.answer == FALSE) ++tally.refused;
    }
    return tally;
}

struct SessionCase {
    const char* name;
    EnvironmentChanges environment;
    bool undone;  // a later step fails and the driver undoes the transaction
    // "/quiet": the window is never shown, and is asked all the same, as
    // Windows asks every top-level window.
    std::vector<std::string> args = {};
};

void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

class SessionEnd : public EndToEnd, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionEnd, RefusedExactlyWhileFilesArePlacedOrRestored) {
    const SessionCase& c = GetParam();
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    growEarlierFile(profile, "KorvaLendo.Energy.dll", 128ll << 20);
    Tree before = programFiles(profile.install);

    LogoffQuestions questions;
    Outcome outcome = run(realInstaller(), profile, c.args, c.environment, [&](WindowProbe& window) {
        // Each of the states before the placement can pass between two of
        // the probe's readings: the questions start at the first one read.
        for (const ProgressState& early : {initialState, successSteps[0], successSteps[1], successSteps[2]}) {
            window.onState(early, [&](HWND w) { questions.start(w); });
        }
    });
    std::vector<Answer> answers = questions.stop();
    for (const auto& [status, ms] : outcome.durations) {
        std::printf("[ info ]   %6llu ms  %s\n", static_cast<unsigned long long>(ms), status.c_str());
    }

    const std::string& checks = successSteps[0].status;
    const std::string& placement = successSteps[3].status;
    const std::string& shell = successSteps[4].status;
    Tally early = tallyWhile(answers, {initialState.status, checks, successSteps[1].status, successSteps[2].status});
    Tally placing = tallyWhile(answers, {placement});
    std::printf("[ info ] %zu answers: %zu before the placement, %zu (%zu refused) while it showed\n", answers.size(),
                early.answers, placing.answers, placing.refused);

    // Before the transaction: the default answer, every time.
    EXPECT_GT(early.answers, 0u);
    EXPECT_EQ(early.refused, 0u);
    // During the placement, refused.
    EXPECT_GT(placing.refused, 0u) << "the window never refused the end of the session during the placement";

    if (!c.args.empty()) {
        EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0));
        EXPECT_TRUE(outcome.boxes.empty()) << describe(outcome.boxes);
        EXPECT_TRUE(outcome.shown.empty()) << "a quiet run showed a window";
        EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
        Tally later = tallyWhile(answers, {shell, successSteps[6].status});
        EXPECT_GT(later.answers, 0u);
        EXPECT_EQ(later.refused, 0u);
    } else if (!c.undone) {
        expectInstalled(outcome, profile, realInstaller(), sampleRelease());
        // After the transaction: the default answer again.
        Tally later = tallyWhile(answers, {shell, successSteps[5].status, successSteps[6].status});
        EXPECT_GT(later.answers, 0u);
        EXPECT_EQ(later.refused, 0u);
    } else {
        EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1603));
        EXPECT_EQ(programFiles(profile.install), before);
        // The shortcuts fail, and the driver undoes the transaction while
        // the shell step's status still shows: refused then too.
        Tally undoing = tallyWhile(answers, {shell});
        std::printf("[ info ] %zu answers (%zu refused) while the shell step and the undo showed\n", undoing.answers,
                    undoing.refused);
        EXPECT_GT(undoing.refused, 0u) << "the window never refused the end of the session during the undo";
        // Once undone, while the failure is told: the default answer.
        Tally told = tallyWhile(answers, {failedState.status});
        EXPECT_GT(told.answers, 0u);
        EXPECT_EQ(told.refused, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Update, SessionEnd,
    ::testing::Values(SessionCase{"Installed", {}, false}, SessionCase{"QuietInstalled", {}, false, {"/quiet"}},
                      SessionCase{"UndoneAfterTheShortcutsFail", {{"KORVA_POWERSHELL_FAIL", "1"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Signed out anyway --------------------------------------------------------------

// A sign-out as Windows carries it out when the user chooses "Sign out anyway":
// the question (WM_QUERYENDSESSION), then WM_ENDSESSION with TRUE, and the
// process ended the moment the window has answered.
struct SignOut {
    bool done = false;
    std::string statusBefore;  // the status line just before the question
    LRESULT asked = -1;        // the answer to the question
    bool answered = false;     // WM_ENDSESSION returned
    uint64_t answeredAfter = 0;  // ms, from WM_ENDSESSION sent to its answer
};

// `asked`, when given, runs between the question and WM_ENDSESSION.
SignOut signOut(HWND window, const std::function<void()>& asked = {}) {
    SignOut seen;
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
    seen.statusBefore = windowText(findStatusLine(window));
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &result)) {
        seen.asked = static_cast<LRESULT>(result);
    }
    if (asked) asked();
    const auto start = std::chrono::steady_clock::now();
    // No time limit that matters: Windows' own limit is what the README notes.
    seen.answered =
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 120000, &result) != 0;
    if (process) TerminateProcess(process.get(), 9);
    seen.answeredAfter = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
    seen.done = true;
    return seen;
}

// The files that differ from what the release holds, and those that differ
// from the earlier install, each by name.
struct Versions {
    std::vector<std::string> notNew, notOld;
};
Versions compareVersions(const FileContents& after, const FileContents& before, const FileContents& release) {
    Versions v;
    for (const auto& [rel, content] : release) {
        auto found = after.find(rel);
        const bool isNew = found != after.end() && found->second == content;
        auto old = before.find(rel);
        const bool isOld = old == before.end() ? found == after.end() : found != after.end() && found->second == old->second;
        if (!isNew) v.notNew.push_back(rel);
        if (!isOld) v.notOld.push_back(rel);
    }
    return v;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

// Signed out half way through an update's placement, while another program
// holds the next file for a moment: the window refused the question, and
// answers WM_ENDSESSION once every file is placed; the process ended then
// leaves the new version whole, file by file, and no box was shown.
TEST_F(EndToEnd, SignedOutAnywayDuringThePlacementLeavesOneVersionWhole) {
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    const FileContents before = programFilesIn(profile.install);
    FileContents release;
    for (auto& [rel, content] : releaseFiles(sampleRelease())) release[rel] = content;
    release["KorvaLendo.Uninstall.exe"] = readText(realInstaller());

    // The hold refuses readers only: the probe before the first write passes
    // it, and the backup copy of that file waits for it. It ends once the
    // question has been refused, while WM_ENDSESSION waits for its answer,
    // well within the retries' time.
    FileHold hold(profile.install + "\\" + HalfWay::held, FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    auto seen = std::make_shared<SignOut>();
    auto halfWay = std::make_shared<std::atomic<bool>>(false);
    Outcome outcome = run(realInstaller(), profile, {}, {}, [&, seen, halfWay](WindowProbe& window) {
        window.onState(successSteps[3], [&, seen, halfWay](HWND w) {
            *halfWay = waitUntilPlaced(profile, HalfWay::lastPlaced, 10s);
            *seen = signOut(w, [&] { hold.releaseAfter(500ms); });
        });
    });

    ASSERT_TRUE(halfWay->load()) << "the placement never reached the held file: " << describe(outcome.boxes);
    ASSERT_TRUE(seen->done) << "the run never showed its placement";
    std::printf("[ info ] signed out while \"%s\" showed; WM_ENDSESSION answered after %llu ms\n",
                seen->statusBefore.c_str(), static_cast<unsigned long long>(seen->answeredAfter));
    EXPECT_EQ(seen->statusBefore, successSteps[3].status);
    EXPECT_EQ(seen->asked, FALSE) << "the question was not refused: the placement was over";
    EXPECT_TRUE(seen->answered);
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(9)) << "the process ended on its own";
    EXPECT_TRUE(outcome.boxes.empty()) << describe(outcome.boxes);

    Versions v = compareVersions(programFilesIn(profile.install), before, release);
    EXPECT_TRUE(v.notNew.empty()) << v.notNew.size() << " of " << release.size()
                                  << " files are not the new ones: " << joined(v.notNew);
}

// Signed out before the placement, while the release is unpacked: no block
// is raised, and the window answers at once; the process ended then has
// changed no program file.
TEST_F(EndToEnd, SignedOutAnywayOutsideThePlacementAnswersAtOnce) {
    const std::string installer = variantInstaller("large");
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    const FileContents before = programFilesIn(profile.install);

    auto seen = std::make_shared<SignOut>();
    Outcome outcome = run(installer, profile, {}, {}, [seen](WindowProbe& window) {
        window.onState(successSteps[2], [seen](HWND w) { *seen = signOut(w); });
    });

    ASSERT_TRUE(seen->done) << "the run never showed its extraction";
    std::printf("[ info ] signed out while \"%s\" showed; WM_ENDSESSION answered after %llu ms\n",
                seen->statusBefore.c_str(), static_cast<unsigned long long>(seen->answeredAfter));
    EXPECT_EQ(seen->statusBefore, successSteps[2].status);
    EXPECT_EQ(seen->asked, TRUE);
    EXPECT_TRUE(seen->answered);
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(9));
    EXPECT_TRUE(outcome.boxes.empty()) << describe(outcome.boxes);
    EXPECT_EQ(programFilesIn(profile.install), before);
}

}  // namespace
}  // namespace korva::testing
