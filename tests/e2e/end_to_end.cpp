#include "tests/e2e/end_to_end.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>
#include <thread>

#include "base/files/file.h"
#include "payload/zip_reader.h"

namespace korva::testing {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

void PrintTo(const RegistryValue& value, std::ostream* out) { *out << value.type << " \"" << value.data << "\""; }

// ---- What the user is shown ---------------------------------------------------

std::vector<ProgressState> failedSteps(size_t reached) {
    std::vector<ProgressState> steps(successSteps.begin(), successSteps.begin() + reached);
    steps.push_back(failedState);
    return steps;
}

std::vector<ProgressState> rowsOf(const std::vector<ProgressState>& states) {
    auto isStep = [](const ProgressState& state) {
        return std::find(successSteps.begin(), successSteps.end(), state) != successSteps.end();
    };
    std::vector<ProgressState> rows;
    int lastWidth = -1;  // of the state before, kept or not
    for (const ProgressState& state : states) {
        const bool moved = !rows.empty() && rows.back().status == state.status &&
                           state.fillWidth > rows.back().fillWidth && isStep(rows.back());
        if (!moved) {
            ProgressState row = state;
            if (!rows.empty() && row.status != rows.back().status && row.fillWidth == lastWidth &&
                lastWidth != rows.back().fillWidth) {
                row.fillWidth = rows.back().fillWidth;
                rows.push_back(row);
                // The moves before had reached this step's own width already:
                // setting it again changed nothing on screen.
                if (isStep(state)) rows.push_back(state);
            } else {
                rows.push_back(row);
            }
        }
        lastWidth = state.fillWidth;
    }
    return rows;
}

// ---- The build's files ---------------------------------------------------------

std::string fullPath(const std::string& path) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetFullPathNameW(toWide(path).c_str(), MAX_PATH * 2, buffer, nullptr);
    return toUtf8(std::wstring_view(buffer, n));
}

std::string buildFile(const std::string& relativeToTest) {
    return fullPath(testProgramDirectory() + "\\" + relativeToTest);
}

std::string realInstaller() { return buildFile(KORVA_E2E_SETUP); }
std::string variantInstaller(const std::string& variant) {
    return buildFile("installers\\" + variant + "\\KorvaLendo-Setup-" + productVersion + ".exe");
}
std::string sampleRelease() { return buildFile(KORVA_E2E_SAMPLE_RELEASE); }
std::string variantRelease(const std::string& variant) { return buildFile("releases\\" + variant + ".zip"); }

namespace {

// Each entry under "payload/", in archive order, with its path relative to the
// install directory (with "\\").
void forEachReleaseEntry(const std::string& archivePath,
                         const std::function<void(const zip::Archive&, const zip::Entry&, std::string rel)>& visit) {
    std::string bytes = readText(archivePath);
    zip::Archive archive;
    if (archive.open({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}) != zip::Fault::none) {
        ADD_FAILURE() << "cannot read " << archivePath;
        return;
    }
    for (const auto& entry : archive.entries()) {
        if (!entry.name.starts_with("payload/")) continue;
        std::string rel(entry.name.substr(8));
        std::replace(rel.begin(), rel.end(), '/', '\\');
        visit(archive, entry, std::move(rel));
    }
}

}  // namespace

std::map<std::string, std::string> releaseFiles(const std::string& archivePath) {
    std::map<std::string, std::string> files;
    forEachReleaseEntry(archivePath, [&](const zip::Archive& archive, const zip::Entry& entry, std::string rel) {
        zip::EntryReader reader;
        EXPECT_EQ(reader.open(archive, entry), zip::Fault::none) << entry.name;
        std::string content;
        uint8_t buffer[65536];
        for (size_t got = 1; got > 0;) {
            if (reader.read(buffer, got) != zip::Fault::none) {
                ADD_FAILURE() << "cannot read " << entry.name;
                break;
            }
            content.append(reinterpret_cast<const char*>(buffer), got);
        }
        files[rel] = std::move(content);
    });
    return files;
}

// ---- Looking at folders --------------------------------------------------------

std::string digest(const std::string& content) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : content) h = (h ^ c) * 1099511628211ull;
    char text[32];
    std::snprintf(text, sizeof text, "%016llx/%zu", static_cast<unsigned long long>(h), content.size());
    return text;
}

Tree snapshot(const std::string& dir) {
    Tree tree;
    forEachEntry(dir, [&](const std::string& rel, bool isDirectory) {
        tree[rel] = isDirectory ? "<dir>" : digest(readText(dir + "\\" + rel));
    });
    return tree;
}

Tree programFiles(const std::string& install) {
    Tree tree = snapshot(install);
    std::erase_if(tree, [](const auto& item) { return item.first == "Update" || item.first.starts_with("Update\\"); });
    return tree;
}

