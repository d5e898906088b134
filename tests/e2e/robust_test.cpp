// The real installer on a user's real machine: a file that another program
// holds for a moment or for good, a disk that is too small or fills up during
// the update, an update killed in the middle of its placement, the staging
// directories of killed runs and of runs beside this one. After every
// run the install directory is held to the promises of the transaction
// (tests/support/placement_invariants.h).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/end_to_end.h"
#include "tests/support/file_hold.h"
#include "tests/support/placement_invariants.h"
#include "tests/support/small_volume.h"
#include "tests/support/unix_shell.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

const std::string placementStatus = successSteps[3].status;
constexpr const char* restoredText = "installatie mislukt; vorige programmabestanden zijn teruggezet: ";

// What the checker needs of a run of `installer` with `release` over what the
// profile holds now.
PlacementRun placementRun(const Profile& profile, const std::string& installer, const std::string& release) {
    PlacementRun run;
    run.install = profile.install;
    run.before = programFilesIn(profile.install);
    for (auto& [rel, content] : releaseFiles(release)) run.release[rel] = content;
    run.release["KorvaLendo.Uninstall.exe"] = readText(installer);
    for (const auto& name : backupDirectories(profile)) run.earlierBackups.insert(name);
    return run;
}

void expectPromisesKept(const PlacementRun& run, RunEnd end, const std::string& message = {}) {
    std::string broken;
    for (const auto& line : placementViolations(run, end, message)) broken += "\n  " + line;
    EXPECT_TRUE(broken.empty()) << broken;
}

// How long the window showed the status, in all.
uint64_t shown(const Outcome& outcome, const std::string& status) {
    uint64_t ms = 0;
    for (const auto& [text, duration] : outcome.durations) {
        if (text == status) ms += duration;
    }
    return ms;
}

// What a move over the held file answers at once: the text the update's
// failure ends with.
std::string refusedMove(const std::string& held) {
    TempDir dir;
    writeText(dir / "probe", "probe");
    if (MoveFileExW(toWide(dir / "probe").c_str(), toWide(held).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ADD_FAILURE() << "the hold on " << held << " refuses no move";
        return {};
    }
    return systemText(GetLastError());
}

// ---- Files held by another program --------------------------------------------------

// A file of the earlier install held for reading, without delete sharing, as
// a virus scanner holds one, until 0.8 s after the placement has begun: the
// update waits for it and succeeds.
TEST_F(EndToEnd, FileHeldForAMomentDuringTheUpdate) {
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    FileHold hold(profile.install + "\\KorvaLendo.Energy.dll");
    Outcome outcome = run(realInstaller(), profile, {}, {}, [&](WindowProbe& window) {
        window.onState(successSteps[3], [&](HWND) { hold.releaseAfter(800ms); });
    });
    ASSERT_TRUE(hold.releasedAt()) << "the placement never began";
    expectInstalled(outcome, profile, realInstaller(), sampleRelease());
    uint64_t placing = shown(outcome, placementStatus);
    std::printf("[ info ] held 0.8 s into the placement: placed in %llu ms\n",
                static_cast<unsigned long long>(placing));
    EXPECT_GE(placing, 700u) << "the placement did not wait for the file";
}

// The same file held for the whole run, so that a move over it is refused:
// after the retries the update fails with the usual box, which names the
// file, before anything is written; every file is as before, and there is no
// backup folder.
TEST_F(EndToEnd, FileHeldThroughoutTheUpdate) {
    Profile profile("Jan de Vries");
    seedEarlierInstall(profile);
    const std::string held = profile.install + "\\KorvaLendo.Energy.dll";
    FileHold hold(held);
    ASSERT_FALSE(refusedMove(held).empty());
    PlacementRun placement = placementRun(profile, realInstaller(), sampleRelease());
    Tree before = snapshot(profile.install);

    Outcome outcome = run(realInstaller(), profile);
    hold.release();

    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(32)) << "a file in use";
    EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(failedSteps(4))));
    ASSERT_EQ(outcome.boxes.size(), 1u) << describe(outcome.boxes);
    EXPECT_EQ(outcome.boxes[0].text,
              failureIntro + std::string("KorvaLendo.Energy.dll is in gebruik door een ander programma. Sluit "
                                         "KorvaLendo en de bijbehorende programma's af en probeer het opnieuw."));
    EXPECT_EQ(snapshot(profile.install), before);
    EXPECT_TRUE(backupDirectories(profile).empty());
    expectPromisesKept(placement, RunEnd::failed, outcome.boxes[0].text);
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), ::testing::IsEmpty());
    uint64_t placing = shown(outcome, placementStatus);
    std::printf("[ info ] held throughout: failed after %llu ms of placement\n",
                static_cast<unsigned long long>(placing));
    EXPECT_GE(placing, 1990u) << "gave up before the retry budget";
    EXPECT_LT(placing, 15000u) << "far beyond the retry budget";
}

