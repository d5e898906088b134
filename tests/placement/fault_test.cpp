// Every file-system call of an update failed in turn.
//
// The staging side is failed call by call too: the staging folder made, the
// release extracted into it after the check of free space, the folder
// removed again.
//
// This program is built with the seam of the file layer (base/files/fault_seam.h,
// KORVA_FAULT_SEAM)
// and links base/ and placement/ built the same way. An update of about
// twenty files (replaced files, new ones, a file named twice, new nested
// folders) runs again and again on real files: run N fails the N-th
// file-system call of the transaction, until a run makes fewer calls than N
// and succeeds. After each run the install directory is held to the promises
// of tests/support/placement_invariants.h, and the failure's text to the
// error of the call that failed. Double faults fail a second call, the M-th
// of the rollback that follows the first, call by call.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files/fault_seam.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/handle.h"
#include "base/files/retry.h"
#include "base/text.h"
#include "base/hash.h"
#include "payload/extract.h"
#include "payload/release_rules.h"
#include "placement/fileops.h"
#include "placement/space.h"
#include "placement/transaction.h"
#include "tests/placement/update_fixture.h"
#include "tests/support/placement_invariants.h"
#include "tests/support/testing.h"
#include "tools/zip_writer.h"

namespace korva {
namespace {

using testing::earlierInstall;
using testing::FileContents;
using testing::pattern;
using testing::PlacementRun;
using testing::releaseContents;
using testing::RunEnd;
using testing::systemText;
using testing::updateList;
using testing::WorkDir;

// ---- The injector ------------------------------------------------------------------

const char* callName(seam::Call call) {
    switch (call) {
        case seam::Call::examine: return "examine";
        case seam::Call::open: return "open";
        case seam::Call::openIn: return "openIn";
        case seam::Call::read: return "read";
        case seam::Call::write: return "write";
        case seam::Call::flush: return "flush";
        case seam::Call::close: return "close";
        case seam::Call::move: return "move";
        case seam::Call::remove: return "remove";
        case seam::Call::removeDirectory: return "removeDirectory";
        case seam::Call::makeDirectory: return "makeDirectory";
        case seam::Call::hardLink: return "hardLink";
        case seam::Call::setAttributes: return "setAttributes";
        case seam::Call::fileInfo: return "fileInfo";
        case seam::Call::list: return "list";
        case seam::Call::volume: return "volume";
    }
    return "?";
}

// A call as the injector saw it.
struct SeenCall {
    seam::Call call{};
    std::string path;  // for a call on an open file, the path it was opened at
    DWORD code = 0;    // the error it was made to fail with
};

// The phase the tests mark when the rollback after a first fault begins.
constexpr unsigned kRollbackPhase = 1;

// Fails the call numbered `first` (counting from 1, each operation that the
// retry helper tries again counted once) and, when `second` is set, the
// second-th call of the rollback that follows (the calls from the first one
// marked kRollbackPhase on). ERROR_ACCESS_DENIED stands for a hold that outlasts
// the retry budget: every repeat of the failed call fails the same way, and
// the pauses between them only add up, without a wait.
class Injector : public seam::Observer {
public:
    Injector(unsigned first, DWORD code, unsigned second = 0, DWORD secondCode = 0)
        : first_(first), code_(code), second_(second), secondCode_(secondCode) {
        seam::setObserver(this);
    }
    // Fails every call that `rule` gives a code for, from the `after`-th call
    // on.
    using Rule = std::function<DWORD(seam::Call, const std::string& path)>;
    Injector(unsigned after, Rule rule) : first_(0), code_(0), second_(0), secondCode_(0), after_(after), rule_(rule) {
        seam::setObserver(this);
    }
    ~Injector() override { seam::setObserver(nullptr); }
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    DWORD before(const seam::CallInfo& info) override {
        const seam::Call call = info.call;
        std::string where = info.path != nullptr ? toUtf8(info.path) : opened_[info.file];
        if (retrying_) {
            if (sticky_ && sticky_->call == call && sticky_->path == where) {
                ++repeats_;
                return sticky_->code;
            }
            return 0;
        }
        if (info.phase == kRollbackPhase && !fired_.empty() && rollbackStart_ == 0) rollbackStart_ = count_;
        ++count_;
        if (record_) recorded_.push_back({call, where, 0});
        DWORD code = 0;
        if (rule_ && count_ >= after_) {
            code = rule_(call, where);
        } else if (count_ == first_) {
            code = code_;
        } else if (second_ != 0 && !fired_.empty() && rollbackStart_ != 0 && count_ == rollbackStart_ + second_) {
            code = secondCode_;
        }
        if (code != 0) {
            fired_.push_back({call, where, code});
            if (code == ERROR_ACCESS_DENIED) sticky_ = fired_.back();
        }
        return code;
    }
    void after(const seam::CallInfo& info, const seam::CallResult& result) override {
        if ((info.call == seam::Call::open || info.call == seam::Call::openIn) && result.succeeded) {
            opened_[result.file] = toUtf8(info.path);
        }
    }
    void pausing(DWORD pause) override {
        retrying_ = true;
        pauses_.push_back(pause);
    }
    void retried(unsigned) override {
        retrying_ = false;
        sticky_.reset();
    }

