// Power loss at every point of an update.
//
// A kill leaves the page cache to the system, which writes it out in time; a
// power cut does not. This program records the calls by which an update
// changes the disk, cuts the record at every point, builds each state that a
// crash there may leave in a fresh folder, and holds it to what the install
// transaction promises (tests/support/placement_invariants.h): right after
// the crash, and after the next run of the transaction on it.
//
// The crash model:
// - Name and folder operations (creating, emptying, moving and removing a
//   file, a second name, attributes, making and removing a folder) reach the
//   disk in the order they were made, as a journal keeps them. At a crash a
//   prefix of them is on the disk: every one up to the last barrier, and of
//   those after it all, or all before any one of them. A barrier is a
//   written-through move, durable when it returns; a plain move is durable
//   with the next barrier. That is how NTFS keeps names: it logs every name
//   operation in order and forces its log to the disk on a written-through
//   move, while file data goes to the disk apart from the log. NTFS forces
//   its log on a flush too, but the copies are flushed on threads of their
//   own (base/files/flushes.h), several in flight, and which names such a
//   flush forced out is not fixed: the model counts no flush as a barrier,
//   which leaves it more states, never fewer.
// - The record is made in the file layer's fixed order for the seam: each
//   copy handed over is flushed at the latest moment a thread could flush
//   it, when the transaction waits for it before the move. Data unflushed
//   there may be kept, so that the flushes' every earlier moment is among
//   the states too.
// - A file's data is durable up to its last flush. The data written to it
//   since may be lost at a crash: kept, lost, or torn, that is kept up to
//   some point in the order it was written and lost from there. Lost bytes
//   are missing (the file is shorter); a file system that keeps the length
//   and reads zeros there gives the same verdicts, for no check here takes a
//   wrong content for whole. Closing a file makes nothing durable.
// - An emptied file (CREATE_ALWAYS over an existing one) counts as a new file
//   under the old name.
// The bounds: the tear points of a file are the middle of each unflushed
// write and the boundaries between them (a write is at most the copy buffer,
// 64 KiB); the two files written last get every choice, any others only kept
// or lost, in every combination. With two copies in flight in the seam's
// order, a backup and an incoming copy each, at most four files have
// unflushed data at any point.
//
// Not modelled: a drive whose cache acknowledges a flush and loses the data
// all the same (no protocol survives that); a file system that reorders name
// operations beyond the barriers, or loses a written-through move that has
// returned; damage to data that was flushed (bad sectors). Reads change
// nothing, so a crash while the check after placement reads is the crash at
// the call before it. A second crash during the next run is not explored on
// its own: that run is an update like the recorded ones.
//
// Two updates are recorded: one that succeeds, and one whose check after
// placement fails at the last file, so that it rolls back.
//
// A control runs the same explorer over each record changed into a careless
// protocol, each copy (incoming or restore) moved into place before it is
// flushed: it must find violations, which shows that the explorer sees what
// it looks for. A second control is the careless order that flushes in
// flight allow: each file replaced while its backup's flush, handed over
// before its incoming copy was written, has not yet finished.
//
// This program is built with the seam of base/files/fault_seam.h (KORVA_FAULT_SEAM)
// and links base/, payload/ and placement/ built the same way.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/fault_seam.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/handle.h"
#include "base/hash.h"
#include "base/text.h"
#include "placement/transaction.h"
#include "tests/placement/crash_model.h"
#include "tests/placement/update_fixture.h"
#include "tests/support/placement_invariants.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using crash::CrashModel;
using crash::DiskOp;
using crash::DiskState;
using testing::earlierInstall;
using testing::FileContents;
using testing::PlacementRun;
using testing::RunEnd;
using testing::updateList;
using testing::WorkDir;

// ---- The recorder ------------------------------------------------------------------

