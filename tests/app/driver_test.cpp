#include "app/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/handle.h"
#include "base/text.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {

void PrintTo(const ShellRemoval& removal, std::ostream* out) {
    *out << "{";
    for (const auto& shortcut : removal.shortcuts) *out << shortcut << "; ";
    *out << (removal.entry ? "the entry}" : "no entry}");
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kIntro = "De installatie kon niet veilig worden afgerond.\n\n";

// Steps that record every call and fail on demand.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<std::pair<int64_t, std::string>> progress;
    struct Box {
        std::string title, text;
        uintptr_t flags;
    };
    std::vector<Box> boxes;
    std::map<std::string, Error> failures;  // step name -> its error
    std::optional<std::string> running;  // the program of the release that runs
    std::string localAppData = "C:\\Users\\tester\\AppData\\Local";
    std::map<std::string, std::string> otherEnv = {{"APPDATA", "C:\\Users\\tester\\AppData\\Roaming"},
                                                   {"USERPROFILE", "C:\\Users\\tester"}};
    std::vector<std::string> extracted = {"KorvaLendo.exe", "Resources\\a.png", "VERSION.txt"};
    std::vector<std::string> transactionFiles;
    std::vector<DeclaredFile> checkedRelease;
    Status rollbackError;
    int rollbacks = 0;
    // The transaction's record: what it placed, and whether a file stood there before.
    std::vector<placement> placed = {{"KorvaLendo.exe", true}};
    std::optional<installState> shellState;  // what installShellIntegration was given
    // Where the shell step puts the shortcuts, and what stood there.
    ShortcutPlaces shortcuts{"C:\\Users\\tester\\OneDrive\\Bureaublad\\KorvaLendo.lnk",
                             "C:\\Users\\tester\\AppData\\Roaming\\Microsoft\\Windows\\Start "
                             "Menu\\Programs\\KorvaLendo.lnk"};
    std::optional<EarlierInstall> shellEarlier;  // as installShellIntegration was told
    std::vector<ShellRemoval> removals;
    // The session ends (WM_ENDSESSION) while this step runs.
    std::string sessionEndsDuring;
    bool sessionEnded = false;
    // The fill's moves, each with the number of rows shown before it.
    std::vector<std::pair<size_t, double>> fills;
    uint64_t uninstallerSize = 1000;
    // The user answers Yes to the close's question: during the extraction
    // before this file, or after the step named.
    size_t stopChosenAtFile = SIZE_MAX;
    std::string stopChosenAfter;
    bool stopChosen = false;
    bool closeAsks = false;
    int holds = 0;
    // The close's question is up (from the start of the run) until a hold
    // takes it down or, at the placement, the user answers: Yes or No.
    bool questionUp = false;
    bool answerYes = false;
    bool boxBesideQuestion = false;

    Status failure(const std::string& step) {
        calls.push_back(step);
        if (step == sessionEndsDuring) sessionEnded = true;
        auto it = failures.find(step);
        if (it == failures.end()) return {};
        return it->second;
    }

    DriverSteps steps() {
        DriverSteps s;
        s.removeStaleStaging = [this](const std::function<bool()>& stop) {
            calls.push_back("removeStaleStaging");
            if (stopChosenAfter == "sweepBegun") stopChosen = true;
            // The sweep ends between two entries once the user chose to stop.
            if (stop()) calls.push_back("sweepStopped");
        };
        s.setProgress = [this](int64_t p, std::string_view t) {
            calls.push_back("setProgress");
            progress.emplace_back(p, std::string(t));
        };
        s.messageBox = [this](std::string_view title, std::string_view text, uintptr_t flags) {
            calls.push_back("messageBox");
            if (questionUp) boxBesideQuestion = true;
            boxes.push_back({std::string(title), std::string(text), flags});
        };
        s.appRunning = [this]() -> Expected<std::optional<std::string>> {
            if (auto e = failure("appRunning")) return fail(*e);
            return running;
        };
        s.memorySQLiteAvailable = [this] { return failure("memorySQLiteAvailable"); };
        s.getEnv = [this](std::string_view name) {
            calls.push_back("getEnv " + std::string(name));
            if (name == "LOCALAPPDATA") return localAppData;
            auto it = otherEnv.find(std::string(name));
            return it == otherEnv.end() ? std::string() : it->second;
        };
        s.mkdirAll = [this](const std::string& p) { return failure("mkdirAll " + p); };
        s.removeFoldersMade = [this] { calls.push_back("removeFoldersMade"); };
        s.makeStagingDirectory = [this]() -> Expected<std::string> {
            if (auto e = failure("makeStagingDirectory")) return fail(*e);
            return std::string("C:\\temp\\KorvaLendoRelease-42");
        };
        // As the extraction does: the space check once the archive is
        // verified, before anything is written.
        s.extractPayload = [this](const std::string& staging, const BeforeWriting& beforeWriting,
                                  const ExtractionProgress& progress) -> Expected<std::vector<std::string>> {
            if (auto e = failure("extractPayload " + staging)) return fail(*e);
            std::vector<DeclaredFile> declared;
            uint64_t total = 0;
            for (size_t i = 0; i < extracted.size(); ++i) {
                declared.push_back({extracted[i], 100 * (i + 1)});
                total += declared.back().size;
            }
            if (!beforeWriting) return fail(Error("no space check"));
            if (Status e = beforeWriting(declared)) return fail(*e);
            // Each file in two pieces, asked before each file whether to stop.
            uint64_t written = 0;
            for (size_t i = 0; i < declared.size(); ++i) {
                if (i == stopChosenAtFile) stopChosen = true;
                if (progress.stop()) {
                    calls.push_back("extractionStopped");
                    return fail(Error(std::string(extractionStoppedText)));
                }
                for (uint64_t piece : {declared[i].size / 2, declared[i].size - declared[i].size / 2}) {
                    written += piece;
                    progress.written(written, total);
                }
            }
            calls.push_back("extracted");
            return extracted;
        };
        s.checkFreeSpace = [this](const std::string& staging, const std::string& install,
                                  const std::vector<DeclaredFile>& release) -> Status {
            checkedRelease = release;
            return failure("checkFreeSpace " + staging + " " + install);
        };
        s.executablePath = [this]() -> Expected<std::string> {
            if (auto e = failure("executablePath")) return fail(*e);
            return std::string("C:\\Downloads\\KorvaLendo-Setup-0.19.2.exe");
        };
        s.copyFile = [this](const std::string& a, const std::string& b) {
            if (stopChosenAfter == "copyFile") stopChosen = true;
            return failure("copyFile " + a + " " + b);
        };
        s.fileSize = [this](const std::string&) { return uninstallerSize; };
        s.installFilesTransaction = [this](const std::string& staging, const std::string& install,
                                           const std::vector<std::string>& files,
                                           const PlacementProgress& progress) -> Expected<installState> {
            transactionFiles = files;
            // A Yes that comes once the placement has begun changes nothing.
            if (stopChosenAfter == "placementBegun") stopChosen = true;
            for (size_t i = 0; i < files.size(); ++i) {
                progress(i, false);
                progress(i, true);
            }
            if (auto e = failure("installFilesTransaction " + staging + " " + install)) return fail(*e);
            return installState{install, install + "\\Update\\InstallerRollback\\T", placed};
        };
        s.rollback = [this](const installState&) -> Status {
            calls.push_back("rollback");
            ++rollbacks;
            return rollbackError;
        };
        s.findShortcutPlaces = [this] {
            calls.push_back("findShortcutPlaces");
            return shortcuts;
        };
        s.installShellIntegration = [this](const installState& state, const ShortcutPlaces& places,
                                           EarlierInstall earlier) {
            shellState = state;
            shellEarlier = earlier;
            EXPECT_EQ(places.desktop, shortcuts.desktop);
            return failure("installShellIntegration " + state.install);
        };
        s.launch = [this](const std::string& i) { return failure("launch " + i); };
        s.removeShellIntegration = [this](const ShellRemoval& removal) {
            calls.push_back("removeShellIntegration");
            removals.push_back(removal);
        };
        s.removeAll = [this](const std::string& p) { calls.push_back("removeAll " + p); };
        s.sleep = [this](std::chrono::milliseconds ms) { calls.push_back("sleep " + std::to_string(ms.count())); };
        s.postClose = [this] { calls.push_back("postClose"); };
        s.blockSessionEnd = [this](bool blocked) {
            calls.push_back(blocked ? "blockSessionEnd" : "allowSessionEnd");
        };
        s.sessionEnding = [this] { return sessionEnded; };
        s.moveFill = [this](double percent) { fills.emplace_back(progress.size(), percent); };
        // The user's close as ui/window.h keeps it: a Yes counts only while
        // the close still asks.
        s.offerStop = [this] { closeAsks = true; };
        s.stopRequested = [this] {
            if (stopChosenAfter == "appRunning" && !calls.empty() && calls.back() == "appRunning") stopChosen = true;
            return closeAsks && stopChosen;
        };
        s.holdClose = [this] {
            if (questionUp) calls.push_back("questionTakenDown");
            questionUp = false;
            bool stop = closeAsks && stopChosen;
            closeAsks = false;
            ++holds;
            return !stop;
        };
        s.holdCloseOnceAnswered = [this, hold = s.holdClose](const std::function<void()>& waiting) {
            if (questionUp) {
                waiting();
                calls.push_back(answerYes ? "answeredYes" : "answeredNo");
                questionUp = false;
                stopChosen = stopChosen || answerYes;
            }
            return hold();
        };
        return s;
    }
};

