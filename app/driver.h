// The install driver: the install steps in order, each announced in the
// window, the failure report, and the close request that ends every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/outcome.h"
#include "base/error.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "payload/extract.h"
#include "placement/transaction.h"
#include "system/shell.h"

namespace korva {

// The driver's one seam: every step it calls. realDriverSteps() wires the
// real ones; tests put recorders in their place.
struct DriverSteps {
    // Removes the staging directories that killed runs left behind; called
    // first, with the run lock held and the close asking. Its failures are
    // passed over. It asks `stop` between entries, and ends there once it
    // answers true.
    std::function<void(const std::function<bool()>& stop)> removeStaleStaging;
    std::function<void(int64_t, std::string_view)> setProgress;
    // Moves the fill on toward a percentage between two rows (ui/report.h).
    std::function<void(double)> moveFill;
    std::function<void(std::string_view, std::string_view, uintptr_t)> messageBox;
    // The program of the release that runs, if any (system/checks.h).
    std::function<Expected<std::optional<std::string>>()> appRunning;
    std::function<Status()> memorySQLiteAvailable;
    std::function<std::string(std::string_view)> getEnv;
    // Makes the install directory with its missing parents, and keeps the
    // record of the folders it made.
    std::function<Status(const std::string&)> mkdirAll;
    // Removes the folders that mkdirAll made, innermost first, each only
    // while it is still the folder made and holds nothing; failures passed
    // over.
    std::function<void()> removeFoldersMade;
    std::function<Expected<std::string>()> makeStagingDirectory;
    std::function<Expected<std::vector<std::string>>(const std::string&, const BeforeWriting&,
                                                     const ExtractionProgress&)>
        extractPayload;
    // Whether the run fits on its volumes (staging directory, install
    // directory, the release's declared files); called by the extraction
    // before it writes anything.
    std::function<Status(const std::string&, const std::string&, const std::vector<DeclaredFile>&)>
        checkFreeSpace;
    std::function<Expected<std::string>()> executablePath;
    std::function<Status(const std::string&, const std::string&)> copyFile;
    // A file's size; 0 where it cannot be read (it only weighs the fill).
    std::function<uint64_t(const std::string&)> fileSize;
    std::function<Expected<installState>(const std::string&, const std::string&,
                                         const std::vector<std::string>&, const PlacementProgress&)>
        installFilesTransaction;
    std::function<Status(const installState&)> rollback;
    // Where the shortcuts go, asked as the shell step begins, and what
    // stands there already (system/shell.h).
    std::function<ShortcutPlaces()> findShortcutPlaces;
    // Given the finished transaction (its install directory and what it
    // placed), the shortcuts' places and whether an earlier entry stands.
    std::function<Status(const installState&, const ShortcutPlaces&, EarlierInstall)> installShellIntegration;
    std::function<Status(const std::string&)> launch;
    // Whether KorvaLendo is started once it is installed: not in a run that
    // nobody watches. Without the start there is no start step, and nothing
    // of it to undo.
    bool startApplication = true;
    // Removes the shortcuts and the uninstall entry named, failures passed
    // over.
    std::function<void(const ShellRemoval&)> removeShellIntegration;
    std::function<void(const std::string&)> removeAll;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> postClose;
    // Refuses (true) or allows again (false) the end of the Windows session.
    std::function<void(bool)> blockSessionEnd;
    // Whether the session ends after all (ui/window.h, sessionEnding): asked
    // after the block is raised or lowered and before each later step.
    std::function<bool()> sessionEnding;
    // The user's close (ui/window.h): from offerStop() on it asks whether to
    // stop; stopRequested() tells whether the user chose to; holdClose()
    // takes a question still up down and holds the close until the run
    // ends, and answers false when the user had chosen to stop before;
    // holdCloseOnceAnswered() does the same once the user has answered a
    // question that is up, calling its argument first while it waits.
    std::function<void()> offerStop;
    std::function<bool()> stopRequested;
    std::function<bool()> holdClose;
    std::function<bool(const std::function<void()>&)> holdCloseOnceAnswered;
};

class RunLog;

// How a run shows itself: its window shown or not, boxes or none, and the
// log its statuses and texts also go to (none when null).
struct Presentation {
    bool window = true;
    bool boxes = true;
    RunLog* log = nullptr;
};

// The real steps, reporting as `presentation` says; KorvaLendo is started
// once installed when `startApplication`.
DriverSteps realDriverSteps(const Presentation& presentation, bool startApplication);

// The status of a run the user stopped.
inline constexpr std::string_view stoppedStatus = "Installatie afgebroken.";
// The status while the run, ready to place the files, waits for the answer
// to the close's question.
inline constexpr std::string_view awaitingAnswerStatus = "Wachten op je antwoord...";

// The whole install run. Returns how it ended: done; stopped by the user;
// failed, of the failure's kind (app/outcome.h outcomeOf); a run that the end
// of the session stopped before it had finished failed too. Every outcome has been shown to the user
// (unless the session ended) and ends with the close request. The user may
// stop it until the placement begins: between two entries of the sweep of
// leftovers, at the next step boundary, or between two files of the
// extraction; nothing is placed then, and no box shown. While the close's
// question is up, the placement does not begin. A run that fails or stops
// removes the folders it made for the install directory where they hold
// nothing.
Outcome runInstall(const DriverSteps& steps);

// Whether an earlier install's uninstall entry is taken to stand. No
// registry value is read: it is judged from what stood before the run. A
// shortcut at either of the run's places, or the application together with
// the uninstaller (by the transaction's record), is an earlier install's; a
// lone uninstaller, which the uninstall mode may leave behind, is none.
EarlierInstall earlierInstall(const installState& state, const ShortcutPlaces& shortcuts);

// What the undo after a failed shell or start step removes: each shortcut
// where none stood before the run, and the entry where none is taken to have
// stood (earlierInstall). What stood stays, and points at what the undo
// restores.
ShellRemoval shellUndo(const installState& state, const ShortcutPlaces& shortcuts);

// Undoes the transaction after the step `what` ("shell-integratie mislukt",
// "starten mislukt") failed with stepError; the result names both and keeps
// the rollback's error, or the step's error when the rollback succeeded.
// The shortcuts and the entry that the run made where none stood go too
// (shellUndo): they would point at a program and an uninstaller that the
// undo removed.
Error undoTransaction(const DriverSteps& steps, const installState& state, const ShortcutPlaces& shortcuts,
                      const Error& stepError, std::string_view what);

// An error when the path of the application or of the uninstaller in
// `install` is too long for Windows to start it from: its UTF-16 units and the
// terminating zero must fit MAX_PATH, even where the file operations reach
// further.
Status checkStartablePath(const std::string& install);

// A fresh "KorvaLendoRelease-<digits>" directory in the temporary directory,
// which must be an absolute path, held for as long as the run lives: a held
// staging directory is a live run's, whatever its install folder or its copy
// of the installer.
Expected<HeldDirectory> makeStagingDirectory(const std::string& tempDir);

// Removes every "KorvaLendoRelease-<digits>" directory in the temporary
// directory that no live run holds: what runs that were killed, or ended
// with the session, left behind. A directory that cannot be removed is
// passed over; the next run tries again. `stop`, when given, is asked
// between two entries: once it answers true, the sweep ends there, and what
// is left of a leftover stays for the next run.
void removeStaleStagingDirectories(const std::string& tempDir, const std::function<bool()>& stop = {});

}  // namespace korva
