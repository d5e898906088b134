#include <windows.h>

#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "app/driver.h"
#include "app/run_log.h"
#include "base/env.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/hash.h"
#include "base/winapi.h"
#include "payload/embedded.h"
#include "payload/extract.h"
#include "placement/fileops.h"
#include "placement/space.h"
#include "system/checks.h"
#include "system/shell.h"
#include "ui/report.h"
#include "ui/window.h"

namespace korva {

namespace {

// Starts `task` on a thread of its own; where no thread can be had, it runs
// when its answer is first asked for, on the asking thread.
template <class Task>
auto beside(Task task) -> std::shared_future<std::invoke_result_t<Task&>> {
    try {
        return std::async(std::launch::async, task).share();
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(task)).share();
    }
}

// The answer of a task started beside the window, or `failure` built from
// what it threw: a task that throws fails the run with a box, never ends the
// process.
template <class T, class Failure>
T answerOf(const std::shared_future<T>& answer, Failure&& failure) {
    try {
        return answer.get();
    } catch (const std::exception& thrown) {
        return failure(Error(thrown.what()));
    } catch (...) {
        return failure(winError(ERROR_INTERNAL_ERROR));
    }
}

}  // namespace

DriverSteps realDriverSteps(const Presentation& presentation, bool startApplication) {
    DriverSteps steps;
    steps.startApplication = startApplication;
    // The run's staging directory, held from its making until its removal.
    auto staging = std::make_shared<std::optional<HeldDirectory>>();
    // The digests of the staged files, taken as the extraction wrote them,
    // for the check after each placement.
    auto stagedDigests = std::make_shared<StagedDigests>();
    // The folders the run made for the install directory.
    auto foldersMade = std::make_shared<std::vector<MadeFolder>>();
    steps.removeStaleStaging = [](const std::function<bool()>& stop) {
        if (Expected<std::string> temp = tempDirectory()) {
            removeStaleStagingDirectories(*temp, stop);
        }
    };
    // A window that is never shown is still set: what it shows is what
    // the log says.
    steps.setProgress = [log = presentation.log](int64_t percent, std::string_view status) {
        if (log != nullptr) {
            log->line(status);
        }
        setProgress(percent, status);
    };
    steps.moveFill = [](double percent) { moveFill(percent); };
    steps.messageBox = [presentation](std::string_view title, std::string_view text, uintptr_t flags) {
        if (presentation.log != nullptr) {
            presentation.log->line(text);
        }
        if (presentation.boxes) {
            messageBox(title, text, flags);
        }
    };
    // Both machine checks start now, each on a thread of its own, as the run
    // begins once the window is shown; the driver's steps wait for their
    // answers, so both have ended before the driver makes anything. Where no
    // thread can be had, each runs on the worker when the driver asks for it.
    std::shared_future<Expected<std::optional<std::string>>> running = beside([] { return appRunning(); });
    std::shared_future<Status> sqlite = beside([] { return memorySQLiteAvailable(); });
    // So does the archive's digest, which reads only: the extraction waits
    // for it and compares it before it interprets or writes anything.
    std::shared_future<std::string> archiveDigest = beside([] { return hashBytes(releasePayload()); });
    steps.appRunning = [running] {
        return answerOf(running, [](Error error) -> Expected<std::optional<std::string>> { return fail(error); });
    };
    steps.memorySQLiteAvailable = [sqlite] { return answerOf(sqlite, [](Error error) -> Status { return error; }); };
    steps.getEnv = [](std::string_view name) { return getEnv(name); };
    steps.mkdirAll = [foldersMade](const std::string& path) { return korva::mkdirAll(path, foldersMade.get()); };
    steps.removeFoldersMade = [foldersMade] {
        // Tidying, as the staging directory's removal: a folder that stays
        // changes nothing for the user.
        for (auto folder = foldersMade->rbegin(); folder != foldersMade->rend(); ++folder) {
            ignoreFailure(removeMadeFolder(*folder));
        }
        foldersMade->clear();
    };
    steps.makeStagingDirectory = [staging]() -> Expected<std::string> {
        Expected<std::string> temp = tempDirectory();
        if (!temp) {
            return fail(temp.error());
        }
        Expected<HeldDirectory> made = makeStagingDirectory(*temp);
        if (!made) {
            return fail(made.error());
        }
        std::string path = made->path();
        staging->emplace(std::move(*made));
        return path;
    };
    steps.extractPayload = [stagedDigests, archiveDigest](const std::string& staging,
                                                          const BeforeWriting& beforeWriting,
                                                          const ExtractionProgress& progress) {
        // A digest that could not be taken beside is taken here, as the
        // extraction would take it; one that cannot be taken at all is empty,
        // which matches no archive, and the run fails with a box.
        return extractPayload(
            staging, beforeWriting, stagedDigests.get(),
            [archiveDigest] {
                return answerOf(archiveDigest, [](const Error&) {
                    try {
                        return hashBytes(releasePayload());
                    } catch (...) {
                        return std::string();
                    }
                });
            },
            progress);
    };
    steps.checkFreeSpace = [](const std::string& staging, const std::string& install,
                              const std::vector<DeclaredFile>& release) {
        // The uninstaller is a copy of this executable. Should its size be
        // unknown, the copy itself reports what goes wrong.
        DeclaredFile uninstaller{std::string(uninstallerName), 0};
        if (Expected<std::string> self = executablePath()) {
            uninstaller.size = fileSize(*self).value_or(0);
        }
        return checkFreeSpace(staging, install, release, uninstaller);
    };
    steps.executablePath = [] { return executablePath(); };
    steps.copyFile = [stagedDigests](const std::string& from, const std::string& to) {
        // The copy's digest, taken beside its writing, is the one its
        // placement is checked against. A staged file written over no longer
        // has the extraction's content; without a digest, one is taken while
        // it is placed.
        std::string digest;
        Status copied = copyFileWithDigest(from, to, digest);
        if (auto met = stagedDigests->meet(to)) {
            met->first = std::move(digest);
        } else {
            *stagedDigests = StagedDigests();
        }
        return copied;
    };
    steps.fileSize = [](const std::string& path) { return fileSize(path).value_or(0); };
    steps.installFilesTransaction = [stagedDigests](const std::string& staging, const std::string& install,
                                                   const std::vector<std::string>& files,
                                                   const PlacementProgress& progress) {
        TransactionOptions options;
        options.removeStagedCopies = true;
        options.stagedDigests = stagedDigests.get();
        options.progress = progress;
        return installFilesTransaction(staging, install, files, options);
    };
    steps.rollback = [](const installState& state) { return state.rollback(); };
    steps.findShortcutPlaces = [] { return findShortcutPlaces(); };
    steps.installShellIntegration = [](const installState& state, const ShortcutPlaces& places,
                                       EarlierInstall earlier) {
        // Where no earlier entry stands, a failure's undo removes the entry
        // in any case: its values may be written beside the shortcuts, and
        // removed again should those fail. An earlier install's entry is
        // never removed.
        return installShellIntegration(state.install, places, state.placedBytes(), earlier);
    };
    steps.launch = [](const std::string& install) { return launch(install); };
    steps.removeShellIntegration = [](const ShellRemoval& removal) { removeShellIntegration(removal); };
    steps.removeAll = [staging](const std::string& path) {
        // The staging directory's removal is tidying: its failure changes
        // nothing for the user and is not reported. The run's own goes
        // through the handle that holds it.
        if (*staging && (*staging)->path() == path) {
            ignoreFailure((*staging)->remove());
            staging->reset();
            return;
        }
        ignoreFailure(korva::removeAll(path));
    };
    steps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    steps.postClose = [] {
        // The run's own close ends the window's message loop; it asks nothing.
        holdClose();
        // Its result is ignored: the run ends either way.
        ignoreFailure(WINAPI_PROC("user32.dll", PostMessageW)(mainWindow, WM_CLOSE, 0, 0));
    };
    steps.blockSessionEnd = [](bool blocked) { blockSessionEnd(blocked); };
    steps.sessionEnding = [] { return sessionEnding(); };
    steps.offerStop = [] { offerStop(); };
    steps.stopRequested = [] { return stopRequested(); };
    steps.holdClose = [] { return holdClose(); };
    steps.holdCloseOnceAnswered = [](const std::function<void()>& waiting) { return holdCloseOnceAnswered(waiting); };
    return steps;
}

}  // namespace korva