const std::string kInstall = "C:\\Users\\tester\\AppData\\Local\\Programs\\KorvaLendo";
const std::string kStaging = "C:\\temp\\KorvaLendoRelease-42";

TEST(InstallDriver, SuccessfulRunShowsEveryStepInOrderAndEndsWithTheCloseRequest) {
    Recorder r;
    EXPECT_EQ(runInstall(r.steps()), Outcome::done);
    using P = std::pair<int64_t, std::string>;
    EXPECT_THAT(r.progress, ElementsAre(P{8, "Bestaande installatie controleren..."},
                                        P{15, "Windows-omgeving controleren..."},
                                        P{30, "Releasepakket controleren..."},
                                        P{55, "Programma veilig plaatsen..."},
                                        P{82, "Snelkoppelingen en verwijderfunctie instellen..."},
                                        P{95, "KorvaLendo starten..."}, P{100, "Installatie voltooid."}));
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_EQ(r.rollbacks, 0);
    EXPECT_THAT(r.transactionFiles, ElementsAre("KorvaLendo.exe", "Resources\\a.png", "VERSION.txt",
                                                "KorvaLendo.Uninstall.exe"));
    std::vector<std::string> tail(r.calls.end() - 4, r.calls.end());
    EXPECT_THAT(tail, ElementsAre("setProgress", "sleep 800", "removeAll " + kStaging, "postClose"));
    EXPECT_EQ(r.calls.front(), "removeStaleStaging");
    EXPECT_THAT(r.calls, ::testing::Contains("mkdirAll " + kInstall));
    EXPECT_THAT(r.calls, ::testing::Contains("copyFile C:\\Downloads\\KorvaLendo-Setup-0.19.2.exe " + kStaging +
                                             "\\KorvaLendo.Uninstall.exe"));
    EXPECT_THAT(r.calls, ::testing::Contains("installFilesTransaction " + kStaging + " " + kInstall));
    // The space check sees the staging and install directories and the
    // release as declared, before the extraction writes.
    auto check = std::find(r.calls.begin(), r.calls.end(), "checkFreeSpace " + kStaging + " " + kInstall);
    ASSERT_NE(check, r.calls.end());
    EXPECT_EQ(*(check + 1), "extracted");
    ASSERT_EQ(r.checkedRelease.size(), 3u);
    EXPECT_EQ(r.checkedRelease[1].rel, "Resources\\a.png");
    // The shortcuts and the entry get the transaction's own record.
    ASSERT_TRUE(r.shellState);
    EXPECT_EQ(r.shellState->install, kInstall);
    EXPECT_EQ(r.shellState->backup, kInstall + "\\Update\\InstallerRollback\\T");
    ASSERT_EQ(r.shellState->placed.size(), 1u);
    EXPECT_EQ(r.shellState->placed[0].rel, "KorvaLendo.exe");
}

// A run that starts nothing afterwards (an unattended one) has no start
// step: the shell step is followed by the end, and nothing is launched.
TEST(InstallDriver, WithoutTheStartNothingIsLaunched) {
    Recorder r;
    DriverSteps steps = r.steps();
    steps.startApplication = false;
    EXPECT_EQ(runInstall(steps), Outcome::done);
    using P = std::pair<int64_t, std::string>;
    EXPECT_THAT(r.progress, ElementsAre(P{8, "Bestaande installatie controleren..."},
                                        P{15, "Windows-omgeving controleren..."},
                                        P{30, "Releasepakket controleren..."},
                                        P{55, "Programma veilig plaatsen..."},
                                        P{82, "Snelkoppelingen en verwijderfunctie instellen..."},
                                        P{100, "Installatie voltooid."}));
    for (const std::string& call : r.calls) {
        EXPECT_FALSE(call.starts_with("launch")) << call;
    }
    EXPECT_EQ(r.calls.back(), "postClose");
}

