// The install transaction and its rollback on real folders: a staging folder
// and an install folder per test, the check after placement replaced where a
// test needs it to fail.
#include "placement/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/handle.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "placement/fileops.h"
#include "tests/support/file_hold.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::forEachEntry;
using testing::readText;
using testing::systemText;
using testing::TempDir;
using testing::writeText;

// Relative path to content, files only.
using Tree = std::map<std::string, std::string>;

void plant(const std::string& root, const Tree& files) {
    for (const auto& [rel, content] : files) writeText(root + "\\" + rel, content);
}

Tree snapshot(const std::string& root) {
    Tree out;
    forEachEntry(root, [&](const std::string& rel, bool isDirectory) {
        if (!isDirectory) out[rel] = readText(root + "\\" + rel);
    });
    return out;
}

// Holds a file open with the given sharing, as another program would.
UniqueHandle holdOpen(const std::string& path, DWORD share) {
    UniqueHandle h(CreateFileW(winPath(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(h) << path;
    return h;
}

std::string localStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return text;
}

std::string failureText(const Expected<installState>& result) {
    return result ? std::string("success") : result.error().message();
}

struct Fixture {
    TempDir dir;
    std::string stage = dir / "stage";
    std::string install = dir / "install";
    Fixture() {
        EXPECT_FALSE(mkdirAll(stage));
        EXPECT_FALSE(mkdirAll(install));
    }
};

const std::string kRestored = "installatie mislukt; vorige programmabestanden zijn teruggezet: ";

TEST(InstallTransaction, FirstInstallPlacesEverythingAndRollbackRemovesIt) {
    Fixture f;
    const Tree release = {{"KorvaLendo.exe", "app"}, {"Resources\\nl\\text.txt", "tekst"}, {"core.dll", ""}};
    plant(f.stage, release);
    const std::vector<std::string> files = {"KorvaLendo.exe", "Resources/nl/text.txt", "core.dll"};

    std::string before = localStamp();
    auto state = installFilesTransaction(f.stage, f.install, files);
    std::string after = localStamp();
    ASSERT_TRUE(state) << state.error().message();

    EXPECT_EQ(snapshot(f.install), release);
    EXPECT_EQ(snapshot(f.stage), release);
    EXPECT_EQ(state->install, f.install);
    const std::string prefix = f.install + "\\Update\\InstallerRollback\\";
    ASSERT_EQ(state->backup.substr(0, prefix.size()), prefix);
    std::string stamp = state->backup.substr(prefix.size());
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_TRUE(before <= stamp && stamp <= after) << stamp;
    EXPECT_FALSE(isDirectory(f.install + "\\Update"));
    ASSERT_EQ(state->placed.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(state->placed[i].rel, files[i]);  // as it stood in the list
        EXPECT_FALSE(state->placed[i].existed);
    }
    EXPECT_EQ(state->placedBytes(), 8u);

    EXPECT_FALSE(state->rollback());
    EXPECT_EQ(snapshot(f.install), Tree{});
    EXPECT_EQ(state->placedBytes(), 0u);
    EXPECT_TRUE(isDirectory(f.install + "\\Resources\\nl"));  // directories stay
}

TEST(InstallTransaction, UpgradeKeepsBackupsOfReplacedFiles) {
    Fixture f;
    plant(f.stage, {{"KorvaLendo.exe", "app 2"}, {"Resources\\new.txt", "new"}, {"core.dll", "core 2"}});
    const Tree previous = {{"KorvaLendo.exe", "app 1, longer than app 2"}, {"core.dll", "core 1"},
                           {"user.txt", "not ours"}};
    plant(f.install, previous);

    auto state = installFilesTransaction(f.stage, f.install, {"KorvaLendo.exe", "Resources\\new.txt", "core.dll"});
    ASSERT_TRUE(state) << state.error().message();

    const std::string stamp = state->backup.substr(state->backup.size() - 15);
    const std::string backupRel = "Update\\InstallerRollback\\" + stamp + "\\";
    EXPECT_EQ(snapshot(f.install), (Tree{{"KorvaLendo.exe", "app 2"},
                                         {"Resources\\new.txt", "new"},
                                         {"core.dll", "core 2"},
                                         {"user.txt", "not ours"},
                                         {backupRel + "KorvaLendo.exe", "app 1, longer than app 2"},
                                         {backupRel + "core.dll", "core 1"}}));
    ASSERT_EQ(state->placed.size(), 3u);
    EXPECT_TRUE(state->placed[0].existed);
    EXPECT_FALSE(state->placed[1].existed);
    EXPECT_TRUE(state->placed[2].existed);

    // Undone later (as the driver does when the shell integration fails):
    // previous files back, backups stay.
    EXPECT_FALSE(state->rollback());
    Tree expected = previous;
    expected[backupRel + "KorvaLendo.exe"] = "app 1, longer than app 2";
    expected[backupRel + "core.dll"] = "core 1";
    EXPECT_EQ(snapshot(f.install), expected);
}

TEST(InstallTransaction, EmptyListCreatesNothing) {
    Fixture f;
    auto state = installFilesTransaction(f.stage, f.install, {});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->placed.empty());
    EXPECT_FALSE(isDirectory(f.install + "\\Update"));
}

TEST(InstallTransaction, FailureBeforeTheFirstPlacementIsThePlatformErrorAlone) {
    // The first file's backup copy, its directories, its copy to the incoming file.
    enum Cause { kBackupCopy, kDirectories, kIncomingCopy };
    for (Cause cause : {kBackupCopy, kDirectories, kIncomingCopy}) {
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"sub\\b.txt", "new b"}});
        Tree previous = {{"a.txt", "old a"}};
        std::string first = "a.txt";
        std::string want;
        switch (cause) {
            case kBackupCopy:
                // A file where the backup folder belongs.
                previous["Update"] = "a file";
                want = "mkdir " + f.install + "\\Update: " + systemText(ERROR_ALREADY_EXISTS);
                break;
            case kDirectories:
                previous["blocker"] = "a file";
                first = "blocker\\a.txt";
                plant(f.stage, {{first, "new"}});
                want = "mkdir " + f.install + "\\blocker: " + systemText(ERROR_ALREADY_EXISTS);
                break;
            case kIncomingCopy:
                first = "missing.txt";
                want = "open " + f.stage + "\\missing.txt: " + systemText(ERROR_FILE_NOT_FOUND);
                break;
        }
        plant(f.install, previous);

        auto result = installFilesTransaction(f.stage, f.install, {first, "sub\\b.txt"});
        EXPECT_EQ(failureText(result), want) << cause;
        Tree after = snapshot(f.install);
        EXPECT_EQ(after.count("a.txt") ? after["a.txt"] : "", "old a") << cause;
        EXPECT_FALSE(after.count("sub\\b.txt")) << cause;
        EXPECT_FALSE(after.count(first + ".install-new")) << cause;
    }
}

