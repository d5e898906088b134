// What the end-to-end cases share: the build's installers and releases, a
// user's profile of its own, one run of the installer watched as a user sees
// it, the prefix-wide state every case sets up, and what a finished install
// leaves.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/files/flushes.h"
#include "base/files/fs.h"
#include "base/handle.h"
#include "base/text.h"
#include "tests/e2e/installer_run.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/shell_readback.h"
#include "tests/support/small_volume.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva::testing {

void PrintTo(const RegistryValue& value, std::ostream* out);

// ---- What the user is shown ---------------------------------------------------

inline constexpr const char* installTitle = "KorvaLendo installeren";
inline constexpr const char* failureIntro = "De installatie kon niet veilig worden afgerond.\n\n";
inline constexpr const char* uninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaLendo";
inline constexpr const char* productVersion = KORVA_PRODUCT_VERSION;

// The steps of a successful run, each with its status text and fill width.
inline const std::vector<ProgressState> successSteps = {
    {"Bestaande installatie controleren...", 42},
    {"Windows-omgeving controleren...", 79},
    {"Releasepakket controleren...", 159},
    {"Programma veilig plaatsen...", 291},
    {"Snelkoppelingen en verwijderfunctie instellen...", 434},
    {"KorvaLendo starten...", 503},
    {"Installatie voltooid.", 530},
};
inline const ProgressState initialState{"Installatie voorbereiden...", 1};
inline const ProgressState failedState{"Installatie niet uitgevoerd.", 1};
inline const ProgressState stoppedState{"Installatie afgebroken.", 1};
inline const char* stopQuestion = "Wil je de installatie van KorvaLendo afbreken?";

// The states as the steps alone would show them: the fill's moves on from a
// step's width, while its status stays, are left out, and the next status
// shows with that step's width.
std::vector<ProgressState> rowsOf(const std::vector<ProgressState>& states);

// The steps of a run that fails while the status of successSteps[reached - 1]
// shows.
std::vector<ProgressState> failedSteps(size_t reached);

// ---- The build's files ---------------------------------------------------------

// A path made full, as the system resolves it.
std::string fullPath(const std::string& path);

// A file of the build, by its path relative to the test program's folder.
std::string buildFile(const std::string& relativeToTest);

// The installer the build makes, and the installers of tests/e2e/CMakeLists.txt
// around other releases.
std::string realInstaller();
std::string variantInstaller(const std::string& variant);
// The release archives those installers carry.
std::string sampleRelease();
std::string variantRelease(const std::string& variant);

// The release files of an archive: path relative to the install directory
// (with "\") to content.
std::map<std::string, std::string> releaseFiles(const std::string& archivePath);

// ---- Looking at folders --------------------------------------------------------

// Every file and folder below `dir`, by relative path: a file maps to its
// content's FNV-1a digest, a folder to "<dir>".
using Tree = std::map<std::string, std::string>;

std::string digest(const std::string& content);
Tree snapshot(const std::string& dir);

// The program files: the install directory without the backups below Update.
Tree programFiles(const std::string& install);

// The names directly in a folder.
std::vector<std::string> namesIn(const std::string& dir);
// The installer's staging directories left in a temporary folder.
std::vector<std::string> stagingDirectoriesIn(const std::string& temp);

// Polls the condition every 50 ms until it holds (true) or the time is up.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

bool exists(const std::string& path);

// "YYYYMMDD-HHMMSS" of the local clock.
std::string localStamp();

// ---- A user's profile ----------------------------------------------------------

// A user folder with its own LOCALAPPDATA, APPDATA, USERPROFILE and TEMP, its
// desktop, the folder the installer is started from, and the file the sample
// application reports its start to. The desktop is home\Desktop, made as
// Windows makes it, unless a case points it elsewhere: each run() of the
// profile points the shell's desktop folder at it (tests/support/shell_readback.h).
class Profile {
public:
    explicit Profile(const std::string& user) : Profile(UserName([&](const std::string&) { return user; })) {}

    // A profile so deep that the installed application's path has
    // `applicationPathUnits` UTF-16 units: the user's name is `user` filled
    // up with "x".
    Profile(const std::string& user, size_t applicationPathUnits)
        : Profile(UserName([&](const std::string& root) { return deepUserName(root, user, applicationPathUnits); })) {}