std::vector<std::string> namesIn(const std::string& dir) {
    // Names only: nothing is read of the files, which a live run may be
    // writing or removing meanwhile. A folder that cannot be listed has none.
    std::vector<std::string> names;
    ignoreFailure(forEachInFolder(dir, [&](const std::string& name, bool) { names.push_back(name); }));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> stagingDirectoriesIn(const std::string& temp) {
    std::vector<std::string> found;
    for (const auto& name : namesIn(temp)) {
        if (name.starts_with("KorvaLendoRelease-")) found.push_back(name);
    }
    return found;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool exists(const std::string& path) { return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string localStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

// ---- A user's profile ----------------------------------------------------------

std::string Profile::deepUserName(const std::string& root, const std::string& user, size_t applicationPathUnits) {
    const std::string below = "\\AppData\\Local\\Programs\\KorvaLendo\\KorvaLendo.exe";
    size_t units = toWide(root + "\\Gebruikers\\" + user + below).size();
    // A name of more than 255 units is refused by the file system.
    if (units > applicationPathUnits || applicationPathUnits - units + toWide(user).size() > 255) {
        ADD_FAILURE() << "no user folder in " << root << " gives an application path of " << applicationPathUnits
                      << " units";
        return user;
    }
    return user + std::string(applicationPathUnits - units, 'x');
}

void seedEarlierInstall(const Profile& profile) {
    for (const auto& [rel, content] : releaseFiles(sampleRelease())) {
        writeText(profile.install + "\\" + rel, content + "\n(vorige versie)\n");
    }
    writeText(profile.install + "\\KorvaLendo.Uninstall.exe", "(vorige verwijderfunctie)\n");
}

bool waitUntilPlaced(const Profile& profile, const std::string& rel, std::chrono::milliseconds timeout) {
    const uint64_t size = releaseFiles(sampleRelease()).at(rel).size();
    const std::string path = profile.install + "\\" + rel;
    return waitUntil(
        [&] {
            Expected<uint64_t> now = fileSize(path);
            return now && *now == size;
        },
        timeout);
}

// ---- Running the installer -----------------------------------------------------

std::vector<ProgressState> statesThrough(const std::vector<ProgressState>& steps) {
    std::vector<ProgressState> states{initialState};
    for (const auto& step : steps) {
        for (const ProgressState& next : {ProgressState{step.status, states.back().fillWidth}, step}) {
            if (!(next == states.back())) states.push_back(next);
        }
    }
    return states;
}

Outcome run(const std::string& program, const Profile& profile, const std::vector<std::string>& args,
            const EnvironmentChanges& extra, const std::function<void(WindowProbe&)>& prepare, int button,
            const std::function<void(WindowProbe&, MessageBoxProbe&)>& during) {
    TempDir logDir;
    std::string log = logDir / "window.log";
    EnvironmentChanges environment = profile.environment();
    environment[windowLogVariable] = log;
    for (const auto& [name, value] : extra) environment[name] = value;
    // A report of the application tells of this run's start alone.
    DeleteFileW(toWide(profile.report).c_str());
    ShellDesktop desktop(profile.desktop);
    auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    outcome.dateBefore = localStamp().substr(0, 8);
    InstallerProcess process(program, args, profile.root(), environment);
    if (!process.started()) return outcome;
    WindowLog windowLog(process.threadId(), testProgramDirectory() + "\\korva_window_log.dll", log);
    WindowProbe window(process.id());
    MessageBoxProbe boxes(process.id(), button);
    if (prepare) prepare(window);
    process.resume();
    if (during) during(window, boxes);
    outcome.exitCode = process.wait(runTimeout);
    // The tests end a run with exit code 9, and one that did not end is
    // ended; what it had started goes too.
    if (!outcome.exitCode || outcome.exitCode == std::optional<DWORD>(9)) process.endChildren();
    outcome.dateAfter = localStamp().substr(0, 8);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string shown = program.substr(program.rfind('\\') + 1);
    for (const auto& arg : args) shown += " " + arg;
    std::printf("[ info ] %s ran %lld ms\n", shown.c_str(), static_cast<long long>(outcome.took.count()));
    // The uninstall mode makes no window, and logs nothing.
    if (window.sawWindow()) {
        outcome.changes = windowLog.changes();
        outcome.states = rowsOf(windowLog.states());
        outcome.durations = windowLog.durations();
        outcome.texts = windowLog.texts();
        // What showed on screen, read from outside, is what the log holds.
        for (const auto& seen : window.states()) {
            EXPECT_THAT(windowLog.states(), ::testing::Contains(seen)) << "read from the window but not logged";
        }
    }
    outcome.boxes = boxes.seen();
    outcome.shown = windowLog.shownWindows();
    EXPECT_TRUE(outcome.exitCode) << program << " did not end within " << runTimeout.count() << " s";
    return outcome;
}

std::string describe(const std::vector<SeenBox>& boxes) {
    std::string text;
    for (const auto& box : boxes) text += "[" + box.title + "] " + box.text + " (icon " + std::to_string(box.icon) + ")\n";
    return text;
}

// ---- The prefix-wide state: the uninstall entry and winsqlite3.dll --------------

std::string systemDirectory() {
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return toUtf8(std::wstring_view(buffer, n));
}

void deleteUninstallEntry() {
    runAndWait("\"" + systemDirectory() + "\\reg.exe\" DELETE \"" + uninstallKey + "\" /f");
}

// ---- What a finished install leaves ---------------------------------------------

Tree expectedProgramFiles(const std::map<std::string, std::string>& release, const std::string& installer) {
    Tree tree;
    for (const auto& [rel, content] : release) {
        tree[rel] = digest(content);
        for (auto cut = rel.rfind('\\'); cut != std::string::npos; cut = rel.rfind('\\', cut - 1)) {
            tree[rel.substr(0, cut)] = "<dir>";
            if (cut == 0) break;
        }
    }
    tree["KorvaLendo.Uninstall.exe"] = digest(readText(installer));
    return tree;
}

void expectUninstallEntry(const Outcome& outcome, const Profile& profile, const std::string& installer,
                          const std::string& release, const std::string& version) {
    auto entry = readRegistryKey(uninstallKey);
    ASSERT_TRUE(entry) << "no uninstall entry";
    uint64_t bytes = readText(installer).size();
    for (const auto& [rel, content] : releaseFiles(release)) bytes += content.size();
    // The run may have passed midnight.
    auto date = entry->find("InstallDate");
    bool laterDate = date != entry->end() && date->second.data == outcome.dateAfter;
    std::map<std::string, RegistryValue> expected = {
        {"DisplayName", {"REG_SZ", "KorvaLendo"}},
        {"Publisher", {"REG_SZ", "Dovremark"}},
        {"DisplayVersion", {"REG_SZ", version}},
        {"InstallLocation", {"REG_SZ", profile.install}},
        {"UninstallString", {"REG_SZ", "\"" + profile.install + "\\KorvaLendo.Uninstall.exe\" /uninstall"}},
        {"QuietUninstallString",
         {"REG_SZ", "\"" + profile.install + "\\KorvaLendo.Uninstall.exe\" /uninstall /quiet"}},
        {"NoModify", {"REG_DWORD", "1"}},
        {"NoRepair", {"REG_DWORD", "1"}},
        {"DisplayIcon", {"REG_SZ", profile.install + "\\KorvaLendo.exe"}},
        {"EstimatedSize", {"REG_DWORD", std::to_string((bytes + 1023) / 1024)}},
        {"InstallDate", {"REG_SZ", laterDate ? outcome.dateAfter : outcome.dateBefore}},
    };
    EXPECT_EQ(*entry, expected);
}

void expectShortcuts(const Profile& profile) {
    std::string app = profile.install + "\\KorvaLendo.exe";
    auto desktop = readShortcut(profile.desktopShortcut());
    ASSERT_TRUE(desktop) << "no shortcut " << profile.desktopShortcut();
    EXPECT_EQ(desktop->target, app);
    EXPECT_EQ(desktop->workingDirectory, profile.install);
    EXPECT_EQ(desktop->description, "KorvaLendo - privé financiën lokaal op je pc");
    EXPECT_EQ(desktop->arguments, "");
    auto startMenu = readShortcut(profile.startMenuShortcut());
    ASSERT_TRUE(startMenu) << "no shortcut " << profile.startMenuShortcut();
    EXPECT_EQ(startMenu->target, app);
    EXPECT_EQ(startMenu->workingDirectory, profile.install);
    EXPECT_EQ(startMenu->description, "KorvaLendo");
    EXPECT_EQ(startMenu->arguments, "");
}

void expectApplicationStarted(const Profile& profile) {
    ASSERT_TRUE(waitUntil([&] { return exists(profile.report); }, 60s)) << "the application was not started";
    // The application may still be writing.
    std::string report;
    waitUntil([&] {
        report = readText(profile.report);
        return std::count(report.begin(), report.end(), '\n') >= 2;
    }, 30s);
    EXPECT_EQ(report, profile.install + "\n\"" + profile.install + "\\KorvaLendo.exe\"\n");
}

void expectInstalled(const Outcome& outcome, const Profile& profile, const std::string& installer,
                     const std::string& release, const std::string& version) {
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0));
    EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(successSteps)));
    EXPECT_TRUE(outcome.boxes.empty()) << describe(outcome.boxes);
    EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(release), installer));
    expectShortcuts(profile);
    expectUninstallEntry(outcome, profile, installer, release, version);
    expectApplicationStarted(profile);
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), ::testing::IsEmpty());
}

std::vector<std::string> backupDirectories(const Profile& profile) {
    return namesIn(profile.install + "\\Update\\InstallerRollback");
}

}  // namespace korva::testing