// A program file held for a moment while the uninstall mode removes it: it is
// removed all the same.
TEST_F(EndToEnd, FileHeldForAMomentDuringTheUninstall) {
    Profile profile("Jan de Vries");
    Outcome installed = run(realInstaller(), profile);
    ASSERT_EQ(installed.exitCode, std::optional<DWORD>(0)) << describe(installed.boxes);
    const std::string held = profile.install + "\\KorvaLendo.Core.dll";
    FileHold hold(held);
    // The mode removes KorvaLendo.exe just before KorvaLendo.Core.dll: from
    // then on it meets the hold, for 0.8 s.
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop && exists(profile.install + "\\KorvaLendo.exe")) std::this_thread::sleep_for(2ms);
        hold.releaseAfter(800ms);
    });
    Outcome removed = run(profile.install + "\\KorvaLendo.Uninstall.exe", profile, {"/uninstall"});
    stop = true;
    watcher.join();
    ASSERT_EQ(removed.boxes.size(), 1u) << describe(removed.boxes);
    EXPECT_EQ(removed.boxes[0].title, "KorvaLendo verwijderd");
    EXPECT_FALSE(exists(held)) << "the held file stayed";
    EXPECT_FALSE(exists(profile.install + "\\KorvaLendo.exe"));
}

// ---- A full disk ----------------------------------------------------------------

// The allocation unit of the volume of `folder`.
uint64_t clusterOf(const std::string& folder) {
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(toWide(folder).c_str(), root, MAX_PATH + 1)) return 4096;
    DWORD sectors = 0, bytes = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceW(root, &sectors, &bytes, &freeClusters, &clusters)) return 4096;
    return uint64_t{sectors} * bytes;
}

// The volume's name as the installer shows it.
std::string volumeName(const std::string& folder) {
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(toWide(folder).c_str(), root, MAX_PATH + 1)) return {};
    std::string name = toUtf8(root);
    if (name.size() > 3 && name.back() == '\\') name.pop_back();
    return name;
}

// What an update of `release` by `installer` needs where staging and install
// directory share one volume: the release and the uninstaller staged, their
// incoming copies, and a backup of each file already there.
uint64_t neededOnOneVolume(const Profile& profile, const std::string& installer, const std::string& release) {
    const uint64_t cluster = clusterOf(profile.local);
    auto allocated = [cluster](uint64_t size) { return (size + cluster - 1) / cluster * cluster; };
    uint64_t needed = 0;
    auto files = releaseFiles(release);
    files["KorvaLendo.Uninstall.exe"] = readText(installer);
    for (const auto& [rel, content] : files) {
        needed += 2 * allocated(content.size());
        if (exists(profile.install + "\\" + rel)) needed += allocated(readText(profile.install + "\\" + rel).size());
    }
    return needed;
}

constexpr uint64_t MiB = 1024 * 1024;