    std::string application() const { return install + "\\KorvaLendo.exe"; }
    std::string desktopShortcut() const { return desktop + "\\KorvaLendo.lnk"; }
    // The profile's own Desktop, where the shortcut goes when the shell
    // cannot say where the desktop is.
    std::string profileDesktopShortcut() const { return home + "\\Desktop\\KorvaLendo.lnk"; }
    std::string startMenuShortcut() const {
        return roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\KorvaLendo.lnk";
    }

    // The profile's environment, with the stand-ins for what Wine lacks on
    // PATH ahead of the system's own folders.
    EnvironmentChanges environment() const {
        return {
            {"LOCALAPPDATA", local},
            {"APPDATA", roaming},
            {"USERPROFILE", home},
            {"TEMP", temp},
            {"TMP", temp},
            {"PATH", standinPath("tasklist") + ";" + standinPath("powershell") + ";" + getEnv("PATH")},
            {"KORVALENDO_SAMPLE_REPORT", report},
        };
    }

    std::string root() const { return root_.path(); }

private:
    // The user's name, given the profile's root folder.
    using UserName = std::function<std::string(const std::string& root)>;

    explicit Profile(const UserName& user)
        : home(root_ / ("Gebruikers\\" + user(root_.path()))),
          local(home + "\\AppData\\Local"),
          roaming(home + "\\AppData\\Roaming"),
          temp(local + "\\Temp"),
          install(local + "\\Programs\\KorvaLendo"),
          downloads(home + "\\Downloads"),
          report(root_ / "gestart door de installer.txt"),
          desktop(home + "\\Desktop") {
        for (const auto& dir : {temp, roaming, downloads, desktop}) {
            EXPECT_FALSE(mkdirAll(dir));
        }
    }

    static std::string deepUserName(const std::string& root, const std::string& user, size_t applicationPathUnits);

    TempDir root_;

public:
    const std::string home, local, roaming, temp, install, downloads, report;
    // Where the shell says the desktop is.
    std::string desktop;
};

// The earlier release in place, as an earlier install left it: every file of
// the sample release with other content, and an uninstaller.
void seedEarlierInstall(const Profile& profile);

// An update of such an install half way through its placement: the
// seventeenth file of the sample release in archive order, held by another
// program against readers, stops the update at its backup copy. That copy is
// made the flushes' number of files (base/files/flushes.h) ahead of the
// placement, once the ninth file is placed.
struct HalfWay {
    static_assert(kFlushesInFlight == 8, "the file placed last is the eighth before the one held");
    static constexpr const char* held = "Resources\\Voorbeelddata.json";
    static constexpr const char* lastPlaced = "KorvaLendo.Energy.dll";
};
// Waits until the update has placed `rel`: the file there has the size of the
// release's (the earlier install's differs). False when the time is up.
bool waitUntilPlaced(const Profile& profile, const std::string& rel, std::chrono::milliseconds timeout);

// A profile whose LOCALAPPDATA is a small volume of its own (its TEMP with
// it) with an earlier install on it; unmounted when it goes. Where mounting
// is refused, volume->mounted() is false and the case skips.
struct SmallProfile {
    Profile profile{"Jan de Vries"};
    std::unique_ptr<SmallVolume> volume;
    explicit SmallProfile(uint64_t bytes) {
        volume = std::make_unique<SmallVolume>(profile.local, bytes);
        if (!volume->mounted()) return;
        EXPECT_FALSE(mkdirAll(profile.temp));
        seedEarlierInstall(profile);
    }
};

// ---- Running the installer -----------------------------------------------------

struct Outcome {
    std::optional<DWORD> exitCode;  // nothing when the process hung
    // The steps' states (rowsOf the states logged): the fill's moves between
    // the steps left out.
    std::vector<ProgressState> states;
    // Every state logged, the fill's moves included, with its time.
    std::vector<WindowLog::Change> changes;
    // The texts the window showed, with their fonts and the room they had.
    std::vector<WindowLog::Text> texts;
    std::vector<SeenBox> boxes;
    // The class name of each top-level window the UI thread showed.
    std::vector<std::string> shown;
    std::chrono::milliseconds took{};
    std::vector<std::pair<std::string, uint64_t>> durations;  // of each status
    std::string dateBefore, dateAfter;  // the local date ("YYYYMMDD") at start and end
};

// Everything the window shows in a run through `steps`, change by change: the
// status text is set before the fill's width, so each step shows first with
// the width of the step before.
std::vector<ProgressState> statesThrough(const std::vector<ProgressState>& steps);

inline constexpr std::chrono::seconds runTimeout{90};