// The kind a failure carries from where it arose decides the run's outcome;
// the driver passes it on through its failure report.
TEST(InstallDriver, AFailureEndsWithTheOutcomeOfItsKind) {
    const struct {
        std::string key;
        ErrorKind kind;
        Outcome outcome;
    } cases[] = {
        {"checkFreeSpace " + kStaging + " " + kInstall, ErrorKind::diskFull, Outcome::diskFull},
        {"installFilesTransaction " + kStaging + " " + kInstall, ErrorKind::fileInUse, Outcome::fileInUse},
        {"memorySQLiteAvailable", ErrorKind::systemTooOld, Outcome::systemTooOld},
        {"installFilesTransaction " + kStaging + " " + kInstall, ErrorKind::unspecified, Outcome::failed},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.failures.emplace(c.key, Error("E-tekst").withKind(c.kind));
        EXPECT_EQ(runInstall(r.steps()), c.outcome) << c.key;
        EXPECT_EQ(r.boxes.size(), 1u) << c.key;
    }
}

TEST(InstallDriver, LackOfSpaceStopsBeforeAnythingIsExtracted) {
    Recorder r;
    r.failures.emplace("checkFreeSpace " + kStaging + " " + kInstall,
                       Error("onvoldoende schijfruimte op C:\\: 12 MB nodig, 3 MB vrij"));
    EXPECT_EQ(runInstall(r.steps()), Outcome::failed);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].text, std::string(kIntro) + "onvoldoende schijfruimte op C:\\: 12 MB nodig, 3 MB vrij");
    EXPECT_THAT(r.calls, ::testing::Not(::testing::Contains("extracted")));
    EXPECT_THAT(r.calls, ::testing::Not(::testing::Contains(::testing::StartsWith("copyFile"))));
    std::vector<std::string> tail(r.calls.end() - 3, r.calls.end());
    EXPECT_THAT(tail, ElementsAre("removeAll " + kStaging, "removeFoldersMade", "postClose"));
}

struct FailureCase {
    const char* step;       // recorder key of the failing step
    int64_t lastProgress;   // progress shown before the failure report
    bool stagingMade;       // the way out removes the staging directory
    bool foldersMade;       // and the folders made for the install directory
};

class InstallDriverFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InstallDriverFailure, ReportsOnceRemovesStagingAndCloses) {
    const FailureCase& c = GetParam();
    Recorder r;
    std::string key = c.step;
    if (key == "mkdirAll") key += " " + kInstall;
    if (key == "extractPayload") key += " " + kStaging;
    if (key == "checkFreeSpace") key += " " + kStaging + " " + kInstall;
    if (key == "copyFile") key += " C:\\Downloads\\KorvaLendo-Setup-0.19.2.exe " + kStaging + "\\KorvaLendo.Uninstall.exe";
    if (key == "installFilesTransaction") key += " " + kStaging + " " + kInstall;
    r.failures.emplace(key, Error("stap mislukt: " + std::string(c.step)));

    EXPECT_EQ(runInstall(r.steps()), Outcome::failed);

    ASSERT_GE(r.progress.size(), 2u);
    EXPECT_EQ(r.progress[r.progress.size() - 2].first, c.lastProgress);
    EXPECT_EQ(r.progress.back(), (std::pair<int64_t, std::string>{0, "Installatie niet uitgevoerd."}));
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].title, "KorvaLendo installeren");
    EXPECT_EQ(r.boxes[0].text, std::string(kIntro) + "stap mislukt: " + c.step);
    EXPECT_EQ(r.boxes[0].flags, 16u);
    EXPECT_EQ(r.rollbacks, 0);

    // After the failing step: the box, the staging directory (if made), the close request.
    auto at = std::find(r.calls.begin(), r.calls.end(), key);
    ASSERT_NE(at, r.calls.end());
    std::vector<std::string> after(at + 1, r.calls.end());
    std::vector<std::string> expected = {"setProgress", "messageBox"};
    // The session may end again as soon as the transaction (and its own
    // rollback) is over, before the failure is told.
    if (key.starts_with("installFilesTransaction")) expected.insert(expected.begin(), "allowSessionEnd");
    if (c.stagingMade) expected.push_back("removeAll " + kStaging);
    if (c.foldersMade) expected.push_back("removeFoldersMade");
    expected.push_back("postClose");
    EXPECT_THAT(after, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(EachStep, InstallDriverFailure,
                         ::testing::Values(FailureCase{"appRunning", 8, false, false},
                                           FailureCase{"memorySQLiteAvailable", 15, false, false},
                                           FailureCase{"mkdirAll", 15, false, true},
                                           FailureCase{"makeStagingDirectory", 15, false, true},
                                           FailureCase{"extractPayload", 30, true, true},
                                           FailureCase{"checkFreeSpace", 30, true, true},
                                           FailureCase{"executablePath", 30, true, true},
                                           FailureCase{"copyFile", 30, true, true},
                                           FailureCase{"installFilesTransaction", 55, true, true}));

TEST(InstallDriver, RunningApplicationStopsBeforeAnythingIsMade) {
    // A helper of the release running is named after the usual text.
    const std::pair<const char*, std::string> cases[] = {
        {"KorvaLendo.exe", "sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw"},
        {"KorvaLendo.UpdateAgent.exe",
         "sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw. KorvaLendo.UpdateAgent.exe is "
         "nog actief."},
    };
    for (const auto& [program, text] : cases) {
        Recorder r;
        r.running = program;
        EXPECT_EQ(runInstall(r.steps()), Outcome::programRunning);
        ASSERT_EQ(r.boxes.size(), 1u);
        EXPECT_EQ(r.boxes[0].text, std::string(kIntro) + text);
        EXPECT_THAT(r.calls, ::testing::Not(::testing::Contains("makeStagingDirectory")));
        EXPECT_THAT(r.calls, ::testing::Not(::testing::Contains("mkdirAll " + kInstall)));
    }
}

TEST(InstallDriver, EmptyLocalAppDataMakesNothing) {
    Recorder r;
    r.localAppData = "";
    EXPECT_EQ(runInstall(r.steps()), Outcome::failed);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].text, std::string(kIntro) + "LOCALAPPDATA kon niet worden gevonden");
    for (const auto& call : r.calls) {
        EXPECT_EQ(call.rfind("mkdirAll", 0), std::string::npos) << call;
        EXPECT_NE(call, "makeStagingDirectory");
        EXPECT_EQ(call.rfind("removeAll", 0), std::string::npos) << call;
    }
}