TEST(InstallTransaction, FailedMoveOfTheKthFileUndoesOneToK) {
    Fixture f;
    plant(f.stage, {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}, {"d.txt", "new d"}});
    plant(f.install, {{"a.txt", "old a"}, {"d.txt", "old d"}});
    // An empty directory stands where c.txt goes: no backup, and the move fails.
    ASSERT_FALSE(mkdirAll(f.install + "\\c.txt"));

    auto result = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt", "c.txt", "d.txt"});
    ASSERT_FALSE(result);
    const std::string move = "rename " + f.install + "\\c.txt.install-new " + f.install +
                             "\\c.txt: " + systemText(ERROR_ACCESS_DENIED);
    EXPECT_EQ(result.error().message(), kRestored + move);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), move);

    Tree after = snapshot(f.install);
    EXPECT_EQ(after["a.txt"], "old a");
    EXPECT_FALSE(after.count("b.txt"));
    EXPECT_TRUE(isDirectory(f.install + "\\c.txt"));  // not the transaction's to remove
    EXPECT_FALSE(after.count("c.txt.install-new"));   // the failed move's incoming file is removed
    EXPECT_EQ(after["d.txt"], "old d");               // after the failure: untouched
    EXPECT_FALSE(after.count("d.txt.install-new"));
}

// The text of a target that stays in use, named before anything is written.
std::string inUse(const std::string& rel) {
    return rel + " is in gebruik door een ander programma. Sluit KorvaLendo en de bijbehorende programma's af en "
                 "probeer het opnieuw.";
}