    // Keeps every call counted, for a run that fails nothing (first 0).
    void record() { record_ = true; }
    const std::vector<SeenCall>& recorded() const { return recorded_; }
    unsigned calls() const { return count_; }
    const std::vector<SeenCall>& fired() const { return fired_; }
    unsigned repeats() const { return repeats_; }
    const std::vector<DWORD>& pauses() const { return pauses_; }

private:
    unsigned first_;
    DWORD code_;
    unsigned second_;
    DWORD secondCode_;
    unsigned after_ = 0;
    Rule rule_;
    unsigned count_ = 0;
    unsigned rollbackStart_ = 0;  // calls counted when the rollback after the first fault began
    unsigned repeats_ = 0;
    bool record_ = false;
    std::vector<SeenCall> recorded_;
    bool retrying_ = false;
    std::optional<SeenCall> sticky_;
    std::vector<SeenCall> fired_;
    std::vector<DWORD> pauses_;
    std::map<HANDLE, std::string> opened_;
};

// The three ways a call fails: a full disk, a hold that outlasts the retries,
// a device error.
constexpr DWORD kCodes[] = {ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ERROR_IO_DEVICE};

// ---- The update ----------------------------------------------------------------------

// Writes a file without the code under test, and without flushing it: the
// fixture is made hundreds of times.
void plant(const std::string& path, const std::string& content) {
    std::string dir = path.substr(0, path.find_last_of('\\'));
    ASSERT_FALSE(mkdirAll(dir)) << dir;
    UniqueHandle file(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << path;
    DWORD wrote = 0;
    ASSERT_TRUE(content.empty() || WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &wrote,
                                             nullptr));
}

struct Update {
    WorkDir work;
    std::string stage = work.path() + "\\stage";
    FileContents release = releaseContents();
    unsigned runs = 0;