// The shortcuts are made from APPDATA and USERPROFILE after the placement; an
// empty one is refused with LOCALAPPDATA, before anything is made or written.
TEST(InstallDriver, EmptyShortcutVariableMakesNothing) {
    for (const char* name : {"APPDATA", "USERPROFILE"}) {
        Recorder r;
        r.otherEnv[name] = "";
        EXPECT_EQ(runInstall(r.steps()), Outcome::failed) << name;
        ASSERT_EQ(r.boxes.size(), 1u) << name;
        EXPECT_EQ(r.boxes[0].text, std::string(kIntro) + name + " kon niet worden gevonden");
        EXPECT_EQ(r.progress[r.progress.size() - 2].first, 15) << name;
        EXPECT_THAT(r.calls, ::testing::Contains("getEnv " + std::string(name)));
        for (const auto& call : r.calls) {
            EXPECT_EQ(call.rfind("mkdirAll", 0), std::string::npos) << name << ": " << call;
            EXPECT_NE(call, "makeStagingDirectory") << name;
            EXPECT_EQ(call.rfind("removeAll", 0), std::string::npos) << name << ": " << call;
        }
        EXPECT_EQ(r.calls.back(), "postClose");
    }
}

struct UndoCase {
    const char* step;
    const char* prefix;
    int64_t lastProgress;
};

class InstallDriverUndo : public ::testing::TestWithParam<UndoCase> {};

TEST_P(InstallDriverUndo, RollbackSucceededKeepsTheStepErrorAsCause) {
    const UndoCase& c = GetParam();
    Recorder r;
    r.failures.emplace(std::string(c.step) + " " + kInstall, Error("E-tekst"));
    EXPECT_EQ(runInstall(r.steps()), Outcome::failed);
    EXPECT_EQ(r.rollbacks, 1);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].text,
              std::string(kIntro) + c.prefix + "; programmabestanden zijn teruggezet: E-tekst");
    EXPECT_EQ(r.progress[r.progress.size() - 2].first, c.lastProgress);
    std::vector<std::string> tail(r.calls.end() - 3, r.calls.end());
    EXPECT_THAT(tail, ElementsAre("removeAll " + kStaging, "removeFoldersMade", "postClose"));
}

TEST_P(InstallDriverUndo, RollbackFailedNamesBothErrorsStepFirst) {
    const UndoCase& c = GetParam();
    Recorder r;
    r.failures.emplace(std::string(c.step) + " " + kInstall, Error("E-tekst"));
    r.rollbackError = Error("R-tekst");
    EXPECT_EQ(runInstall(r.steps()), Outcome::failed);
    EXPECT_EQ(r.rollbacks, 1);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].text, std::string(kIntro) + c.prefix + ": E-tekst; R-tekst");
}

// A first install undone leaves no shortcut and no entry behind, whatever the
// rollback's outcome; the failure box stays as it was.
TEST_P(InstallDriverUndo, FirstInstallAlsoRemovesShortcutsAndEntry) {
    const UndoCase& c = GetParam();
    for (bool rollbackFails : {false, true}) {
        Recorder r;
        r.placed = {{"KorvaLendo.exe", false}, {"VERSION.txt", false}, {"KorvaLendo.Uninstall.exe", false}};
        r.failures.emplace(std::string(c.step) + " " + kInstall, Error("E-tekst"));
        if (rollbackFails) r.rollbackError = Error("R-tekst");
        EXPECT_EQ(runInstall(r.steps()), Outcome::failed);
        ASSERT_EQ(r.boxes.size(), 1u);
        EXPECT_EQ(r.boxes[0].text, std::string(kIntro) + c.prefix +
                                       (rollbackFails ? ": E-tekst; R-tekst"
                                                      : "; programmabestanden zijn teruggezet: E-tekst"));
        auto at = std::find(r.calls.begin(), r.calls.end(), "rollback");
        ASSERT_NE(at, r.calls.end());
        EXPECT_THAT(std::vector<std::string>(at, r.calls.end()),
                    ElementsAre("rollback", "allowSessionEnd", "removeShellIntegration", "setProgress", "messageBox",
                                "removeAll " + kStaging, "removeFoldersMade", "postClose"))
            << (rollbackFails ? "rollback failed" : "rollback succeeded");
        EXPECT_THAT(r.removals, ElementsAre(ShellRemoval{{r.shortcuts.desktop, r.shortcuts.startMenu}, true}));
    }
}

INSTANTIATE_TEST_SUITE_P(ShellAndLaunch, InstallDriverUndo,
                         ::testing::Values(UndoCase{"installShellIntegration", "shell-integratie mislukt", 82},
                                           UndoCase{"launch", "starten mislukt", 95}));

// The calls between the session end's block and its release, one span each.
std::vector<std::vector<std::string>> sessionEndSpans(const std::vector<std::string>& calls) {
    std::vector<std::vector<std::string>> spans;
    bool open = false;
    for (const auto& call : calls) {
        if (call == "blockSessionEnd") {
            EXPECT_FALSE(open) << "blocked twice";
            open = true;
            spans.emplace_back();
        } else if (call == "allowSessionEnd") {
            EXPECT_TRUE(open) << "allowed without a block";
            open = false;
        } else if (open) {
            spans.back().push_back(call);
        }
    }
    EXPECT_FALSE(open) << "the run ended with the session end blocked";
    return spans;
}

const std::string kTransactionCall = "installFilesTransaction " + kStaging + " " + kInstall;

struct SessionEndCase {
    const char* name;
    std::string failing;  // the recorder key of the failing step, or ""
    std::vector<std::vector<std::string>> spans;
};

class InstallDriverSessionEnd : public ::testing::TestWithParam<SessionEndCase> {};