// Records every call that changed a path below `root`, from the seam, in the
// order made. Fails nothing, unless told to fail the check after placement of
// one file: then the first read of that file once a move has placed it fails
// with a device error, and the transaction rolls back.
class Recorder : public seam::Observer {
public:
    Recorder(std::string root, std::string failCheckOf)
        : root_(std::move(root)), failCheckOf_(crash::folded(failCheckOf)) {
        seam::setObserver(this);
    }
    ~Recorder() override { seam::setObserver(nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    DWORD before(const seam::CallInfo& call) override {
        if (call.call == seam::Call::read && placed_ && !checkFailed_ && !failCheckOf_.empty() &&
            reading_[call.file] == failCheckOf_) {
            checkFailed_ = true;
            return ERROR_IO_DEVICE;
        }
        return 0;
    }

    void after(const seam::CallInfo& call, const seam::CallResult& result) override {
        if (!result.succeeded) return;
        using Kind = DiskOp::Kind;
        DiskOp op;
        if (call.file != nullptr && call.call != seam::Call::open) {
            // A call on an open file: one opened for writing below the root.
            auto it = writing_.find(call.file);
            if (it == writing_.end()) return;
            op.file = it->second.number;
            op.path = it->second.path;
            switch (call.call) {
                case seam::Call::write:
                    op.kind = Kind::write;
                    op.offset = call.offset;
                    op.bytes.assign(reinterpret_cast<const char*>(call.bytes.data()), result.bytes);
                    break;
                case seam::Call::flush: op.kind = Kind::flush; break;
                case seam::Call::close:
                    op.kind = Kind::close;
                    writing_.erase(it);
                    break;
                default: return;
            }
            ops_.push_back(std::move(op));
            return;
        }
        if (call.call == seam::Call::open) {
            reading_[result.file] = crash::folded(below(call.path).value_or(""));
            const DWORD writes = GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_ALL;
            if ((call.access & writes) == 0) return;
        }
        switch (call.call) {
            case seam::Call::open: op.kind = Kind::open; break;
            case seam::Call::move: op.kind = Kind::move; break;
            case seam::Call::remove: op.kind = Kind::remove; break;
            case seam::Call::makeDirectory: op.kind = Kind::makeDirectory; break;
            case seam::Call::removeDirectory: op.kind = Kind::removeDirectory; break;
            case seam::Call::hardLink: op.kind = Kind::hardLink; break;
            case seam::Call::setAttributes: op.kind = Kind::setAttributes; break;
            default: return;  // changes nothing
        }
        std::optional<std::string> path = below(call.path);
        std::optional<std::string> other = call.otherPath ? below(call.otherPath) : std::string();
        if (!path || !other) {
            outside_.push_back(toUtf8(call.path));
            return;
        }
        op.path = *path;
        op.other = *other;
        switch (op.kind) {
            case Kind::open:
                op.disposition = call.disposition;
                op.file = ++opened_;
                writing_[result.file] = {op.file, op.path};
                break;
            case Kind::move:
                op.writeThrough = (call.flags & MOVEFILE_WRITE_THROUGH) != 0;
                if (crash::folded(op.other) == failCheckOf_) placed_ = true;
                break;
            case Kind::setAttributes: op.attributes = call.flags; break;
            default: break;
        }
        ops_.push_back(std::move(op));
    }

    const std::vector<DiskOp>& ops() const { return ops_; }
    bool checkFailed() const { return checkFailed_; }
    // Paths outside the root that were changed.
    const std::vector<std::string>& outside() const { return outside_; }

private:
    // The path relative to the root, or nothing for a path outside it.
    std::optional<std::string> below(const wchar_t* wide) const {
        std::string path = toUtf8(wide);
        if (path.starts_with("\\\\?\\")) path.erase(0, 4);
        const std::string head = root_ + "\\";
        if (path.size() <= head.size() || crash::folded(path.substr(0, head.size())) != crash::folded(head)) {
            return std::nullopt;
        }
        return path.substr(head.size());
    }

    struct OpenFile {
        unsigned number;
        std::string path;
    };
    std::string root_;
    std::string failCheckOf_;  // folded; empty: none
    bool placed_ = false;
    bool checkFailed_ = false;
    std::map<HANDLE, std::string> reading_;  // open file -> folded path below the root
    std::map<HANDLE, OpenFile> writing_;     // files opened for writing below the root
    std::vector<DiskOp> ops_;
    std::vector<std::string> outside_;
    unsigned opened_ = 0;
};

// ---- States on disk -------------------------------------------------------------------

// Makes the state in `dir` (which must not exist) with plain calls, nothing
// flushed: the state is read back and worked on, never crashed again.
void build(const DiskState& disk, const std::string& dir) {
    ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr)) << dir;
    // By name, a folder comes before what it holds.
    for (const auto& [key, name] : disk.folders) {
        ASSERT_TRUE(CreateDirectoryW(toWide(dir + "\\" + name).c_str(), nullptr)) << name;
    }
    for (const auto& [key, file] : disk.files) {
        const std::string path = dir + "\\" + file.name;
        UniqueHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
        ASSERT_TRUE(h) << path;
        DWORD wrote = 0;
        ASSERT_TRUE(file.content.empty() || (WriteFile(h.get(), file.content.data(),
                                                       static_cast<DWORD>(file.content.size()), &wrote, nullptr) &&
                                             wrote == file.content.size()))
            << path;
        h.reset();
        if (file.readOnly) {
            ASSERT_TRUE(SetFileAttributesW(toWide(path).c_str(), FILE_ATTRIBUTE_READONLY)) << path;
        }
    }
}

