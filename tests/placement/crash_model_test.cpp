// The crash model on records small enough to list every state by hand.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/placement/crash_model.h"

namespace korva::crash {
namespace {

using Kind = DiskOp::Kind;

DiskOp create(unsigned file, std::string path) { return {.kind = Kind::open, .path = path, .file = file, .disposition = CREATE_ALWAYS}; }
DiskOp write(unsigned file, uint64_t offset, std::string bytes) {
    return {.kind = Kind::write, .file = file, .offset = offset, .bytes = bytes};
}
DiskOp flush(unsigned file) { return {.kind = Kind::flush, .file = file}; }
DiskOp close(unsigned file) { return {.kind = Kind::close, .file = file}; }
DiskOp move(std::string from, std::string to, bool writeThrough) {
    return {.kind = Kind::move, .path = from, .other = to, .writeThrough = writeThrough};
}

DiskState holding(std::string name, std::string content) {
    DiskState disk;
    disk.files[folded(name)] = {name, content, false};
    return disk;
}

// Each state the model allows as "name=content ..." (files by name).
std::set<std::string> shown(const CrashModel& model, size_t made) {
    std::set<std::string> out;
    for (const CrashState& state : model.statesAt(made)) {
        std::string text;
        for (const auto& [key, file] : state.disk.files) text += (text.empty() ? "" : " ") + file.name + "=" + file.content;
        out.insert(text);
    }
    return out;
}

// A copy placed under the name x, which holds "old", as the transaction
// places it (flushed, then moved) and as a careless one would (moved, then
// flushed).
std::vector<DiskOp> placed(bool writeThrough) {
    return {create(1, "x.new"), write(1, 0, "new"), flush(1), close(1), move("x.new", "x", writeThrough),
            create(2, "y"), flush(2)};
}

// A backup copy of x made, and x replaced by a written-through move before
// the backup's flush: the backup's data may be lost.
std::vector<DiskOp> backedUp() {
    return backedUpAfterTheMove({create(1, "b\\t\\x"), write(1, 0, "old"), flush(1), close(1), create(2, "x.new"),
                                 write(2, 0, "new"), flush(2), close(2), move("x.new", "x", true)},
                                "b");
}

TEST(CrashModel, TheStatesAfterEachCall) {
    struct Case {
        const char* what;
        std::vector<DiskOp> ops;
        size_t made;
        std::set<std::string> states;
    };
    const std::vector<DiskOp> twoWrites = {create(1, "a"), write(1, 0, "abcd"), write(1, 4, "efgh")};
    const Case cases[] = {
        {"nothing made", placed(false), 0, {"x=old"}},
        {"a new file's name may be lost, its unflushed data kept, torn or lost",
         twoWrites, 2, {"x=old", "a= x=old", "a=ab x=old", "a=abcd x=old"}},
        {"torn in the middle of a write and between writes", twoWrites, 3,
         {"x=old", "a= x=old", "a=ab x=old", "a=abcd x=old", "a=abcdef x=old", "a=abcdefgh x=old"}},
        {"flushed data is kept; the flush is no barrier for the names", placed(false), 3,
         {"x=old", "x=old x.new=new"}},
        {"closing makes nothing durable", placed(false), 4, {"x=old", "x=old x.new=new"}},
        {"a plain move may be lost until the next barrier", placed(false), 5, {"x=old", "x=old x.new=new", "x=new"}},
        {"the name operations reach the disk in order", placed(false), 6,
         {"x=old", "x=old x.new=new", "x=new", "x=new y="}},
        {"a flush of another file is no barrier either", placed(false), 7,
         {"x=old", "x=old x.new=new", "x=new", "x=new y="}},
        {"a written-through move is durable when it returns", placed(true), 5, {"x=new"}},
        {"a backup flushed after the move over its original", backedUp(), 8,
         {"b\\t\\x= x=new", "b\\t\\x=o x=new", "b\\t\\x=old x=new"}},
        {"moved before it is flushed", flushedAfterTheMove(placed(true), ".new"), 4,
         {"x=new", "x=n", "x="}},
    };
    for (const Case& c : cases) {
        CrashModel model(holding("x", "old"), c.ops);
        EXPECT_EQ(shown(model, c.made), c.states) << c.what;
    }
}

TEST(CrashModel, MovingTheFlushAfterTheMove) {
    std::vector<DiskOp> careless = flushedAfterTheMove(placed(true), ".new");
    std::vector<Kind> kinds;
    for (const DiskOp& op : careless) kinds.push_back(op.kind);
    // Only the incoming copy's flush moves; that of y stays.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::open, Kind::write, Kind::close, Kind::move, Kind::flush, Kind::open,
                                        Kind::flush}));
    EXPECT_EQ(careless[4].file, 1u);
}

TEST(CrashModel, MovingTheBackupsFlushAfterTheMoveOverItsOriginal) {
    std::vector<DiskOp> careless = backedUp();
    std::vector<Kind> kinds;
    for (const DiskOp& op : careless) kinds.push_back(op.kind);
    // Only the backup's flush moves, to after the move that replaces x.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::open, Kind::write, Kind::close, Kind::open, Kind::write, Kind::flush,
                                        Kind::close, Kind::move, Kind::flush}));
    EXPECT_EQ(careless[5].file, 2u);
    EXPECT_EQ(careless[8].file, 1u);
}

}  // namespace
}  // namespace korva::crash