TEST(InstallTransaction, TargetHeldOpenWithoutSharingStopsBeforeAnythingIsWritten) {
    Fixture f;
    plant(f.stage, {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
    plant(f.install, {{"b.txt", "old b"}});
    UniqueHandle held = holdOpen(f.install + "\\b.txt", 0);

    auto result = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt", "c.txt"});
    held.reset();
    EXPECT_EQ(failureText(result), inUse("b.txt"));
    // The cause is kept, as the probe met it.
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), "open " + f.install + "\\b.txt: " +
                                                     systemText(ERROR_SHARING_VIOLATION));
    // Not even the first file, nor a backup folder.
    EXPECT_EQ(snapshot(f.install), (Tree{{"b.txt", "old b"}}));
    EXPECT_FALSE(isDirectory(f.install + "\\Update"));
}

// A program of the release left running from the install folder (its image
// refuses writing and deletion) is named before anything is written, under
// the same retries; so is a nested file, by its relative path. A read-only
// target is left to the move, as before.
TEST(InstallTransaction, ARunningProgramImageIsNamedBeforeAnythingIsWritten) {
    for (std::string rel : {"KorvaLendo.UpdateAgent.exe", "Tools\\KorvaLendo.UpdateHost.exe"}) {
        Fixture f;
        plant(f.stage, {{"KorvaLendo.exe", "new app"}, {rel, "new agent"}, {"core.dll", "new core"}});
        plant(f.install, {{"KorvaLendo.exe", "old app"}, {"core.dll", "old core"}});
        const std::string image = f.install + "\\" + rel;
        ASSERT_FALSE(mkdirAll(parentPath(image)));
        ASSERT_TRUE(CopyFileW(toWide(testing::standinPath("bin\\sleeper.exe")).c_str(), toWide(image).c_str(), FALSE));
        Tree before = snapshot(f.install);
        std::wstring line = L"\"" + toWide(image) + L"\" 60000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                   &startup, &info));
        UniqueHandle process(info.hProcess), thread(info.hThread);

        auto start = std::chrono::steady_clock::now();
        auto result = installFilesTransaction(f.stage, f.install, {"KorvaLendo.exe", rel, "core.dll"});
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        TerminateProcess(process.get(), 0);
        WaitForSingleObject(process.get(), 10000);

        EXPECT_EQ(failureText(result), inUse(rel));
        // (Compared whole, not printed: the image is a program.)
        EXPECT_TRUE(snapshot(f.install) == before) << "no backup folder, no incoming copy, nothing placed";
        EXPECT_FALSE(isDirectory(f.install + "\\Update"));
        EXPECT_GE(took.count(), 1990) << "gave up before the retry budget";
    }

    Fixture f;
    plant(f.stage, {{"a.txt", "new a"}});
    plant(f.install, {{"a.txt", "old a"}});
    ASSERT_TRUE(SetFileAttributesW(toWide(f.install + "\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    auto result = installFilesTransaction(f.stage, f.install, {"a.txt"});
    EXPECT_NE(failureText(result), inUse("a.txt"));
}

// A file of the earlier install held for reading by another program, as a
// virus scanner holds one: held for a moment, the update waits it out; held
// throughout, the probe before the first write names it after the retries,
// and nothing is written.
TEST(InstallTransaction, TargetHeldForReadingByAnotherProgram) {
    for (bool brief : {true, false}) {
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
        plant(f.install, {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "old c"}});
        testing::FileHold hold(f.install + "\\b.txt");
        std::string refused;
        {
            // What a move over the held file gives at once.
            plant(f.dir.path(), {{"probe", "x"}});
            if (!MoveFileExW(toWide(f.dir / "probe").c_str(), toWide(f.install + "\\b.txt").c_str(),
                             MOVEFILE_REPLACE_EXISTING)) {
                refused = systemText(GetLastError());
            }
        }
        ASSERT_FALSE(refused.empty()) << "the hold refuses no move";
        if (brief) hold.releaseAfter(std::chrono::milliseconds(500));
        auto start = std::chrono::steady_clock::now();
        auto result = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt", "c.txt"});
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        hold.release();
        std::printf("[ info ] b.txt held %s: %s after %lld ms\n", brief ? "500 ms" : "throughout",
                    failureText(result).c_str(), static_cast<long long>(took.count()));
        Tree after = snapshot(f.install);
        std::erase_if(after, [](const auto& item) { return item.first.starts_with("Update\\"); });
        if (brief) {
            ASSERT_TRUE(result) << failureText(result);
            EXPECT_EQ(after, (Tree{{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}}));
        } else {
            EXPECT_EQ(failureText(result), inUse("b.txt"));
            EXPECT_EQ(after, (Tree{{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "old c"}}));
            EXPECT_FALSE(isDirectory(f.install + "\\Update"));
            EXPECT_GE(took.count(), 1990);
        }
    }
}

TEST(InstallTransaction, FailedCheckOfTheKthFileUndoesOneToK) {
    // The k-th file (c.txt) replaced an existing file or was new.
    for (bool cExisted : {true, false}) {
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}, {"d.txt", "new d"}});
        Tree previous = {{"a.txt", "old a"}};
        if (cExisted) previous["c.txt"] = "old c";
        plant(f.install, previous);
        std::vector<std::pair<std::string, std::string>> calls;
        const TransactionOptions check{[&](const PlacedFile& file) -> Status {
            const std::string &staged = file.staged, &placed = file.placed;
            calls.emplace_back(staged, placed);
            EXPECT_EQ(readText(placed), readText(staged));  // called after the move
            if (placed.ends_with("c.txt")) return Error("kapot");
            return {};
        }};

        auto result = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt", "c.txt", "d.txt"}, check);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), kRestored + "controle na plaatsing faalde voor c.txt: kapot");
        ASSERT_NE(result.error().cause(), nullptr);
        ASSERT_NE(result.error().cause()->cause(), nullptr);
        EXPECT_EQ(result.error().cause()->cause()->message(), "kapot");
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0], std::make_pair(f.stage + "\\a.txt", f.install + "\\a.txt"));

        Tree after = snapshot(f.install);
        for (auto it = after.begin(); it != after.end();) {
            it = it->first.starts_with("Update\\") ? after.erase(it) : std::next(it);
        }
        EXPECT_EQ(after, previous) << cExisted;
    }
}