// A volume too small for the update: the run says so before it writes a file,
// with what it needs and what is free, and changes nothing.
TEST_F(EndToEnd, TooLittleSpaceIsToldBeforeAnythingIsWritten) {
    SmallProfile small(24 * MiB);
    if (!small.volume->mounted()) GTEST_SKIP() << small.volume->reason();
    const Profile& profile = small.profile;
    const uint64_t needed = neededOnOneVolume(profile, realInstaller(), sampleRelease());
    const uint64_t available = freeBytes(profile.local);
    ASSERT_GT(needed, available) << "the sample release fits after all";
    Tree before = snapshot(profile.local);

    Outcome outcome = run(realInstaller(), profile);

    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(112)) << "not enough space";
    EXPECT_THAT(outcome.states, ElementsAreArray(statesThrough(failedSteps(3))));
    ASSERT_EQ(outcome.boxes.size(), 1u) << describe(outcome.boxes);
    // What is needed rounded up to whole MB, what is free rounded down.
    const std::string text = "onvoldoende schijfruimte op " + volumeName(profile.local) + ": " +
                             std::to_string((needed + MiB - 1) / MiB) + " MB nodig, " +
                             std::to_string(available / MiB) + " MB vrij";
    EXPECT_EQ(outcome.boxes[0].text, failureIntro + text);
    // Not a file written: the staging directory is gone again, the earlier
    // install untouched.
    EXPECT_EQ(snapshot(profile.local), before);
    std::printf("[ info ] %s\n", text.c_str());
}

// Another program fills the disk while the update places its files: the
// update fails with the disk's error, and the rollback, without room for a
// single copy, still brings every earlier file back whole.
TEST_F(EndToEnd, DiskFilledByAnotherProgramDuringTheUpdate) {
    // Room for the whole update and a little more. The probe learns what the
    // update needs on an earlier install.
    uint64_t needed = 0;
    uint64_t seeded = 0;
    {
        Profile probe("Jan de Vries");
        seedEarlierInstall(probe);
        needed = neededOnOneVolume(probe, realInstaller(), sampleRelease());
        for (const auto& [rel, content] : programFilesIn(probe.install)) seeded += content.size() + 4096;
    }
    SmallProfile small(seeded + needed + 4 * MiB);
    if (!small.volume->mounted()) GTEST_SKIP() << small.volume->reason();
    const Profile& profile = small.profile;
    PlacementRun placement = placementRun(profile, realInstaller(), sampleRelease());
    Tree before = programFiles(profile.install);

    // A program file is held for a moment so that the disk fills while the
    // placement is half way (HalfWay). The hold refuses readers only: the
    // probe before the first write (write and delete access) passes it, and
    // the backup copy's read of that file waits for it, with nine files
    // placed.
    FileHold hold(profile.install + "\\" + HalfWay::held, FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    std::atomic<uint64_t> filled{0};
    std::atomic<bool> halfWay{false};
    Outcome outcome = run(realInstaller(), profile, {}, {}, [&](WindowProbe& window) {
        window.onState(successSteps[3], [&](HWND) {
            halfWay = waitUntilPlaced(profile, HalfWay::lastPlaced, 10s);
            filled = fillVolume(profile.local);
            hold.release();
        });
    });

    ASSERT_TRUE(halfWay.load()) << "the placement never reached the held file: " << describe(outcome.boxes);
    ASSERT_GT(filled.load(), 0u) << "the disk was never filled: " << describe(outcome.boxes);
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(112)) << "the disk filled during the run";
    ASSERT_EQ(outcome.boxes.size(), 1u) << describe(outcome.boxes);
    const std::string& text = outcome.boxes[0].text;
    std::printf("[ info ] filled %llu bytes during the placement: %s\n",
                static_cast<unsigned long long>(filled.load()), text.substr(std::string(failureIntro).size()).c_str());
    EXPECT_TRUE(text.starts_with(failureIntro + std::string(restoredText))) << text;
    EXPECT_NE(text.find(systemText(ERROR_DISK_FULL)), std::string::npos) << text;
    EXPECT_EQ(programFiles(profile.install), before);
    expectPromisesKept(placement, RunEnd::failed, text);
    EXPECT_THAT(stagingDirectoriesIn(profile.temp), ::testing::IsEmpty());
}

// ---- Killed in the middle -------------------------------------------------------

