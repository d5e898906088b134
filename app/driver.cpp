#include "app/driver.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <random>

#include "base/env.h"
#include "base/files/file.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/paths.h"
#include "base/text.h"
#include "system/checks.h"
#include "system/shell.h"
#include "ui/window.h"

namespace korva {

namespace {

constexpr std::string_view failureIntro = "De installatie kon niet veilig worden afgerond.";
constexpr std::string_view stagingPrefix = "KorvaLendoRelease-";
constexpr uintptr_t iconErrorFlags = MB_ICONERROR | MB_OK;
// A drawn name is taken only where another run's folder stands under it, or
// went a moment ago: a few dozen names are more than any real clash needs.
// Every other failure ends the attempts at once.
constexpr int stagingAttempts = 32;
constexpr std::chrono::milliseconds finishedPause{800};

// The failure report: status, one message box, the staging directory removed,
// then the close request. Once the session ends, no one would see the box.
void reportFailure(const DriverSteps& steps, const Error& error, const std::optional<std::string>& staging,
                   bool foldersMade) {
    // The run ends whatever the user answers now: a question still up goes
    // before the box shows.
    steps.holdClose();
    steps.setProgress(0, "Installatie niet uitgevoerd.");
    if (!steps.sessionEnding()) {
        std::string text(failureIntro);
        text += "\n\n";
        text += error.message();
        steps.messageBox(installerTitle, text, iconErrorFlags);
    }
    if (staging) {
        steps.removeAll(*staging);
    }
    if (foldersMade) {
        steps.removeFoldersMade();
    }
    steps.postClose();
}

// Raises the session-end block for work that must not be cut off. False, with
// the block lowered again, when the session ends already: Windows may end the
// process at any moment, so such work must not begin.
bool raiseSessionEndBlock(const DriverSteps& steps) {
    steps.blockSessionEnd(true);
    if (steps.sessionEnding()) {
        steps.blockSessionEnd(false);
        return false;
    }
    return true;
}

// The fill's place between the rows `from` and `to` once `done` of `total`
// is done.
void moveFillBetween(const DriverSteps& steps, int64_t from, int64_t to, uint64_t done, uint64_t total) {
    if (total == 0) {
        return;
    }
    double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    steps.moveFill(static_cast<double>(from) + static_cast<double>(to - from) * share);
}

// The size of each file of the transaction, in its order, as the release
// declares it (the extraction writes them in the same order), and the
// uninstaller's last; a file not found there weighs nothing.
std::vector<uint64_t> placementSizes(const std::vector<std::string>& files, const std::vector<DeclaredFile>& release,
                                     uint64_t uninstallerSize) {
    std::vector<uint64_t> sizes(files.size(), 0);
    for (size_t i = 0; i < files.size() && i < release.size(); ++i) {
        if (files[i] == release[i].rel) {
            sizes[i] = release[i].size;
        }
    }
    if (!sizes.empty()) {
        sizes.back() = uninstallerSize;
    }
    return sizes;
}

bool isStagingName(std::string_view name) {
    if (!name.starts_with(stagingPrefix)) {
        return false;
    }
    std::string_view digits = name.substr(stagingPrefix.size());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Status checkStartablePath(const std::string& install) {
    // The uninstall entry starts the uninstaller, whose name is the longer.
    size_t units = 0;
    for (std::string_view program : {applicationName, uninstallerName}) {
        units = std::max(units, toWide(joinPath({install, program})).size());
    }
    if (units < MAX_PATH) {
        return {};
    }
    return Error("de installatiemap is te diep genest om KorvaLendo te kunnen starten (" + std::to_string(units) +
                 " tekens, hoogstens " + std::to_string(MAX_PATH - 1) + "): " + install);
}

Error undoTransaction(const DriverSteps& steps, const installState& state, const ShortcutPlaces& shortcuts,
                      const Error& stepError, std::string_view what) {
    // The session ends: the files placed stay, one version whole; a restore
    // cut off half way would leave a mix.
    if (!raiseSessionEndBlock(steps)) {
        return errorf(std::string(what) + ": %w", stepError);
    }
    Status rollbackError = steps.rollback(state);
    steps.blockSessionEnd(false);
    // What the run made where nothing stood would point at a program and an
    // uninstaller that the undo removes. It goes whatever the rollback's
    // outcome: that goes on past a file it cannot remove, and removes the
    // uninstaller, placed last, first.
    if (ShellRemoval removal = shellUndo(state, shortcuts); removal.entry || !removal.shortcuts.empty()) {
        steps.removeShellIntegration(removal);
    }
    if (rollbackError) {
        return errorf(std::string(what) + ": %v; %w", stepError, *rollbackError);
    }
    return errorf(std::string(what) + "; programmabestanden zijn teruggezet: %w", stepError);
}

EarlierInstall earlierInstall(const installState& state, const ShortcutPlaces& shortcuts) {
    // A name the record does not hold counts as one that stood.
    const bool programs = !state.placedAnew(applicationName) && !state.placedAnew(uninstallerName);
    return shortcuts.desktopStood || shortcuts.startMenuStood || programs ? EarlierInstall::present
                                                                          : EarlierInstall::none;
}

ShellRemoval shellUndo(const installState& state, const ShortcutPlaces& shortcuts) {
    ShellRemoval removal;
    if (!shortcuts.desktopStood && !shortcuts.desktop.empty()) {
        removal.shortcuts.push_back(shortcuts.desktop);
    }
    if (!shortcuts.startMenuStood && !shortcuts.startMenu.empty()) {
        removal.shortcuts.push_back(shortcuts.startMenu);
    }
    removal.entry = earlierInstall(state, shortcuts) == EarlierInstall::none;
    return removal;
}

Expected<HeldDirectory> makeStagingDirectory(const std::string& tempDir) {
    // A relative staging path would unpack the release wherever the installer
    // was started from.
    if (!isAbsPath(tempDir)) {
        return fail(fileError("mkdir", tempDir, ERROR_BAD_PATHNAME));
    }
    std::random_device seed;
    std::mt19937 random(seed());
    Error last("");
    for (int attempt = 0; attempt < stagingAttempts; ++attempt) {
        std::string path = joinPath({tempDir, std::string(stagingPrefix) + std::to_string(random())});
        Expected<HeldDirectory> made = makeHeldDirectory(path);
        if (made) {
            return made;
        }
        last = made.error();
        // Taken, or taken away by another run's tidying before it was held.
        // Any other failure (a TEMP that is missing, say) fails the same way
        // under every name.
        if (last.code() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    return fail(last);
}

void removeStaleStagingDirectories(const std::string& tempDir, const std::function<bool()>& stop) {
    if (!isAbsPath(tempDir)) {
        return;
    }
    std::vector<std::string> stale;
    // A folder that cannot be listed has nothing to tidy that can be seen.
    ignoreFailure(forEachInFolder(tempDir, [&](const std::string& name, bool isFolder) {
        if (isFolder && isStagingName(name)) {
            stale.push_back(joinPath({tempDir, name}));
        }
    }));
    for (const std::string& path : stale) {
        if (stop && stop()) {
            return;
        }
        // A live run's directory is held and stays; one that cannot be
        // removed now, or whose removal was stopped, is tried again by the
        // next run.
        ignoreFailure(removeAllUnlessHeld(path, stop));
    }
}

Outcome runInstall(const DriverSteps& steps) {
    std::optional<std::string> staging;
    // From the making of the install directory on, a run that does not
    // finish removes the folders it made there, where they hold nothing.
    bool foldersMade = false;
    auto failed = [&](const Error& error) {
        reportFailure(steps, error, staging, foldersMade);
        return outcomeOf(error);
    };
    // The end of a run that shows no box: the staging directory goes (if
    // there is time; else the next run removes it), then the close request.
    // A run stopped before it has finished did not succeed, whatever it
    // placed.
    auto endWithoutBox = [&](bool finished) {
        if (staging) {
            steps.removeAll(*staging);
        }
        if (foldersMade && !finished) {
            steps.removeFoldersMade();
        }
        steps.postClose();
        return finished ? Outcome::done : Outcome::failed;
    };
    // The session ends: nothing more is begun and nothing shown, for Windows
    // ends the process once the window has answered.
    auto sessionEnded = endWithoutBox;

    // The user chose to stop: during the sweep of leftovers, at a step
    // boundary or between two files of the extraction, never once the
    // placement has begun. Nothing is placed, no box is shown, and the run
    // fails.
    auto stopped = [&] {
        steps.holdClose();
        steps.setProgress(0, stoppedStatus);
        endWithoutBox(false);
        return Outcome::stoppedByUser;
    };

    // A close asks from the start: the sweep of a large leftover can take
    // many seconds.
    steps.offerStop();
    steps.removeStaleStaging([&] { return steps.stopRequested(); });
    if (steps.stopRequested()) {
        return stopped();
    }

    steps.setProgress(8, "Bestaande installatie controleren...");
    Expected<std::optional<std::string>> running = steps.appRunning();
    if (!running) {
        return failed(running.error());
    }
    if (*running) {
        return failed(Error(closeFirstText("sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw",
                                           **running))
                          .withKind(ErrorKind::programRunning));
    }

    if (steps.stopRequested()) {
        return stopped();
    }
    steps.setProgress(15, "Windows-omgeving controleren...");
    if (Status error = steps.memorySQLiteAvailable()) {
        return failed(*error);
    }

    if (steps.stopRequested()) {
        return stopped();
    }
    std::string localAppData = steps.getEnv("LOCALAPPDATA");
    if (localAppData.empty()) {
        return failed(variableNotFound("LOCALAPPDATA"));
    }
    // The shortcuts are made from these once every file is placed; an empty
    // one is refused now, before anything is written.
    for (std::string_view name : {"APPDATA", "USERPROFILE"}) {
        if (steps.getEnv(name).empty()) {
            return failed(variableNotFound(name));
        }
    }
    std::string install = installDirectoryUnder(localAppData);
    if (Status error = checkStartablePath(install)) {
        return failed(*error);
    }
    foldersMade = true;
    if (Status error = steps.mkdirAll(install)) {
        return failed(*error);
    }
    Expected<std::string> stagingDir = steps.makeStagingDirectory();
    if (!stagingDir) {
        return failed(stagingDir.error());
    }
    staging = *stagingDir;
    if (steps.stopRequested()) {
        return stopped();
    }

    steps.setProgress(30, "Releasepakket controleren...");
    // The space the run needs is checked once the archive is known to be the
    // one the build embedded, before anything is written.
    std::vector<DeclaredFile> release;
    auto checkSpace = [&](const std::vector<DeclaredFile>& declared) {
        release = declared;
        return steps.checkFreeSpace(*staging, install, declared);
    };
    ExtractionProgress extraction;
    extraction.written = [&](uint64_t written, uint64_t total) { moveFillBetween(steps, 30, 55, written, total); };
    extraction.stop = [&] { return steps.stopRequested(); };
    Expected<std::vector<std::string>> files = steps.extractPayload(*staging, checkSpace, extraction);
    if (steps.stopRequested()) {
        return stopped();
    }
    if (!files) {
        return failed(files.error());
    }
    Expected<std::string> self = steps.executablePath();
    if (!self) {
        return failed(self.error());
    }
    if (Status error = steps.copyFile(*self, joinPath({*staging, uninstallerName}))) {
        return failed(*error);
    }
    files->emplace_back(uninstallerName);

    // From here on a close is held until the run ends: files are placed. A
    // question still up is answered first; the window says why the run
    // waits, with the release unpacked.
    if (!steps.holdCloseOnceAnswered([&] { steps.setProgress(55, awaitingAnswerStatus); })) {
        return stopped();
    }
    steps.setProgress(55, "Programma veilig plaatsen...");
    // The session must not end while files are being placed or restored:
    // from the start of the transaction to the end of its own rollback, and
    // again while the driver undoes it (undoTransaction). Should it end
    // meanwhile, the window answers Windows only once the block is lowered.
    if (!raiseSessionEndBlock(steps)) {
        return sessionEnded(false);
    }
    // The fill moves by the bytes placed and again by the bytes checked.
    const std::vector<uint64_t> sizes = placementSizes(*files, release, steps.fileSize(*self));
    uint64_t placementTotal = 0;
    for (uint64_t size : sizes) {
        placementTotal += 2 * size;
    }
    uint64_t placementDone = 0;
    auto placementProgress = [&](size_t index, bool) {
        placementDone += index < sizes.size() ? sizes[index] : 0;
        moveFillBetween(steps, 55, 82, placementDone, placementTotal);
    };
    Expected<installState> state = steps.installFilesTransaction(*staging, install, *files, placementProgress);
    steps.blockSessionEnd(false);
    if (steps.sessionEnding()) {
        // Placed or undone, one version whole: a later step that failed now
        // would begin a restore that the end of the process cuts off.
        return sessionEnded(false);
    }
    if (!state) {
        return failed(state.error());
    }

    steps.setProgress(82, "Snelkoppelingen en verwijderfunctie instellen...");
    const ShortcutPlaces shortcuts = steps.findShortcutPlaces();
    if (Status error = steps.installShellIntegration(*state, shortcuts, earlierInstall(*state, shortcuts))) {
        return failed(undoTransaction(steps, *state, shortcuts, *error, "shell-integratie mislukt"));
    }

    if (steps.startApplication) {
        if (steps.sessionEnding()) {
            return sessionEnded(false);
        }
        steps.setProgress(95, "KorvaLendo starten...");
        if (Status error = steps.launch(install)) {
            return failed(undoTransaction(steps, *state, shortcuts, *error, "starten mislukt"));
        }
    }

    steps.setProgress(100, "Installatie voltooid.");
    if (steps.sessionEnding()) {
        return sessionEnded(true);
    }
    steps.sleep(finishedPause);
    steps.removeAll(*staging);
    steps.postClose();
    return Outcome::done;
}

}  // namespace korva