TEST(InstallTransaction, CheckAndRollbackBothFailing) {
    Fixture f;
    plant(f.stage, {{"a.txt", "new a"}, {"b.txt", "new b"}});
    plant(f.install, {{"a.txt", "old a"}});
    std::string backup;
    const TransactionOptions check{[&](const PlacedFile& file) -> Status {
        const std::string& placed = file.placed;
        if (!placed.ends_with("b.txt")) return {};
        // Someone deletes a's backup copy before the rollback needs it.
        WIN32_FIND_DATAW data;
        UniqueFind find(FindFirstFileW(winPath(f.install + "\\Update\\InstallerRollback\\*").c_str(), &data));
        do {
            if (data.cFileName[0] != L'.') backup = f.install + "\\Update\\InstallerRollback\\" + toUtf8(data.cFileName);
        } while (FindNextFileW(find.get(), &data));
        EXPECT_FALSE(removePath(backup + "\\a.txt"));
        return Error("kapot");
    }};

    auto result = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt"}, check);
    ASSERT_FALSE(result);
    const std::string rollbackText =
        "rollback was niet volledig; herstelkopieën zijn bewaard in " + backup + ": a.txt: herstelkopie ontbreekt";
    EXPECT_EQ(result.error().message(),
              "installatie mislukt: controle na plaatsing faalde voor b.txt: kapot; " + rollbackText);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), rollbackText);
    Tree after = snapshot(f.install);
    EXPECT_EQ(after["a.txt"], "new a");  // nothing to restore it from
    EXPECT_FALSE(after.count("b.txt"));
}