// Runs the program in the profile, started from the profile's root folder,
// with the shell's desktop folder pointed at the profile's desktop until it
// ends, and the probes watching; `prepare` may give the window probe actions.
// Every box is answered with `button` where it has one (IDYES, IDNO), else
// with OK; leaveBoxOpen leaves them to `during`, which gets the probes once
// the run goes and before it is waited for.
Outcome run(const std::string& program, const Profile& profile, const std::vector<std::string>& args = {},
            const EnvironmentChanges& extra = {}, const std::function<void(WindowProbe&)>& prepare = {},
            int button = IDOK, const std::function<void(WindowProbe&, MessageBoxProbe&)>& during = {});

// The boxes, one line each, for a failure message.
std::string describe(const std::vector<SeenBox>& boxes);

// A process named KorvaLendo.exe, from a folder of its own, running until the
// object goes; or, given a path, the same program under that path and name
// (a helper of the release running from the install folder, say).
class RunningApplication {
public:
    explicit RunningApplication(std::string path = {}) {
        std::string exe = path.empty() ? folder_ / "KorvaLendo.exe" : std::move(path);
        copyTestFile(standinPath("bin\\sleeper.exe"), exe);
        std::wstring line = L"\"" + toWide(exe) + L"\" 120000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!createProcessTriedAgain([&] {
                return CreateProcessW(toWide(exe).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &info) != 0;
            })) {
            ADD_FAILURE() << "cannot start " << exe << ": " << systemText(GetLastError());
            return;
        }
        CloseHandle(info.hThread);
        process_.reset(info.hProcess);
    }
    ~RunningApplication() {
        if (process_) {
            TerminateProcess(process_.get(), 0);
            WaitForSingleObject(process_.get(), 10000);
        }
    }

private:
    TempDir folder_;
    UniqueHandle process_;
};

// ---- The prefix-wide state: the uninstall entry and winsqlite3.dll --------------

std::string systemDirectory();
void deleteUninstallEntry();

// Puts one of the stand-in builds of winsqlite3.dll (or none) into the
// system directory, and what stood there before back when it goes.
class SystemSqlite {
public:
    explicit SystemSqlite(const std::optional<std::string>& variant) {
        saved_ = saveDir_ / "winsqlite3.dll";
        hadOne_ = CopyFileW(toWide(target()).c_str(), toWide(saved_).c_str(), FALSE) != 0;
        DeleteFileW(toWide(target()).c_str());
        if (variant) copyTestFile(standinPath("sqlite-" + *variant + "\\winsqlite3.dll"), target());
    }
    ~SystemSqlite() {
        DeleteFileW(toWide(target()).c_str());
        if (hadOne_) CopyFileW(toWide(saved_).c_str(), toWide(target()).c_str(), FALSE);
    }

private:
    static std::string target() { return systemDirectory() + "\\winsqlite3.dll"; }
    TempDir saveDir_;
    std::string saved_;
    bool hadOne_ = false;
};

// Every case starts without an uninstall entry and with the stand-in
// winsqlite3.dll that has all it takes; the prefix is left as it was found,
// without an entry.
class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sqlite_ = std::make_unique<SystemSqlite>(std::string("complete")); }
    static void TearDownTestSuite() {
        sqlite_.reset();
        deleteUninstallEntry();
    }
    void SetUp() override { deleteUninstallEntry(); }

    static inline std::unique_ptr<SystemSqlite> sqlite_;
};

// ---- What a finished install leaves ---------------------------------------------

// The expected program files: the release's files and the uninstaller, a copy
// of the installer that ran.
Tree expectedProgramFiles(const std::map<std::string, std::string>& release, const std::string& installer);

// The uninstall entry, read back through reg.exe EXPORT, of a run by
// `installer` of `version` that placed the files of `release` and the
// uninstaller.
void expectUninstallEntry(const Outcome& outcome, const Profile& profile, const std::string& installer,
                          const std::string& release, const std::string& version = productVersion);

// Both shortcuts exist and point at the installed application.
void expectShortcuts(const Profile& profile);

// The sample application wrote its working directory and command line: it was
// started from the install directory, with no arguments.
void expectApplicationStarted(const Profile& profile);

// Everything a successful install of `release` by `installer` of `version`
// leaves.
void expectInstalled(const Outcome& outcome, const Profile& profile, const std::string& installer,
                     const std::string& release, const std::string& version = productVersion);

// The backup directories of the transactions so far.
std::vector<std::string> backupDirectories(const Profile& profile);

}  // namespace korva::testing