// What stands in `dir`, read without the code under test.
DiskState read(const std::string& dir) {
    DiskState disk;
    FileContents contents = testing::readTree(dir);
    testing::forEachEntry(dir, [&](const std::string& rel, bool isDirectory) {
        if (isDirectory) {
            disk.folders[crash::folded(rel)] = rel;
            return;
        }
        DWORD attributes = GetFileAttributesW(toWide(dir + "\\" + rel).c_str());
        disk.files[crash::folded(rel)] = {rel, contents[rel], (attributes & FILE_ATTRIBUTE_READONLY) != 0};
    });
    return disk;
}

DiskState files(const FileContents& contents) {
    DiskState disk;
    for (const auto& [rel, content] : contents) {
        for (size_t cut = rel.find('\\'); cut != std::string::npos; cut = rel.find('\\', cut + 1)) {
            disk.folders[crash::folded(rel.substr(0, cut))] = rel.substr(0, cut);
        }
        disk.files[crash::folded(rel)] = {rel, content, false};
    }
    return disk;
}

std::string hashOf(const std::string& bytes) {
    return hashBytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// One text for one state: equal states, equal texts.
std::string digest(const DiskState& disk) {
    std::string all;
    for (const auto& [key, name] : disk.folders) all += "D" + key + '\n';
    for (const auto& [key, file] : disk.files) {
        all += "F" + key + (file.readOnly ? " R\n" : "\n") + hashOf(file.content) + '\n';
    }
    return hashOf(all);
}

const FileContents& release() {
    static const FileContents files = testing::releaseContents();
    return files;
}

// ---- The explorer --------------------------------------------------------------------

struct Explored {
    size_t states = 0;     // crash states the model allows
    size_t distinct = 0;   // of those, different on disk: each built and checked once
    size_t violating = 0;  // crash states with a broken promise
    std::vector<std::string> shown;  // the first few, for the failure's text
};

class Explorer {
public:
    Explorer(const WorkDir& work, std::string stage) : work_(work), stage_(std::move(stage)) {}

    // `crashedBackup`: the backup folder of the run that crashed.
    Explored explore(const CrashModel& model, const std::string& crashedBackup) {
        crashedBackup_ = crashedBackup;
        Explored out;
        for (size_t made = 0; made < model.points(); ++made) {
            for (const crash::CrashState& state : model.statesAt(made)) {
                ++out.states;
                auto [it, fresh] = verdicts_.try_emplace(digest(state.disk));
                if (fresh) {
                    ++out.distinct;
                    it->second = check(state.disk);
                }
                if (it->second.empty()) continue;
                ++out.violating;
                if (out.shown.size() < 5) {
                    std::string text = state.how;
                    for (const std::string& line : it->second) text += "\n    " + line;
                    out.shown.push_back(text);
                }
            }
        }
        return out;
    }

private:
    // Every promise the state breaks, right after the crash and after the
    // next run.
    std::vector<std::string> check(const DiskState& disk) {
        const std::string dir = work_.path() + "\\state-" + std::to_string(++built_);
        build(disk, dir);
        std::vector<std::string> out;
        for (const std::string& line :
             testing::placementViolations(PlacementRun{dir, earlierInstall(), release(), {}}, RunEnd::killed)) {
            out.push_back("after the crash: " + line);
        }
        // The next run finds the crashed one's leftovers, and must place
        // every file all the same and clear them.
        FileContents found = testing::programFilesIn(dir);
        std::erase_if(found, [](const auto& item) {
            return item.first.ends_with(".install-new") || item.first.ends_with(".rollback");
        });
        Expected<installState> next = installFilesTransaction(stage_, dir, updateList());
        if (!next) {
            out.push_back("the next run failed: " + next.error().message());
        } else {
            for (const std::string& line : testing::placementViolations(
                     PlacementRun{dir, found, release(), {crashedBackup_}}, RunEnd::succeeded)) {
                out.push_back("after the next run: " + line);
            }
        }
        EXPECT_FALSE(removeAll(dir));
        return out;
    }

    const WorkDir& work_;
    std::string stage_;
    std::string crashedBackup_;  // part of every state's folder names, so a state's verdict stays its own
    unsigned built_ = 0;
    std::map<std::string, std::vector<std::string>> verdicts_;  // by digest of the state
};

// The update, recorded: the record, what the folder held before and after,
// and the name of the backup folder it made.
struct Recorded {
    DiskState before;
    DiskState after;
    std::vector<DiskOp> ops;
    std::string backupName;
};

// Records the update in a folder of its own; with `failCheckOf`, the check
// after placement of that file fails and the update rolls back.
Recorded recordUpdate(const WorkDir& work, const std::string& stage, const std::string& failCheckOf) {
    Recorded out;
    const std::string install = work.path() + "\\recorded" + (failCheckOf.empty() ? "" : "-rolled-back");
    build(files(earlierInstall()), install);
    out.before = read(install);
    {
        Recorder recorder(install, failCheckOf);
        Expected<installState> result = installFilesTransaction(stage, install, updateList());
        if (failCheckOf.empty()) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            EXPECT_TRUE(recorder.checkFailed());
            EXPECT_FALSE(result);
            if (!result) {
                EXPECT_TRUE(result.error().message().starts_with(
                    "installatie mislukt; vorige programmabestanden zijn teruggezet: controle na plaatsing faalde voor " +
                    failCheckOf))
                    << result.error().message();
            }
        }
        EXPECT_TRUE(recorder.outside().empty()) << "changed outside the install folder: " << recorder.outside()[0];
        out.ops = recorder.ops();
    }
    out.after = read(install);
    testing::forEachEntry(install + "\\Update\\InstallerRollback", [&](const std::string& rel, bool isDirectory) {
        if (isDirectory && rel.find('\\') == std::string::npos) out.backupName = rel;
    });
    return out;
}