// A large update killed at points spread over its placement: every program
// file is the old one or the new one, whole, and the next run finishes.
TEST_F(EndToEnd, UpdateKilledDuringItsPlacement) {
    const std::string installer = variantInstaller("large");
    const std::string release = variantRelease("large");

    // How long the placement lasts on this machine, now.
    uint64_t placing = 0;
    {
        Profile profile("Jan de Vries");
        seedEarlierInstall(profile);
        Outcome outcome = run(installer, profile);
        ASSERT_EQ(outcome.exitCode, std::optional<DWORD>(0)) << describe(outcome.boxes);
        placing = shown(outcome, placementStatus);
        std::printf("[ info ] the large update placed its files in %llu ms\n",
                    static_cast<unsigned long long>(placing));
    }
    ASSERT_GT(placing, 200u) << "too short a placement to kill in the middle";

    // A kill that lands after the placement shows that it lasted less than
    // that: the estimate shrinks, and the point is tried again, up to three
    // times.
    unsigned inPlacement = 0;
    for (double at : {0.1, 0.35, 0.6, 0.85}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Profile profile("Jan de Vries");
            seedEarlierInstall(profile);
            PlacementRun placement = placementRun(profile, installer, release);
            const auto delay = std::chrono::milliseconds(static_cast<int64_t>(at * static_cast<double>(placing)));
            Outcome killed = run(installer, profile, {}, {}, [delay](WindowProbe& window) {
                window.onState(successSteps[3], [delay](HWND w) {
                    std::this_thread::sleep_for(delay);
                    DWORD id = 0;
                    GetWindowThreadProcessId(w, &id);
                    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
                    if (process) TerminateProcess(process.get(), 9);
                });
            });
            ASSERT_EQ(killed.exitCode, std::optional<DWORD>(9)) << "not killed at " << at;
            const bool duringPlacement = !killed.states.empty() && killed.states.back().status == placementStatus;
            inPlacement += duringPlacement ? 1 : 0;
            FileContents after = programFilesIn(profile.install);
            unsigned newer = 0;
            for (const auto& [rel, content] : placement.release) {
                if (after.count(rel) && after[rel] == content) ++newer;
            }
            std::printf("[ info ] killed %lld ms into the placement%s: %u of %zu files new\n",
                        static_cast<long long>(delay.count()), duringPlacement ? "" : " (after it)", newer,
                        placement.release.size());
            expectPromisesKept(placement, RunEnd::killed);

            // The next run finishes: every file new, no leftover of the killed
            // run beside them.
            PlacementRun next = placementRun(profile, installer, release);
            std::erase_if(next.before, [](const auto& item) {
                return item.first.ends_with(".install-new") || item.first.ends_with(".rollback");
            });
            Outcome finished = run(installer, profile);
            EXPECT_EQ(finished.exitCode, std::optional<DWORD>(0)) << describe(finished.boxes);
            expectPromisesKept(next, RunEnd::succeeded);
            EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(release), installer));

            if (duringPlacement) break;
            placing = std::min<uint64_t>(placing, static_cast<uint64_t>(delay.count()));
        }
    }
    EXPECT_GE(inPlacement, 3u) << "too few kills landed in the placement";
}

// ---- Staging directories left behind ---------------------------------------------

void killProcessOf(HWND window) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
    if (process) TerminateProcess(process.get(), 9);
}

// A run killed while it unpacks leaves its staging directory; the next full
// run removes it with its own, and TEMP holds nothing of either.
TEST_F(EndToEnd, StagingOfARunKilledWhileUnpackingGoesAtTheNextRun) {
    const std::string installer = variantInstaller("large");
    Profile profile("Jan de Vries");
    Outcome killed = run(installer, profile, {}, {}, [&profile](WindowProbe& window) {
        window.onState(successSteps[2], [&profile](HWND w) {
            // Killed once the unpacking has begun its first file; found by
            // name alone, without opening what is being written.
            waitUntil(
                [&] {
                    WIN32_FIND_DATAW found;
                    UniqueFind search(FindFirstFileW(toWide(profile.temp + "\\KorvaLendoRelease-*").c_str(), &found));
                    if (!search) return false;
                    return exists(profile.temp + "\\" + toUtf8(found.cFileName) + "\\KorvaLendo.exe");
                },
                60s);
            killProcessOf(w);
        });
    });
    ASSERT_EQ(killed.exitCode, std::optional<DWORD>(9));
    ASSERT_EQ(killed.states.back().status, successSteps[2].status) << "not killed while unpacking";
    ASSERT_EQ(stagingDirectoriesIn(profile.temp).size(), 1u) << "the killed run left no staging directory";
    std::printf("[ info ] the killed run left %zu files and folders in TEMP\n", snapshot(profile.temp).size());

    Outcome finished = run(installer, profile);
    EXPECT_EQ(finished.exitCode, std::optional<DWORD>(0)) << describe(finished.boxes);
    EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(variantRelease("large")), installer));
    EXPECT_THAT(namesIn(profile.temp), ::testing::IsEmpty());
}