TEST(InstallTransaction, LeftoverIncomingFileIsReplaced) {
    Fixture f;
    plant(f.stage, {{"a.txt", "new"}});
    plant(f.install, {{"b.txt.install-new", "a partial copy from an earlier run, longer than new"}});
    // A leftover that is a second name of another file: it must go before the
    // copy, or the copy would write through it.
    writeText(f.dir / "other.txt", "someone else's content");
    ASSERT_TRUE(CreateHardLinkW(winPath(f.install + "\\a.txt.install-new").c_str(),
                                winPath(f.dir / "other.txt").c_str(), nullptr));
    plant(f.stage, {{"b.txt", "new b"}});
    // One left read-only, and a folder left at an incoming name, go too.
    plant(f.install, {{"sub\\c.txt.install-new", "read-only leftover"}});
    ASSERT_TRUE(SetFileAttributesW(winPath(f.install + "\\sub\\c.txt.install-new").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW(winPath(f.install + "\\sub\\d.txt.install-new").c_str(), nullptr));
    plant(f.stage, {{"sub\\c.txt", "new c"}, {"sub\\d.txt", "new d"}});
    auto state = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt", "sub\\c.txt", "sub\\d.txt"});
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(snapshot(f.install),
              (Tree{{"a.txt", "new"}, {"b.txt", "new b"}, {"sub\\c.txt", "new c"}, {"sub\\d.txt", "new d"}}));
    EXPECT_FALSE(isDirectory(f.install + "\\sub\\d.txt.install-new"));
    EXPECT_EQ(readText(f.dir / "other.txt"), "someone else's content");
}

// A rollback broken off by a crash leaves the file it was restoring from: a
// copy of a backup copy (torn, when the crash lost its unflushed data), or a
// second name of one. The next run clears both, and the backup copies stay.
TEST(InstallTransaction, LeftoverRestoreFileGoes) {
    Fixture f;
    plant(f.stage, {{"a.txt", "new a"}, {"sub\\b.txt", "new b"}});
    const std::string backup = f.install + "\\Update\\InstallerRollback\\20240101-120000";
    plant(f.install, {{"a.txt", "old a"}, {"a.txt.rollback", "old"}, {"sub\\b.txt", "old b"}});
    plant(backup, {{"a.txt", "old a"}, {"sub\\b.txt", "old b"}});
    ASSERT_TRUE(CreateHardLinkW(winPath(f.install + "\\sub\\b.txt.rollback").c_str(),
                                winPath(backup + "\\sub\\b.txt").c_str(), nullptr));
    auto state = installFilesTransaction(f.stage, f.install, {"a.txt", "sub\\b.txt"});
    ASSERT_TRUE(state) << state.error().message();
    Tree after = snapshot(f.install);
    std::erase_if(after, [](const auto& item) { return item.first.starts_with("Update\\"); });
    EXPECT_EQ(after, (Tree{{"a.txt", "new a"}, {"sub\\b.txt", "new b"}}));
    EXPECT_EQ(snapshot(backup), (Tree{{"a.txt", "old a"}, {"sub\\b.txt", "old b"}}));
}

// A list naming the same file twice must not lose the previous version: the
// second placement would otherwise back up the first placement's new file.
TEST(InstallTransaction, RepeatedPathIsBackedUpOnce) {
    const std::vector<std::string> files = {"a.txt", "n.txt", "b.txt", "A.TXT", "n.txt", "c.txt"};
    {
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"n.txt", "new n"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
        plant(f.install, {{"a.txt", "original a"}, {"z.txt", "not placed by this transaction"}});
        auto state = installFilesTransaction(f.stage, f.install, files);
        ASSERT_TRUE(state) << state.error().message();
        // Four files of five bytes: a file named twice counts once, a file
        // the transaction did not place not at all.
        EXPECT_EQ(state->placedBytes(), 20u);
        std::vector<bool> existed;
        for (const auto& p : state->placed) existed.push_back(p.existed);
        EXPECT_EQ(existed, (std::vector<bool>{true, false, false, true, false, false}));
        EXPECT_EQ(readText(state->backup + "\\a.txt"), "original a");
        EXPECT_FALSE(fileExists(state->backup + "\\n.txt"));
        EXPECT_FALSE(state->rollback());
        Tree after = snapshot(f.install);
        EXPECT_EQ(after["a.txt"], "original a");
        EXPECT_FALSE(after.count("n.txt"));
    }
    {
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"n.txt", "new n"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
        plant(f.install, {{"a.txt", "original a"}});
        const TransactionOptions check{[](const PlacedFile& file) -> Status {
            const std::string& placed = file.placed;
            return placed.ends_with("c.txt") ? Status(Error("kapot")) : Status();
        }};
        auto result = installFilesTransaction(f.stage, f.install, files, check);
        EXPECT_EQ(failureText(result), kRestored + "controle na plaatsing faalde voor c.txt: kapot");
        Tree after = snapshot(f.install);
        EXPECT_EQ(after["a.txt"], "original a");
        EXPECT_FALSE(after.count("n.txt"));
        EXPECT_FALSE(after.count("b.txt"));
    }
}

// Two texts in one list, and whether the file system takes them for one file:
// trailing dots and spaces are dropped by Win32, letters compared by the
// system's upper-casing, one UTF-16 unit at a time.
struct TwoNames {
    std::string first, second;
    bool oneFile;
};

void PrintTo(const TwoNames& c, std::ostream* os) { *os << c.first << " / " << c.second; }

class NamesOfOneFile : public ::testing::TestWithParam<TwoNames> {};

// The files a test placed or restored, without the backup folder.
Tree programFiles(const std::string& install) {
    Tree files = snapshot(install);
    std::erase_if(files, [](const auto& file) { return file.first.starts_with("Update\\"); });
    return files;
}

// A file named twice is backed up once, under the first name, and comes back
// whole from a rollback, whether the transaction fails later in the list or
// the driver undoes it afterwards; two files are backed up each.
TEST_P(NamesOfOneFile, AreBackedUpOnceAndRestored) {
    const TwoNames& c = GetParam();
    const std::vector<std::string> files = {c.first, "b.txt", c.second, "c.txt"};
    for (bool failLater : {false, true}) {
        Fixture f;
        plant(f.stage, {{c.first, "new 1"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
        plant(f.install, {{c.first, "original 1"}});
        if (!c.oneFile) {
            plant(f.stage, {{c.second, "new 2"}});
            plant(f.install, {{c.second, "original 2"}});
        }
        const TransactionOptions check{[&](const PlacedFile& file) -> Status {
            const std::string& placed = file.placed;
            return failLater && placed.ends_with("c.txt") ? Status(Error("kapot")) : Status();
        }};
        auto result = installFilesTransaction(f.stage, f.install, files, check);
        if (failLater) {
            EXPECT_EQ(failureText(result), kRestored + "controle na plaatsing faalde voor c.txt: kapot");
        } else {
            ASSERT_TRUE(result) << result.error().message();
            std::vector<bool> existed;
            for (const auto& p : result->placed) existed.push_back(p.existed);
            EXPECT_EQ(existed, (std::vector<bool>{true, false, true, false}));
            EXPECT_EQ(readText(result->backup + "\\" + c.first), "original 1");
            if (!c.oneFile) {
                EXPECT_EQ(readText(result->backup + "\\" + c.second), "original 2");
            }
            EXPECT_FALSE(result->rollback());
        }
        EXPECT_EQ(readText(f.install + "\\" + c.first), "original 1") << c.first << " " << failLater;
        EXPECT_EQ(readText(f.install + "\\" + c.second), c.oneFile ? "original 1" : "original 2");
        EXPECT_EQ(programFiles(f.install).size(), c.oneFile ? 1u : 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystemNames, NamesOfOneFile,
    ::testing::Values(TwoNames{"KorvaLendo.exe.", "KorvaLendo.exe", true},
                      TwoNames{"KorvaLendo.exe", "KorvaLendo.exe. .", true},
                      TwoNames{"Resources.\\lijst.txt", "resources/LIJST.txt", true},
                      TwoNames{"\u00C4pfel.txt", "\u00E4PFEL.TXT", true},
                      // Letters beyond the Basic Multilingual Plane are left
                      // alone: Deseret small and capital long i are two files.
                      TwoNames{"\U00010428.txt", "\U00010400.txt", false},
                      // Dotless i has no upper case in the system's table.
                      TwoNames{"\u0131.txt", "I.txt", false}));

// The check as the transaction calls it, with the digest of the staged bytes
// that the incoming copy read.
Status checkPlaced(const std::string& staged, const std::string& placed) {
    Expected<std::string> digest = hashFile(staged);
    EXPECT_TRUE(digest) << staged;
    return defaultVerifyPlacedFile(PlacedFile{staged, placed, digest.value_or("")});
}

TEST(DefaultCheck, ComparesTheDigestsOfBothFiles) {
    TempDir dir;
    writeText(dir / "staged", "KorvaLendo 0.19.2");
    writeText(dir / "same", "KorvaLendo 0.19.2");
    writeText(dir / "other", "KorvaLendo 0.19.3");
    EXPECT_EQ(testing::outcome(checkPlaced(dir / "staged", dir / "same")), "success");
    EXPECT_EQ(testing::outcome(checkPlaced(dir / "staged", dir / "other")), "hash komt niet overeen");
    EXPECT_EQ(testing::outcome(checkPlaced(dir / "staged", dir / "gone")),
              "open " + dir / "gone" + ": " + systemText(ERROR_FILE_NOT_FOUND));
    // Only the placed file is read: the staged digest was taken on the way.
    const std::string digest = hashFile(dir / "staged").value_or("");
    ASSERT_EQ(testing::outcome(removePath(dir / "staged")), "success");
    EXPECT_EQ(testing::outcome(defaultVerifyPlacedFile(PlacedFile{dir / "staged", dir / "same", digest})), "success");
}

TEST(DefaultCheck, EveryByteOfALargeFileCounts) {
    TempDir dir;
    // Larger than any read buffer; a change in the last byte alone, and a
    // placed file one byte short.
    std::string content(3 * 1024 * 1024 + 5, 'k');
    writeText(dir / "staged", content);
    writeText(dir / "same", content);
    content.back() = 'K';
    writeText(dir / "last", content);
    content.pop_back();
    writeText(dir / "short", content);
    EXPECT_EQ(testing::outcome(checkPlaced(dir / "staged", dir / "same")), "success");
    EXPECT_EQ(testing::outcome(checkPlaced(dir / "staged", dir / "last")), "hash komt niet overeen");
    EXPECT_EQ(testing::outcome(checkPlaced(dir / "staged", dir / "short")), "hash komt niet overeen");
}

// Progress is told by index as each file stands placed, and again once its
// check has passed; a failing check tells nothing more.
TEST(InstallTransaction, TellsEachFilePlacedThenChecked) {
    for (bool secondFails : {false, true}) {
        SCOPED_TRACE(secondFails ? "the second check fails" : "all pass");
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
        std::vector<std::string> events;
        TransactionOptions options;
        options.verifyPlacedFile = [&](const PlacedFile& file) -> Status {
            events.push_back("check " + file.placed.substr(file.placed.size() - 5));
            if (secondFails && file.placed.ends_with("b.txt")) return Error("kapot");
            return defaultVerifyPlacedFile(file);
        };
        options.progress = [&](size_t index, bool checked) {
            const std::string rel = std::string(1, static_cast<char>('a' + index)) + ".txt";
            events.push_back((checked ? "checked " : "placed ") + std::to_string(index));
            if (!checked) {
                EXPECT_EQ(testing::readText(f.install + "\\" + rel), "new " + rel.substr(0, 1));
            }
        };
        auto result = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt", "c.txt"}, options);
        EXPECT_EQ(static_cast<bool>(result), !secondFails);
        std::vector<std::string> expected = {"placed 0", "check a.txt", "checked 0", "placed 1", "check b.txt"};
        if (!secondFails) {
            for (const char* more : {"checked 1", "placed 2", "check c.txt", "checked 2"}) expected.push_back(more);
        }
        EXPECT_EQ(events, expected);
    }
}

// The check is given the digest of exactly the bytes the incoming copy read
// from staging, larger than one read included.
TEST(InstallTransaction, CheckGetsTheDigestOfTheStagedBytes) {
    Fixture f;
    const std::string large(200 * 1024 + 3, 'x');
    plant(f.stage, {{"a.txt", "new a"}, {"b.bin", large}});
    std::map<std::string, std::string> digests;
    const TransactionOptions check{[&](const PlacedFile& file) -> Status {
        digests[file.staged] = file.stagedDigest;
        return defaultVerifyPlacedFile(file);
    }};
    ASSERT_TRUE(installFilesTransaction(f.stage, f.install, {"a.txt", "b.bin"}, check));
    EXPECT_EQ(digests, (std::map<std::string, std::string>{
                           {f.stage + "\\a.txt", hashBytes({reinterpret_cast<const uint8_t*>("new a"), 5})},
                           {f.stage + "\\b.bin",
                            hashBytes({reinterpret_cast<const uint8_t*>(large.data()), large.size()})}}));
}

// Digests taken when the staged files were written are what each placed file
// is checked against: a staged file changed since fails the check and the
// transaction is undone; a file without one is checked against the bytes its
// incoming copy read.
TEST(InstallTransaction, PlacedFilesAreCheckedAgainstTheDigestsTakenWhenStaged) {
    auto digestOf = [](std::string_view text) {
        return hashBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    };
    for (bool changedSince : {false, true}) {
        SCOPED_TRACE(changedSince ? "b.txt changed since" : "as written");
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"b.txt", changedSince ? "other" : "new b"}, {"c.txt", "new c"}});
        plant(f.install, {{"a.txt", "old a"}});
        PathsMet<std::string> digests;
        for (auto [rel, text] : {std::pair{"a.txt", "new a"}, {"B.TXT", "new b"}}) {
            auto met = digests.meet(f.stage + "\\" + rel);
            ASSERT_TRUE(met);
            met->first = digestOf(text);
        }
        std::map<std::string, std::string> checked;
        TransactionOptions options{[&](const PlacedFile& file) -> Status {
            checked[file.staged] = file.stagedDigest;
            return defaultVerifyPlacedFile(file);
        }};
        options.stagedDigests = &digests;

        auto result = installFilesTransaction(f.stage, f.install, {"a.txt", "b.txt", "c.txt"}, options);

        if (changedSince) {
            EXPECT_EQ(failureText(result),
                      kRestored + "controle na plaatsing faalde voor b.txt: hash komt niet overeen");
            EXPECT_EQ(programFiles(f.install), (Tree{{"a.txt", "old a"}}));
        } else {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(programFiles(f.install), (Tree{{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}}));
            EXPECT_EQ(checked[f.stage + "\\c.txt"], digestOf("new c"));
        }
        EXPECT_EQ(checked[f.stage + "\\b.txt"], digestOf("new b"));
    }
}

// With removeStagedCopies, each staged copy goes once its file is placed and
// checked, a copy named twice after its last placement: staging ends with its
// folders alone. A later failure still restores every earlier file, from the
// backups.
TEST(InstallTransaction, StagedCopiesGoOnceTheirFilesArePlaced) {
    const std::vector<std::string> files = {"a.txt", "sub\\b.txt", "A.TXT", "c.txt"};
    for (bool failLast : {false, true}) {
        SCOPED_TRACE(failLast ? "the last check fails" : "all placed");
        Fixture f;
        plant(f.stage, {{"a.txt", "new a"}, {"sub\\b.txt", "new b"}, {"c.txt", "new c"}});
        plant(f.install, {{"a.txt", "old a"}, {"sub\\b.txt", "old b"}});
        TransactionOptions options{[&](const PlacedFile& file) -> Status {
            if (failLast && file.placed.ends_with("c.txt")) return Error("kapot");
            return defaultVerifyPlacedFile(file);
        }};
        options.removeStagedCopies = true;

        auto result = installFilesTransaction(f.stage, f.install, files, options);

        if (failLast) {
            EXPECT_EQ(failureText(result), kRestored + "controle na plaatsing faalde voor c.txt: kapot");
            EXPECT_EQ(programFiles(f.install), (Tree{{"a.txt", "old a"}, {"sub\\b.txt", "old b"}}));
            // The failed file's staged copy stays, for the removal of staging.
            EXPECT_EQ(snapshot(f.stage), (Tree{{"c.txt", "new c"}}));
        } else {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(programFiles(f.install),
                      (Tree{{"a.txt", "new a"}, {"sub\\b.txt", "new b"}, {"c.txt", "new c"}}));
            EXPECT_TRUE(snapshot(f.stage).empty());
            EXPECT_TRUE(isDirectory(f.stage + "\\sub"));
        }
    }
}

}  // namespace
}  // namespace korva