TEST(CrashConsistency, PowerLossAtEveryPointOfAnUpdate) {
    const auto start = std::chrono::steady_clock::now();
    WorkDir work;
    const std::string stage = work.path() + "\\stage";
    build(files(release()), stage);

    // The update as it succeeds, and as it rolls back when the check of the
    // last file fails.
    const struct {
        const char* what;
        std::string failCheckOf;
    } updates[] = {{"the update", ""}, {"the update rolled back", updateList().back()}};
    std::vector<Recorded> records;
    for (const auto& update : updates) records.push_back(recordUpdate(work, stage, update.failCheckOf));
    // The backup folder is named by the second: the next runs below must
    // not meet the recorded ones' names.
    Sleep(1100);

    Explorer explorer(work, stage);
    Explored total, control, backups;
    size_t points = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const Recorded& recorded = records[i];
        SCOPED_TRACE(updates[i].what);
        ASSERT_FALSE(recorded.backupName.empty());
        const CrashModel model(recorded.before, recorded.ops);
        // The model, given every call and every byte, is the folder the run
        // left.
        const DiskState whole = model.whole(recorded.ops.size());
        EXPECT_EQ(whole.folders, recorded.after.folders);
        EXPECT_EQ(whole.files, recorded.after.files);

        // The record holds what the crash model is about.
        std::map<DiskOp::Kind, unsigned> kinds;
        unsigned plainMoves = 0;
        for (const DiskOp& op : recorded.ops) {
            ++kinds[op.kind];
            if (op.kind == DiskOp::Kind::move && !op.writeThrough) ++plainMoves;
        }
        for (DiskOp::Kind kind : {DiskOp::Kind::open, DiskOp::Kind::write, DiskOp::Kind::flush, DiskOp::Kind::close,
                                  DiskOp::Kind::move, DiskOp::Kind::makeDirectory}) {
            EXPECT_GT(kinds[kind], 0u) << describe(DiskOp{.kind = kind});
        }
        EXPECT_GT(plainMoves, 0u);
        EXPECT_GT(kinds[DiskOp::Kind::move], plainMoves);
        if (!updates[i].failCheckOf.empty()) {
            EXPECT_GT(kinds[DiskOp::Kind::remove], 0u);  // the new files undone
        }

        const Explored explored = explorer.explore(model, recorded.backupName);
        // The control: every copy moved into place before it is flushed,
        // the incoming ones and the rollback's restore files.
        const Explored careless = explorer.explore(
            CrashModel(recorded.before,
                       crash::flushedAfterTheMove(crash::flushedAfterTheMove(recorded.ops, ".install-new"), ".rollback")),
            recorded.backupName);
        // The second control: every original replaced before its backup's
        // flush has finished.
        const Explored unwaited = explorer.explore(
            CrashModel(recorded.before, crash::backedUpAfterTheMove(recorded.ops, "Update\\InstallerRollback")),
            recorded.backupName);
        size_t mostUnflushed = 0;
        for (size_t made = 0; made < model.points(); ++made) {
            mostUnflushed = std::max(mostUnflushed, model.unflushedFiles(made));
        }
        std::printf("[ info ] %s: %zu calls recorded, %zu crash states, %zu of them different on disk, %zu "
                    "violations; at most %zu file(s) with unflushed data at once; control %zu states, %zu "
                    "violations; control of the backups %zu states, %zu violations\n",
                    updates[i].what, recorded.ops.size(), explored.states, explored.distinct, explored.violating,
                    mostUnflushed, careless.states, careless.violating, unwaited.states, unwaited.violating);
        points += model.points();
        total.states += explored.states;
        total.violating += explored.violating;
        total.shown.insert(total.shown.end(), explored.shown.begin(), explored.shown.end());
        control.states += careless.states;
        control.violating += careless.violating;
        control.shown.insert(control.shown.end(), careless.shown.begin(), careless.shown.end());
        EXPECT_GT(careless.violating, 0u);
        backups.states += unwaited.states;
        backups.violating += unwaited.violating;
        if (backups.shown.empty()) backups.shown = unwaited.shown;
        EXPECT_GT(unwaited.violating, 0u);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("explored %zu crash states of an update at %zu points, %zu invariant violations; control (moved "
                "before flushed): %zu violations; control (replaced before its backup's flush finished): %zu "
                "violations\n",
                total.states, points, total.violating, control.violating, backups.violating);
    std::printf("[ info ] %lld ms\n", static_cast<long long>(took.count()));
    for (const std::string& text : total.shown) ADD_FAILURE() << text;
    EXPECT_EQ(total.violating, 0u);
    if (!control.shown.empty()) std::printf("[ info ] the control, for one: %s\n", control.shown[0].c_str());
    if (!backups.shown.empty()) {
        std::printf("[ info ] the control of the backups, for one: %s\n", backups.shown[0].c_str());
    }
}

}  // namespace
}  // namespace korva