// A link in TEMP named as a staging folder, and a link inside a real leftover
// staging folder, each pointing at a folder of the user's: the next install's
// tidying removes no file of the user's. (Wine shows a Linux link to a folder
// as a folder link.)
TEST_F(EndToEnd, LinksInTempAreNeverFollowed) {
    Profile profile("Jan de Vries");
    const std::string documents = profile.home + "\\Documenten";
    const std::string pictures = profile.home + "\\Afbeeldingen";
    for (const std::string& folder : {documents, pictures}) {
        ASSERT_FALSE(mkdirAll(folder));
        writeText(folder + "\\belangrijk.txt", "van de gebruiker");
    }
    std::string reason = makeLink(LinkKind::directorySymlink, profile.temp + "\\KorvaLendoRelease-7", documents);
    const std::string leftover = profile.temp + "\\KorvaLendoRelease-8";
    ASSERT_FALSE(mkdirAll(leftover + "\\Resources"));
    writeText(leftover + "\\VERSION.txt", "0.19.1\n");
    if (reason.empty()) reason = makeLink(LinkKind::directorySymlink, leftover + "\\Resources\\Help", pictures);
    if (!reason.empty()) GTEST_SKIP() << reason;

    Outcome outcome = run(realInstaller(), profile);
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0)) << describe(outcome.boxes);
    EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
    expectShortcuts(profile);
    // Where the system can remove a link as a link it goes; Wine follows
    // every link it opens, and there both stay, passed over.
    for (const std::string& name : stagingDirectoriesIn(profile.temp)) {
        EXPECT_TRUE(name == "KorvaLendoRelease-7" || name == "KorvaLendoRelease-8") << name;
    }
    for (const std::string& folder : {documents, pictures}) {
        EXPECT_EQ(readText(folder + "\\belangrijk.txt"), "van de gebruiker") << folder;
    }
    EXPECT_FALSE(exists(leftover + "\\VERSION.txt")) << "the leftover's own file stayed";
}