// The session end is refused exactly while files are being placed or
// restored: around the transaction (which undoes itself when it fails) and
// around the driver's own undo, never around a report or a box.
TEST_P(InstallDriverSessionEnd, BlockedExactlyAroundTheTransactionAndTheUndo) {
    const SessionEndCase& c = GetParam();
    Recorder r;
    if (!c.failing.empty()) r.failures.emplace(c.failing, Error("E-tekst"));
    runInstall(r.steps());
    if (!c.failing.empty()) {
        EXPECT_THAT(r.calls, ::testing::Contains(c.failing));
    }
    EXPECT_THAT(sessionEndSpans(r.calls), ElementsAreArray(c.spans));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, InstallDriverSessionEnd,
    ::testing::Values(
        SessionEndCase{"Success", "", {{kTransactionCall}}},
        SessionEndCase{"TransactionFails", kTransactionCall, {{kTransactionCall}}},
        SessionEndCase{"ShellIntegrationFails", "installShellIntegration " + kInstall, {{kTransactionCall}, {"rollback"}}},
        SessionEndCase{"LaunchFails", "launch " + kInstall, {{kTransactionCall}, {"rollback"}}},
        SessionEndCase{"ExtractionFails", "extractPayload " + kStaging, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What stood before the run: the transaction's record of the programs, and the
// shortcuts at the places the shell step found.
struct PriorStateCase {
    const char* name;
    std::vector<placement> placed;
    bool desktopStood, startMenuStood;
    // What the undo removes: the desktop shortcut, the Start-menu shortcut,
    // the entry.
    bool desktop, startMenu, entry;
};

void PrintTo(const PriorStateCase& c, std::ostream* out) { *out << c.name; }

class InstallDriverPriorState
    : public ::testing::TestWithParam<std::tuple<PriorStateCase, const char*>> {};

// The undo after a failed shell or start step removes what the run made where
// nothing stood, and keeps what stood, whichever step failed. No registry
// value is read: the entry is taken to have stood where a shortcut stood, or
// the application together with the uninstaller. The shell step is told the
// same, for the order in which it writes the entry.
TEST_P(InstallDriverPriorState, UndoRemovesWhatTheRunMadeWhereNothingStood) {
    const auto& [c, step] = GetParam();
    Recorder r;
    r.placed = c.placed;
    r.shortcuts.desktopStood = c.desktopStood;
    r.shortcuts.startMenuStood = c.startMenuStood;
    r.failures.emplace(std::string(step) + " " + kInstall, Error("E-tekst"));
    EXPECT_EQ(runInstall(r.steps()), Outcome::failed);
    EXPECT_EQ(r.rollbacks, 1);

    ShellRemoval expected;
    if (c.desktop) expected.shortcuts.push_back(r.shortcuts.desktop);
    if (c.startMenu) expected.shortcuts.push_back(r.shortcuts.startMenu);
    expected.entry = c.entry;
    if (c.desktop || c.startMenu || c.entry) {
        EXPECT_THAT(r.removals, ElementsAre(expected));
    } else {
        EXPECT_THAT(r.removals, ::testing::IsEmpty()) << "nothing of the run's own to remove";
    }
    const EarlierInstall earlier = c.entry ? EarlierInstall::none : EarlierInstall::present;
    EXPECT_EQ(r.shellEarlier, std::optional<EarlierInstall>(earlier));
    const installState state{kInstall, "", c.placed};
    EXPECT_EQ(earlierInstall(state, r.shortcuts), earlier);
    EXPECT_EQ(shellUndo(state, r.shortcuts), expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, InstallDriverPriorState,
    ::testing::Combine(
        ::testing::Values(
            PriorStateCase{"NothingThere",
                           {{"VERSION.txt", false}, {"KorvaLendo.exe", false}, {"KorvaLendo.Uninstall.exe", false}},
                           false, false, true, true, true},
            // The names as the file system compares them.
            PriorStateCase{"NothingThereOtherLetterCase",
                           {{"korvalendo.EXE", false}, {"KORVALENDO.uninstall.exe", false}},
                           false, false, true, true, true},
            // What the uninstall mode may leave behind is no install.
            PriorStateCase{"ALeftoverUninstaller",
                           {{"KorvaLendo.exe", false}, {"KorvaLendo.Uninstall.exe", true}},
                           false, false, true, true, true},
            PriorStateCase{"AnUpdate",
                           {{"KorvaLendo.exe", true}, {"Resources\\nieuw.png", false}, {"KorvaLendo.Uninstall.exe", true}},
                           true, true, false, false, false},
            // A repair of an install whose program a scanner took away.
            PriorStateCase{"EverythingButTheProgram",
                           {{"VERSION.txt", true}, {"KorvaLendo.exe", false}, {"KorvaLendo.Uninstall.exe", true}},
                           true, true, false, false, false},
            // The same, its desktop shortcut removed by the user: the one
            // the run made goes.
            PriorStateCase{"ARepairWithoutItsDesktopShortcut",
                           {{"KorvaLendo.exe", false}, {"KorvaLendo.Uninstall.exe", true}},
                           false, true, true, false, false},
            // An install whose shortcuts the user removed keeps its entry.
            PriorStateCase{"BothProgramsWithoutShortcuts",
                           {{"KorvaLendo.exe", true}, {"KorvaLendo.Uninstall.exe", true}},
                           false, false, true, true, false},
            // A first install killed before its uninstaller was placed.
            PriorStateCase{"TheProgramAlone",
                           {{"KorvaLendo.exe", true}, {"KorvaLendo.Uninstall.exe", false}},
                           false, false, true, true, true},
            // An install folder the user removed by hand: its shortcuts,
            // and so its entry, stay as they stood.
            PriorStateCase{"TheShortcutsAlone",
                           {{"KorvaLendo.exe", false}, {"KorvaLendo.Uninstall.exe", false}},
                           true, false, false, true, false},
            // A name the record does not hold counts as one that stood.
            PriorStateCase{"UninstallerNotInTheRecord", {{"KorvaLendo.exe", false}}, false, false, true, true, true},
            PriorStateCase{"ProgramsNotInTheRecord", {{"VERSION.txt", false}}, false, false, true, true, false}),
        ::testing::Values("installShellIntegration", "launch")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

struct DepthCase {
    size_t units;   // of the uninstaller's path, the longer, in UTF-16 units
    bool accepted;
};

class InstallDriverDepth : public ::testing::TestWithParam<DepthCase> {};

// The paths of the application and of the uninstaller (which the uninstall
// entry starts) must fit MAX_PATH with the terminating zero, counted in UTF-16
// units: a character outside the Basic Multilingual Plane counts two, "é" one,
// whatever their UTF-8 bytes. A folder too deep is refused before anything is
// made.
TEST_P(InstallDriverDepth, ProgramPathsMustFitTheClassicLimit) {
    const DepthCase& c = GetParam();
    // "C:\\Users\\" 9 units, U+1F600 2, "é" 1; "\\Programs\\KorvaLendo\\KorvaLendo.Uninstall.exe" 45.
    const std::string head = "C:\\Users\\\xF0\x9F\x98\x80\xC3\xA9";
    Recorder r;
    r.localAppData = head + std::string(c.units - 12 - 45, 'a');
    const std::string install = r.localAppData + "\\Programs\\KorvaLendo";
    const std::string uninstaller = install + "\\KorvaLendo.Uninstall.exe";
    ASSERT_EQ(toWide(uninstaller).size(), c.units);
    ASSERT_EQ(uninstaller.size(), c.units + 3) << "UTF-8 bytes";

    EXPECT_EQ(runInstall(r.steps()), c.accepted ? Outcome::done : Outcome::failed);
    if (c.accepted) {
        EXPECT_TRUE(r.boxes.empty());
        EXPECT_THAT(r.calls, ::testing::Contains("mkdirAll " + install));
        return;
    }
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].text, std::string(kIntro) +
                                   "de installatiemap is te diep genest om KorvaLendo te kunnen starten (" +
                                   std::to_string(c.units) + " tekens, hoogstens 259): " + install);
    EXPECT_EQ(r.progress[r.progress.size() - 2].first, 15);
    for (const auto& call : r.calls) {
        EXPECT_FALSE(call.starts_with("mkdirAll")) << call;
        EXPECT_NE(call, "makeStagingDirectory");
        EXPECT_FALSE(call.starts_with("removeAll")) << call;
    }
    EXPECT_EQ(r.calls.back(), "postClose");
}

// 259 units are 262 UTF-8 bytes; 260 units are 259 code points, and the
// application's own path then only 250 units.
INSTANTIATE_TEST_SUITE_P(Units, InstallDriverDepth,
                         ::testing::Values(DepthCase{259, true}, DepthCase{260, false}, DepthCase{300, false}),
                         [](const auto& info) { return std::to_string(info.param.units); });

// The session ends after all (WM_ENDSESSION) while a step runs: the
// placement or restore under way finishes, then nothing more is begun and
// nothing shown (no shortcuts, no launch, no pause, no box, no undo); the
// staging directory goes and the close request ends the run.
struct EndedSessionCase {
    const char* name;
    std::string endsDuring;  // recorder key of the step during which it ends
    std::string failing;     // recorder key of a step that fails, or ""
    std::vector<std::string> tail;  // the calls from endsDuring on
    bool finished = false;          // the application was started: the run succeeded
};

void PrintTo(const EndedSessionCase& c, std::ostream* out) { *out << c.name; }

class InstallDriverEndedSession : public ::testing::TestWithParam<EndedSessionCase> {};

TEST_P(InstallDriverEndedSession, FinishesThePlacementThenBeginsAndShowsNothing) {
    const EndedSessionCase& c = GetParam();
    Recorder r;
    r.sessionEndsDuring = c.endsDuring;
    if (!c.failing.empty()) r.failures.emplace(c.failing, Error("E-tekst"));
    // A run the end of the session stops before it has finished exits as a
    // failure, whatever it placed.
    EXPECT_EQ(runInstall(r.steps()), c.finished ? Outcome::done : Outcome::failed);
    auto at = std::find(r.calls.begin(), r.calls.end(), c.endsDuring);
    ASSERT_NE(at, r.calls.end());
    EXPECT_THAT(std::vector<std::string>(at, r.calls.end()), ElementsAreArray(c.tail));
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_EQ(r.rollbacks, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, InstallDriverEndedSession,
    ::testing::Values(
        EndedSessionCase{"DuringThePlacement",
                         kTransactionCall,
                         "",
                         {kTransactionCall, "allowSessionEnd", "removeAll " + kStaging, "removeFoldersMade", "postClose"}},
        EndedSessionCase{"DuringAPlacementThatUndoesItself",
                         kTransactionCall,
                         kTransactionCall,
                         {kTransactionCall, "allowSessionEnd", "removeAll " + kStaging, "removeFoldersMade", "postClose"}},
        // Before the placement: it is not begun.
        EndedSessionCase{"DuringTheExtraction",
                         "extractPayload " + kStaging,
                         "",
                         {"extractPayload " + kStaging, "checkFreeSpace " + kStaging + " " + kInstall, "extracted",
                          "executablePath",
                          "copyFile C:\\Downloads\\KorvaLendo-Setup-0.19.2.exe " + kStaging +
                              "\\KorvaLendo.Uninstall.exe",
                          "setProgress", "blockSessionEnd", "allowSessionEnd", "removeAll " + kStaging,
                          "removeFoldersMade", "postClose"}},
        // After the placement, the shortcuts fail: no undo begins, for the
        // end of the process would cut it off; no box.
        EndedSessionCase{"WhileTheShortcutsFail",
                         "installShellIntegration " + kInstall,
                         "installShellIntegration " + kInstall,
                         {"installShellIntegration " + kInstall, "blockSessionEnd", "allowSessionEnd", "setProgress",
                          "removeAll " + kStaging, "removeFoldersMade", "postClose"}},
        EndedSessionCase{"BeforeTheLaunch",
                         "installShellIntegration " + kInstall,
                         "",
                         {"installShellIntegration " + kInstall, "removeAll " + kStaging, "removeFoldersMade",
                          "postClose"}},
        EndedSessionCase{"DuringTheLaunch",
                         "launch " + kInstall,
                         "",
                         {"launch " + kInstall, "setProgress", "removeAll " + kStaging, "postClose"},
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// The fill moves between the rows of the two long steps only, after each
// step's own row, by the bytes done against the total: the extraction's
// written bytes from 30 toward 55, the placement's placed and checked bytes
// (the uninstaller's weighed by its size) from 55 toward 82.
TEST(InstallDriver, FillMovesByTheBytesBetweenTheRowsOfTheLongSteps) {
    Recorder r;
    ASSERT_EQ(runInstall(r.steps()), Outcome::done);
    std::vector<double> unpacking, placing;
    for (const auto& [rows, percent] : r.fills) {
        ASSERT_TRUE(rows == 3 || rows == 4) << "a move after row " << rows;
        (rows == 3 ? unpacking : placing).push_back(percent);
    }
    // Files of 100, 200 and 300 bytes, each written in two halves.
    std::vector<::testing::Matcher<double>> expectedUnpacking;
    for (double written : {50, 100, 200, 300, 450, 600}) {
        expectedUnpacking.push_back(::testing::DoubleNear(30 + 25 * written / 600, 1e-9));
    }
    EXPECT_THAT(unpacking, ElementsAreArray(expectedUnpacking));
    // The same files and the uninstaller (1000 bytes), each placed, then
    // checked: 3200 bytes in all.
    std::vector<::testing::Matcher<double>> expectedPlacing;
    for (double done : {100, 200, 400, 600, 900, 1200, 2200, 3200}) {
        expectedPlacing.push_back(::testing::DoubleNear(55 + 27 * done / 3200, 1e-9));
    }
    EXPECT_THAT(placing, ElementsAreArray(expectedPlacing));
}

// The user chose to stop (answered Yes to the close's question): the run
// stops at the next step boundary, or before the next file of the
// extraction, shows "Installatie afgebroken." and no box, removes its staging
// directory and fails; a Yes once the placement has begun changes nothing.
struct StopCase {
    const char* name;
    std::string after;          // the step after which the user chose to stop
    size_t atFile;              // or: before this file of the extraction
    std::string lastStep;       // the last recorded step before the way out
    bool stagingMade;
};

class InstallDriverStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(InstallDriverStop, StopsAtTheNextSafePointWithNothingPlaced) {
    const StopCase& c = GetParam();
    Recorder r;
    r.stopChosenAfter = c.after;
    r.stopChosenAtFile = c.atFile;
    EXPECT_EQ(runInstall(r.steps()), Outcome::stoppedByUser);
    EXPECT_TRUE(r.boxes.empty());
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back(), std::make_pair(int64_t{0}, std::string("Installatie afgebroken.")));
    EXPECT_THAT(r.calls, ::testing::Not(::testing::Contains(::testing::StartsWith("installFilesTransaction"))));
    EXPECT_FALSE(r.closeAsks) << "the close still asks after the run";
    std::vector<std::string> expected = {c.lastStep, "setProgress"};
    if (c.stagingMade) {
        expected.push_back("removeAll " + kStaging);
        expected.push_back("removeFoldersMade");
    }
    expected.push_back("postClose");
    std::vector<std::string> tail(r.calls.end() - static_cast<long>(expected.size()), r.calls.end());
    EXPECT_THAT(tail, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Points, InstallDriverStop,
    ::testing::Values(StopCase{"DuringTheSweepOfLeftovers", "sweepBegun", SIZE_MAX, "sweepStopped", false},
                      StopCase{"AfterTheRunningCheck", "appRunning", SIZE_MAX, "appRunning", false},
                      StopCase{"BeforeTheSecondFileOfTheExtraction", "", 1, "extractionStopped", true},
                      StopCase{"BeforeTheFirstFileOfTheExtraction", "", 0, "extractionStopped", true},
                      StopCase{"AfterTheUninstallersCopy", "copyFile", SIZE_MAX,
                               "copyFile C:\\Downloads\\KorvaLendo-Setup-0.19.2.exe " + kStaging +
                                   "\\KorvaLendo.Uninstall.exe",
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallDriver, AYesOnceThePlacementBeganChangesNothing) {
    Recorder r;
    r.stopChosenAfter = "placementBegun";
    EXPECT_EQ(runInstall(r.steps()), Outcome::done);
    EXPECT_EQ(r.progress.back().second, "Installatie voltooid.");
    EXPECT_TRUE(r.boxes.empty());
}

// The question is still up when the release is unpacked and the
// uninstaller copied: the placement waits for the answer, with the window
// saying so. No lets the run go on, Yes stops it with nothing placed.
TEST(InstallDriver, PlacementWaitsForTheAnswerToAQuestionStillUp) {
    for (bool yes : {false, true}) {
        Recorder r;
        r.questionUp = true;
        r.answerYes = yes;
        EXPECT_EQ(runInstall(r.steps()), yes ? Outcome::stoppedByUser : Outcome::done);
        EXPECT_TRUE(r.boxes.empty());
        using P = std::pair<int64_t, std::string>;
        auto waiting = std::find(r.progress.begin(), r.progress.end(), P{55, "Wachten op je antwoord..."});
        ASSERT_NE(waiting, r.progress.end()) << "yes " << yes;
        EXPECT_EQ(*(waiting - 1), (P{30, "Releasepakket controleren..."}));
        const P next = yes ? P{0, "Installatie afgebroken."} : P{55, "Programma veilig plaatsen..."};
        EXPECT_EQ(*(waiting + 1), next);
        auto answered = std::find(r.calls.begin(), r.calls.end(), yes ? "answeredYes" : "answeredNo");
        ASSERT_NE(answered, r.calls.end());
        EXPECT_THAT(std::vector<std::string>(r.calls.begin(), answered),
                    ::testing::Contains(::testing::StartsWith("copyFile")));
        if (yes) {
            EXPECT_THAT(std::vector<std::string>(answered + 1, r.calls.end()),
                        ElementsAre("setProgress", "removeAll " + kStaging, "removeFoldersMade", "postClose"));
        } else {
            EXPECT_THAT(std::vector<std::string>(answered + 1, answered + 4),
                        ElementsAre("setProgress", "blockSessionEnd", kTransactionCall));
        }
    }
}

// A failure while the question is up: the question goes before the failure
// box shows, whichever step fails; a run that finishes never leaves it up.
TEST(InstallDriver, AQuestionStillUpGoesBeforeTheFailureBox) {
    for (const char* step : {"appRunning", "memorySQLiteAvailable", "extractPayload", "copyFile"}) {
        Recorder r;
        r.questionUp = true;
        std::string key = step;
        if (key == "extractPayload") key += " " + kStaging;
        if (key == "copyFile") key += " C:\\Downloads\\KorvaLendo-Setup-0.19.2.exe " + kStaging + "\\KorvaLendo.Uninstall.exe";
        r.failures.emplace(key, Error("E-tekst"));
        EXPECT_EQ(runInstall(r.steps()), Outcome::failed) << step;
        ASSERT_EQ(r.boxes.size(), 1u) << step;
        EXPECT_FALSE(r.boxBesideQuestion) << step;
        auto at = std::find(r.calls.begin(), r.calls.end(), key);
        ASSERT_NE(at, r.calls.end()) << step;
        EXPECT_THAT(std::vector<std::string>(at + 1, at + 4), ElementsAre("questionTakenDown", "setProgress", "messageBox"))
            << step;
    }
}

TEST(InstallDriver, UndoFormsKeepTheirCauses) {
    Recorder r;
    DriverSteps steps = r.steps();
    installState state{kInstall, kInstall + "\\Update\\InstallerRollback\\T", {}};
    Error stepError = fileError("open", "C:\\x", ERROR_FILE_NOT_FOUND);

    Error undone = undoTransaction(steps, state, r.shortcuts, stepError, "starten mislukt");
    ASSERT_NE(undone.cause(), nullptr);
    EXPECT_EQ(undone.cause()->message(), stepError.message());
    EXPECT_TRUE(isNotExist(undone));

    r.rollbackError = Error("R-tekst");
    Error both = undoTransaction(steps, state, r.shortcuts, stepError, "starten mislukt");
    ASSERT_NE(both.cause(), nullptr);
    EXPECT_EQ(both.cause()->message(), "R-tekst");
    EXPECT_FALSE(isNotExist(both));
    EXPECT_EQ(r.rollbacks, 2);
}

TEST(StagingDirectory, FreshDirectoryWithPrefixAndDigits) {
    testing::TempDir temp;
    auto a = makeStagingDirectory(temp.path());
    auto b = makeStagingDirectory(temp.path());
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_NE(a->path(), b->path());
    for (const std::string& dir : {a->path(), b->path()}) {
        EXPECT_TRUE(isDirectory(dir));
        std::string name = dir.substr(dir.find_last_of('\\') + 1);
        ASSERT_EQ(name.rfind("KorvaLendoRelease-", 0), 0u) << name;
        std::string digits = name.substr(18);
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
        EXPECT_LE(std::stoull(digits), 4294967295ull);
    }
    // Only in an absolute folder: a relative or empty one would put the
    // release into the current directory.
    testing::TempDir current;
    {
        testing::ScopedCurrentDirectory there(current.path());
        for (const std::string& relative : {std::string(), std::string("relatief"), std::string("\\temp"),
                                            std::string("C:temp")}) {
            auto refused = makeStagingDirectory(relative);
            ASSERT_FALSE(refused) << relative << " gave " << refused->path();
            EXPECT_EQ(refused.error().message(), "mkdir " + relative + ": " + testing::systemText(ERROR_BAD_PATHNAME));
        }
    }
    WIN32_FIND_DATAW found;
    UniqueFind search(FindFirstFileW(toWide(current / "*").c_str(), &found));
    ASSERT_TRUE(search);
    do {
        std::wstring name = found.cFileName;
        EXPECT_TRUE(name == L"." || name == L"..") << "made in the current directory: " << toUtf8(name);
    } while (FindNextFileW(search.get(), &found));
    // A TEMP that is missing fails at once with the system's text: no other
    // name would fare better.
    auto missing = makeStagingDirectory(temp / "missing\\deeper");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(missing.error().message().ends_with(": " + testing::systemText(ERROR_PATH_NOT_FOUND)))
        << missing.error().message();
    EXPECT_EQ(missing.error().message().rfind("mkdir " + temp.path() + "\\missing\\deeper\\KorvaLendoRelease-", 0), 0u)
        << missing.error().message();
}

bool gone(const std::string& path) {
    Expected<PathKind> kind = examinePath(path);
    return kind && *kind == PathKind::missing;
}

// What killed runs left goes at the next run's start; the directory of a live
// run (held, here by this process) stays, and so does everything that is no
// staging directory of this installer.
TEST(StagingDirectory, LeftoversGoLiveOnesAndOthersStay) {
    testing::TempDir temp;
    auto live = makeStagingDirectory(temp.path());
    ASSERT_TRUE(live) << live.error().message();
    ASSERT_FALSE(writeFile(live->path() + "\\KorvaLendo.exe", "in gebruik"));
    auto killed = makeStagingDirectory(temp.path());
    ASSERT_TRUE(killed) << killed.error().message();
    ASSERT_FALSE(mkdirAll(killed->path() + "\\Resources\\Help"));
    ASSERT_FALSE(writeFile(killed->path() + "\\Resources\\Help\\01.png", "half uitgepakt"));
    killed->release();  // as the end of its process does
    const std::string older = temp / "KorvaLendoRelease-123";  // of an installer that held nothing
    ASSERT_FALSE(mkdirAll(older));
    ASSERT_FALSE(writeFile(older + "\\VERSION.txt", "0.19.1\n"));
    const std::vector<std::string> others = {temp / "KorvaLendoRelease-", temp / "KorvaLendoRelease-12a",
                                             temp / "KorvaLendoRelease-notities", temp / "AndereRelease-5"};
    for (const auto& other : others) ASSERT_FALSE(mkdirAll(other));
    ASSERT_FALSE(writeFile(temp / "KorvaLendoRelease-77", "een bestand, geen map"));

    removeStaleStagingDirectories(temp.path());

    EXPECT_TRUE(isDirectory(live->path()));
    EXPECT_TRUE(fileExists(live->path() + "\\KorvaLendo.exe"));
    EXPECT_TRUE(gone(killed->path()));
    EXPECT_TRUE(gone(older));
    for (const auto& other : others) EXPECT_TRUE(isDirectory(other)) << other;
    EXPECT_TRUE(fileExists(temp / "KorvaLendoRelease-77"));

    // Once it lets go, its own removal succeeds (and so would another run's).
    live->release();
    EXPECT_FALSE(removeAll(live->path()));
    EXPECT_TRUE(gone(live->path()));
}

// A held directory keeps its removal and its renaming from everyone, and
// lets its files be made, changed and removed.
TEST(StagingDirectory, HeldDirectoryRefusesRemovalNotItsFiles) {
    testing::TempDir temp;
    auto held = makeStagingDirectory(temp.path());
    ASSERT_TRUE(held) << held.error().message();
    const std::string file = held->path() + "\\a.txt";
    ASSERT_FALSE(writeFile(file, "a"));
    EXPECT_FALSE(removePath(file));
    ASSERT_FALSE(writeFile(file, "b"));
    Status refused = removeAllUnlessHeld(held->path());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION)) << refused->message();
    EXPECT_TRUE(fileExists(file)) << "touched while held";
    EXPECT_FALSE(MoveFileExW(toWide(held->path()).c_str(), toWide(temp / "elders").c_str(), 0));
    EXPECT_TRUE(isDirectory(held->path()));
}

}  // namespace
}  // namespace korva