    Update() {
        for (const auto& [rel, content] : release) plant(stage + "\\" + rel, content);
    }
    // A fresh install folder holding the earlier install.
    std::string freshInstall() {
        std::string install = work.path() + "\\install-" + std::to_string(++runs);
        for (const auto& [rel, content] : earlierInstall()) plant(install + "\\" + rel, content);
        return install;
    }
    PlacementRun run(const std::string& install) const { return {install, earlierInstall(), release, {}}; }
};

// ---- What a failure must say ------------------------------------------------------------

// The error text the failed call gives, where the design fixes it: the
// operation word, the path and the system's text.
std::optional<std::string> expectedCause(const SeenCall& call) {
    std::string text = systemText(call.code);
    switch (call.call) {
        case seam::Call::open:
        case seam::Call::openIn: return "open " + call.path + ": " + text;
        case seam::Call::read: return "read " + call.path + ": " + text;
        case seam::Call::write: return "write " + call.path + ": " + text;
        case seam::Call::flush: return "sync " + call.path + ": " + text;
        case seam::Call::close: return "close " + call.path + ": " + text;
        case seam::Call::makeDirectory: return "mkdir " + call.path + ": " + text;
        case seam::Call::remove: return "remove " + call.path + ": " + text;
        case seam::Call::move: return text;  // the replacing move gives the system's text alone
        default: return std::nullopt;
    }
}

std::string describe(const SeenCall& call) {
    return std::string(callName(call.call)) + " " + call.path + " (" + std::to_string(call.code) + ")";
}

struct Tally {
    unsigned runs = 0;
    unsigned failed = 0;
    unsigned absorbed = 0;  // the fault changed nothing the user sees
    unsigned violations = 0;
};

// Holds one run to the promises; every broken one fails the test, once.
void judge(const std::string& label, const PlacementRun& run, RunEnd end, const std::string& message, Tally& tally) {
    std::vector<std::string> broken = testing::placementViolations(run, end, message);
    ++tally.runs;
    if (!broken.empty()) {
        ++tally.violations;
        std::string text;
        for (const auto& line : broken) text += "\n  " + line;
        ADD_FAILURE() << label << ": " << (end == RunEnd::succeeded ? "succeeded" : message) << text;
    }
}

constexpr const char* kRestoredText = "installatie mislukt; vorige programmabestanden zijn teruggezet: ";
constexpr const char* kNotRestoredText = "installatie mislukt: ";

// ---- The runs ------------------------------------------------------------------------------

TEST(FaultInjection, EveryCallOfAnUpdateFailedInTurn) {
    Update update;
    Tally tally;
    auto start = std::chrono::steady_clock::now();
    unsigned points = 0;
    unsigned retriedCalls = 0;
    std::vector<DWORD> pauses;
    std::map<std::string, unsigned> absorbedBy;
    for (unsigned n = 1;; ++n) {
        const DWORD code = kCodes[n % 3];
        std::string install = update.freshInstall();
        Expected<installState> result = fail(Error("not run"));
        std::vector<SeenCall> fired;
        {
            Injector injector(n, code);
            result = installFilesTransaction(update.stage, install, updateList());
            fired = injector.fired();
            if (injector.repeats() > 0) {
                ++retriedCalls;
                pauses = injector.pauses();
            }
        }
        if (fired.empty()) {
            // Fewer calls than n: the update ran without a fault.
            ASSERT_TRUE(result) << result.error().message();
            judge("without a fault", update.run(install), RunEnd::succeeded, "", tally);
            break;
        }
        ++points;
        const std::string label = "call " + std::to_string(n) + ", " + describe(fired[0]);
        if (result) {
            ++tally.absorbed;
            ++absorbedBy[callName(fired[0].call)];
            judge(label, update.run(install), RunEnd::succeeded, "", tally);
        } else {
            ++tally.failed;
            const std::string& message = result.error().message();
            judge(label, update.run(install), RunEnd::failed, message, tally);
            // The failed call's error stands in the text, or, where the
            // text names a file in use instead, is the cause it keeps.
            if (auto cause = expectedCause(fired[0])) {
                const Error* kept = result.error().cause();
                const bool named = message.find(" is in gebruik door een ander programma.") != std::string::npos &&
                                   kept != nullptr && kept->message() == *cause;
                EXPECT_TRUE(named || message.find(*cause) != std::string::npos) << label << ": " << message;
            }
            const bool wrapped = message.starts_with(kRestoredText) || message.starts_with(kNotRestoredText);
            // The platform's error alone only when nothing was placed yet.
            if (!wrapped) {
                EXPECT_FALSE(message.find("installatie mislukt") != std::string::npos) << label << ": " << message;
            }
        }
        // Only keeps the work folder small.
        ignoreFailure(removeAll(install));
    }
    auto took = std::chrono::steady_clock::now() - start;
    std::printf("[ info ] failed each of %u operations, %u invariant violations (%u failed the update, %u absorbed), "
                "%lld ms\n",
                points, tally.violations, tally.failed, tally.absorbed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::string absorbed;
    for (const auto& [call, count] : absorbedBy) absorbed += " " + call + " " + std::to_string(count);
    std::printf("[ info ] absorbed, by call:%s\n", absorbed.c_str());
    // A hold that outlasts the budget: each repeat after a pause, the pauses
    // growing from 10 ms to 2 s in all.
    ASSERT_GT(retriedCalls, 0u);
    DWORD total = 0;
    std::string shown;
    for (DWORD p : pauses) {
        total += p;
        shown.append(" ").append(std::to_string(p));
    }
    std::printf("[ info ] %u calls held past the retry budget; pauses (ms):%s = %lu\n", retriedCalls, shown.c_str(),
                static_cast<unsigned long>(total));
    EXPECT_EQ(total, RetryPauses::budgetMs);
    ASSERT_GE(pauses.size(), 3u);
    EXPECT_EQ(pauses[0], RetryPauses::firstPauseMs);
    EXPECT_EQ(pauses[1], 2 * RetryPauses::firstPauseMs);
    EXPECT_EQ(tally.violations, 0u);
}

// The number (from 1) of the last call of the kind on a path ending so, in a
// run without faults.
unsigned lastCall(const std::vector<SeenCall>& calls, seam::Call call, const std::string& pathEnd) {
    unsigned found = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].call == call && calls[i].path.ends_with(pathEnd)) found = static_cast<unsigned>(i + 1);
    }
    return found;
}