// A TEMP whose own name ends in a blank (set as "...\Temp \", the form that
// keeps the blank), holding a leftover staging folder with names that the
// plain path form changes (a trailing dot or blank dropped, so that "file."
// and "file " would both name "file"): the run installs, sweeps the leftover
// whole and removes its own staging folder, so that that TEMP holds nothing,
// and nothing lands in the folder its name without the blank would name.
TEST_F(EndToEnd, ATempEndingInABlankIsUsedAsItIsAndLeftEmpty) {
    Profile profile("Jan de Vries");
    const std::string temp = profile.temp + " ";
    auto literal = [](const std::string& path) { return L"\\\\?\\" + toWide(path); };
    ASSERT_TRUE(CreateDirectoryW(literal(temp).c_str(), nullptr)) << temp;
    const std::string leftover = temp + "\\KorvaLendoRelease-9";
    ASSERT_TRUE(CreateDirectoryW(literal(leftover).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(literal(leftover + "\\map.").c_str(), nullptr));
    for (const std::string& folder : {leftover, leftover + "\\map."}) {
        for (const char* name : {"dot.", "blank ", "file.", "file "}) {
            UniqueHandle file(CreateFileW(literal(folder + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(file) << folder << "\\" << name;
        }
    }
    ASSERT_EQ(namesIn(leftover).size(), 5u);

    Outcome outcome = run(realInstaller(), profile, {}, {{"TEMP", temp + "\\"}, {"TMP", temp + "\\"}});
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0)) << describe(outcome.boxes);
    EXPECT_EQ(programFiles(profile.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
    EXPECT_THAT(namesIn(temp), ::testing::IsEmpty()) << "left in " << temp;
    EXPECT_THAT(namesIn(profile.temp), ::testing::IsEmpty()) << "left in " << profile.temp;
}

// A run for another install folder starts, with the same TEMP, while this one
// is under way: its start removes what is left over, never this run's staging
// directory, and both runs install. The first run's shell step lasts until the
// second run has gone through to its end, so that the first run and its
// staging stay live meanwhile, however long either run takes.
TEST_F(EndToEnd, ALiveRunsStagingSurvivesAnotherRunsStart) {
    const std::string installer = variantInstaller("large");
    Profile first("Jan de Vries");
    Profile second("Sanne Jansen");
    struct Seen {
        std::vector<std::string> stagingAtStart;  // the first run's, as the second starts
        std::vector<std::string> stagingOnceStarted;  // once the second has tidied
        std::string firstStatus;  // the first run's status then
        Outcome second;
        bool ran = false;
    };
    auto seen = std::make_shared<Seen>();
    const EnvironmentChanges sharedTemp = {{"TEMP", first.temp}, {"TMP", first.temp}};
    TempDir holdDir;
    const std::string letFirstGo = holdDir / "let go";
    const EnvironmentChanges heldShellStep = {{"KORVA_POWERSHELL_HOLD", letFirstGo}};
    Outcome outcome = run(installer, first, {}, heldShellStep, [&, seen](WindowProbe& window) {
        window.onState(successSteps[2], [&, seen](HWND firstWindow) {
            // The uninstaller is staged after the last release file, just
            // before the placement begins.
            ASSERT_TRUE(waitUntil(
                [&] {
                    std::vector<std::string> found = stagingDirectoriesIn(first.temp);
                    return found.size() == 1 && exists(first.temp + "\\" + found.front() + "\\KorvaLendo.Uninstall.exe");
                },
                30s));
            seen->stagingAtStart = stagingDirectoriesIn(first.temp);
            auto watchSecond = [&, seen, firstWindow](WindowProbe& other) {
                // The second run's statuses show once its tidying is done. The
                // first ones can pass between two readings of the window: the
                // first of them read counts.
                auto once = std::make_shared<std::atomic<bool>>(false);
                for (size_t step = 0; step < 3; ++step) {
                    other.onState(successSteps[step], [&, seen, firstWindow, once](HWND) {
                        if (once->exchange(true)) return;
                        seen->stagingOnceStarted = stagingDirectoriesIn(first.temp);
                        seen->firstStatus = windowText(findStatusLine(firstWindow));
                    });
                }
            };
            seen->second = run(realInstaller(), second, {}, sharedTemp, watchSecond);
            writeText(letFirstGo, "");
            seen->ran = true;
        });
    });
    writeText(letFirstGo, "");  // also when the first run never came that far

    ASSERT_TRUE(seen->ran) << "the first run never showed its extraction";
    std::printf("[ info ] the second run had tidied while the first showed \"%s\"\n", seen->firstStatus.c_str());
    ASSERT_EQ(seen->stagingAtStart.size(), 1u);
    // The second run's own staging directory may be there already.
    EXPECT_THAT(seen->stagingOnceStarted, ::testing::Contains(seen->stagingAtStart.front()));
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(0)) << describe(outcome.boxes);
    EXPECT_EQ(programFiles(first.install), expectedProgramFiles(releaseFiles(variantRelease("large")), installer));
    EXPECT_EQ(seen->second.exitCode, std::optional<DWORD>(0)) << describe(seen->second.boxes);
    EXPECT_EQ(programFiles(second.install), expectedProgramFiles(releaseFiles(sampleRelease()), realInstaller()));
    EXPECT_THAT(stagingDirectoriesIn(first.temp), ::testing::IsEmpty());
}

}  // namespace
}  // namespace korva::testing