// The default check after placement, marking the phase of the rollback that
// follows when it fails.
TransactionOptions marksTheRollback() {
    return {[](const PlacedFile& file) {
        Status checked = defaultVerifyPlacedFile(file);
        if (checked) seam::setPhase(kRollbackPhase);
        return checked;
    }};
}

// The transaction fails a call, and the M-th call of the rollback that follows
// fails too, for M = 1, 2, ... until the rollback makes fewer calls.
TEST(FaultInjection, SecondFaultWhileTheTransactionUndoesItself) {
    Update update;
    std::vector<SeenCall> calls;
    {
        std::string install = update.freshInstall();
        Injector recorder(0, 0);
        recorder.record();
        ASSERT_TRUE(installFilesTransaction(update.stage, install, updateList()));
        calls = recorder.recorded();
    }
    struct FirstFault {
        const char* what;
        unsigned call;
        DWORD code;
    };
    const FirstFault firsts[] = {
        // The check of the last file: every placement is undone, as the
        // driver undoes a finished transaction.
        {"the check reads the placed uninstaller", lastCall(calls, seam::Call::read, "\\KorvaLendo.Uninstall.exe"),
         ERROR_IO_DEVICE},
    };
    Tally tally;
    unsigned points = 0;
    auto start = std::chrono::steady_clock::now();
    for (const FirstFault& first : firsts) {
        ASSERT_GT(first.call, 0u) << first.what;
        for (unsigned m = 1;; ++m) {
            std::string install = update.freshInstall();
            Expected<installState> result = fail(Error("not run"));
            std::vector<SeenCall> fired;
            {
                Injector injector(first.call, first.code, m, kCodes[m % 3]);
                result = installFilesTransaction(update.stage, install, updateList(), marksTheRollback());
                fired = injector.fired();
            }
            ASSERT_FALSE(fired.empty()) << first.what;
            ASSERT_FALSE(result) << first.what;
            const std::string& message = result.error().message();
            if (fired.size() < 2) {
                // The rollback made fewer calls than m.
                EXPECT_TRUE(message.starts_with(kRestoredText)) << message;
                judge(first.what, update.run(install), RunEnd::failed, message, tally);
                break;
            }
            ++points;
            const std::string label = std::string(first.what) + ", then call " + std::to_string(m) + " of the rollback, " +
                                      describe(fired[1]);
            EXPECT_TRUE(message.starts_with(kRestoredText) || message.starts_with(kNotRestoredText))
                << label << ": " << message;
            // The failed call's error stands in the text, or, where the
            // text names a file in use instead, is the cause it keeps.
            if (auto cause = expectedCause(fired[0])) {
                const Error* kept = result.error().cause();
                const bool named = message.find(" is in gebruik door een ander programma.") != std::string::npos &&
                                   kept != nullptr && kept->message() == *cause;
                EXPECT_TRUE(named || message.find(*cause) != std::string::npos) << label << ": " << message;
            }
            judge(label, update.run(install), RunEnd::failed, message, tally);
            ignoreFailure(removeAll(install));  // only keeps the work folder small
        }
    }
    std::printf("[ info ] failed each of %u operations of the rollback after a first fault, %u invariant "
                "violations, %lld ms\n",
                points, tally.violations,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    EXPECT_EQ(tally.violations, 0u);
}

// Whether two paths name one file (a second name of it).
bool sameFile(const std::string& a, const std::string& b) {
    auto index = [](const std::string& path) -> std::optional<std::pair<DWORD, uint64_t>> {
        UniqueHandle h(CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
        BY_HANDLE_FILE_INFORMATION info;
        if (!h || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
        return std::make_pair(info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
    };
    auto x = index(a), y = index(b);
    return x && y && *x == *y;
}

// The check after placement fails for the last file, and the disk has no room
// for a restore copy: the rollback restores from a second name of each backup
// copy, or, where the volume gives none, moves the backup copy itself into
// place; where even that fails, its note names the file.
TEST(FaultInjection, ARestoreWithoutRoomForACopy) {
    enum class Volume { linksWork, noLinks, nothingMoves };
    for (Volume volume : {Volume::linksWork, Volume::noLinks, Volume::nothingMoves}) {
        Update update;
        std::string install = update.freshInstall();
        TransactionOptions options{[](const PlacedFile& file) -> Status {
            if (file.placed.ends_with("KorvaLendo.Uninstall.exe")) return Error("kapot");
            return defaultVerifyPlacedFile(file);
        }};
        Expected<installState> result = fail(Error("not run"));
        {
            Injector injector(1, [volume](seam::Call call, const std::string& path) -> DWORD {
                if (call == seam::Call::write && path.ends_with(".rollback")) return ERROR_DISK_FULL;
                if (call == seam::Call::hardLink && volume != Volume::linksWork) return ERROR_INVALID_FUNCTION;
                if (call == seam::Call::move && volume == Volume::nothingMoves &&
                    path.find("\\Update\\InstallerRollback\\") != std::string::npos) {
                    return ERROR_IO_DEVICE;
                }
                return 0;
            });
            result = installFilesTransaction(update.stage, install, updateList(), options);
        }
        ASSERT_FALSE(result);
        const std::string& message = result.error().message();
        Tally tally;
        judge("a restore without room", update.run(install), RunEnd::failed, message, tally);

        std::string backup;
        for (const auto& [rel, content] : testing::readTree(install + "\\Update\\InstallerRollback")) {
            backup = install + "\\Update\\InstallerRollback\\" + rel.substr(0, rel.find('\\'));
        }
        const char* cause = "controle na plaatsing faalde voor KorvaLendo.Uninstall.exe: kapot";
        unsigned replaced = 0;
        for (const auto& [rel, content] : earlierInstall()) {
            if (std::find(updateList().begin(), updateList().end(), rel) == updateList().end()) continue;
            ++replaced;
            const std::string target = install + "\\" + rel;
            const std::string copy = backup + "\\" + rel;
            switch (volume) {
                case Volume::linksWork:
                    EXPECT_TRUE(sameFile(target, copy)) << rel << ": not restored from a second name";
                    break;
                case Volume::noLinks:
                    EXPECT_FALSE(fileExists(copy)) << rel << ": the backup copy was not moved into place";
                    break;
                case Volume::nothingMoves:
                    EXPECT_NE(message.find(rel + ": herstelkopie kon niet worden klaargezet: write " + target +
                                           ".rollback: " + systemText(ERROR_DISK_FULL)),
                              std::string::npos)
                        << rel << ": " << message;
                    break;
            }
        }
        EXPECT_EQ(replaced, 10u);
        if (volume == Volume::nothingMoves) {
            EXPECT_TRUE(message.starts_with(std::string(kNotRestoredText) + cause + "; ")) << message;
        } else {
            EXPECT_EQ(message, std::string(kRestoredText) + cause);
        }
    }
}

// ---- The staging side ------------------------------------------------------------------

// A release archive: the required files, a program file larger than the
// extraction's buffer, nested resources.
struct Release {
    WorkDir work;
    FileContents files;
    std::vector<uint8_t> archive;
    std::string digest;

    Release() {
        for (std::string_view name : requiredReleaseFiles) files[std::string(name)] = "0.19.2: " + std::string(name);
        files["KorvaLendo.exe"] = "KorvaLendo 0.19.2\n" + pattern(300 * 1024, 'c');
        files["KorvaLendo.ico"] = "";
        files["Resources\\Help\\01.png"] = pattern(5000, 'd');
        files["Resources\\Voorbeelden\\plan.kvl"] = "plan";
        ZipWriter zip;
        for (const auto& [rel, content] : files) {
            std::string name = "payload/" + rel;
            std::replace(name.begin(), name.end(), '\\', '/');
            zip.add(name, content);
        }
        archive = zip.finish();
        digest = hashBytes(archive);
    }
};

// What the staging folder holds that is not a whole release file.
std::vector<std::string> unfinishedFiles(const std::string& staging, const FileContents& release) {
    std::vector<std::string> found;
    for (const auto& [rel, content] : testing::readTree(staging)) {
        auto it = release.find(rel);
        if (it == release.end() || it->second != content) found.push_back(rel);
    }
    return found;
}

// Run N makes the staging folder, extracts the release into it (with the
// check of free space before the first write) and removes the folder again,
// as an install run does, and fails the N-th file-system call of all that.
// Whatever fails, the staging folder holds whole release files, and at most
// the one file the failure cut short; a failure's text names the failed call;
// a removal that reports success leaves no folder.
TEST(FaultInjection, EveryCallOfTheStagingFailedInTurn) {
    Release release;
    const std::string install = release.work.path() + "\\install";
    const DeclaredFile uninstaller{"KorvaLendo.Uninstall.exe", 0};
    unsigned points = 0;
    unsigned violations = 0;
    std::map<std::string, unsigned> failedBy;
    auto start = std::chrono::steady_clock::now();
    for (unsigned n = 1;; ++n) {
        const DWORD code = kCodes[n % 3];
        const std::string staging = release.work.path() + "\\KorvaLendoRelease-" + std::to_string(n);
        Injector injector(n, code);
        Status made = makeDirectory(staging);
        Expected<std::vector<std::string>> extracted = fail(Error("no folder"));
        if (!made) {
            extracted = extractArchive(release.archive, release.digest, staging,
                                       [&](const std::vector<DeclaredFile>& declared) {
                                           return checkFreeSpace(staging, install, declared, uninstaller);
                                       });
        }
        const unsigned beforeRemoval = injector.calls();
        seam::setObserver(nullptr);  // the test reads the folder itself
        std::vector<std::string> unfinished = unfinishedFiles(staging, release.files);
        seam::setObserver(&injector);
        Status removed = removeAll(staging);
        seam::setObserver(nullptr);
        const std::vector<SeenCall> fired = injector.fired();
        const bool left = isDirectory(staging);

        std::vector<std::string> broken;
        if (unfinished.size() > (extracted ? 0u : 1u)) {
            broken.push_back("not whole in the staging folder: " + unfinished.front());
        }
        const bool removalSucceeded = !removed;
        if (removalSucceeded == left) broken.push_back("the removal reported success and left the folder, or the reverse");
        if (fired.empty()) {
            // Fewer calls than n: the run went through without a fault.
            EXPECT_FALSE(made) << made->message();
            ASSERT_TRUE(extracted) << extracted.error().message();
            EXPECT_EQ(extracted->size(), release.files.size());
            EXPECT_TRUE(broken.empty()) << broken.front();
            break;
        }
        ++points;
        ++failedBy[callName(fired[0].call)];
        const std::string label = "call " + std::to_string(n) + ", " + describe(fired[0]);
        std::optional<std::string> cause = expectedCause(fired[0]);
        if (n > beforeRemoval) {
            // A call of the removal failed.
            if (fired[0].call == seam::Call::removeDirectory) cause = "remove " + fired[0].path + ": " + systemText(code);
            if (cause && (!removed || removed->message().find(*cause) == std::string::npos)) {
                broken.push_back("the removal's error does not say " + *cause + ": " + testing::outcome(removed));
            }
        } else {
            std::string message = made ? made->message() : extracted ? std::string() : extracted.error().message();
            if (cause && !extracted && message.find(*cause) == std::string::npos) {
                broken.push_back("the error does not say " + *cause + ": " + message);
            }
        }
        if (!broken.empty()) {
            ++violations;
            std::string text;
            for (const auto& line : broken) text += "\n  " + line;
            ADD_FAILURE() << label << text;
        }
        if (left) ignoreFailure(removeAll(staging));  // only keeps the work folder small
    }
    std::string byCall;
    for (const auto& [call, count] : failedBy) byCall += " " + call + " " + std::to_string(count);
    std::printf("[ info ] failed each of %u calls of the staging side, %u violations, %lld ms; by call:%s\n", points,
                violations,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()),
                byCall.c_str());
    EXPECT_EQ(violations, 0u);
}

}  // namespace
}  // namespace korva
