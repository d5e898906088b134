// The tree removals as the file layer's seam sees them: every entry is opened
// as itself, whatever Wine makes of the flag, and a folder that its file
// system will not list through its handle still goes whole.
//
// Built with the seam of the file layer (base/files/fault_seam.h,
// KORVA_FAULT_SEAM), as the fault test is.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files/fault_seam.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/text.h"
#include "tests/support/placement_invariants.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

// A call as the recorder saw it.
struct Seen {
    seam::Call call{};
    std::string path;
    HANDLE file = nullptr;
    DWORD flags = 0;
};

// Records every call; fails those that `refuse` gives a code for.
class Recorder : public seam::Observer {
public:
    using Refusal = std::function<DWORD(const seam::CallInfo&)>;
    explicit Recorder(Refusal refuse = nullptr) : refuse_(std::move(refuse)) { seam::setObserver(this); }
    ~Recorder() override { seam::setObserver(nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    DWORD before(const seam::CallInfo& info) override {
        calls.push_back({info.call, info.path != nullptr ? toUtf8(info.path) : std::string(), info.file, info.flags});
        return refuse_ ? refuse_(info) : 0;
    }
    std::vector<Seen> calls;

private:
    Refusal refuse_;
};

// A tree as the installer leaves one: nested folders, files, a read-only
// file, and a name beyond the classic length limit. Its files, relative to
// the top.
std::vector<std::string> makeTree(const std::string& top) {
    EXPECT_FALSE(mkdirAll(top + "\\Resources\\Help\\Screenshots"));
    EXPECT_FALSE(writeFile(top + "\\KorvaLendo.exe", "exe"));
    EXPECT_FALSE(writeFile(top + "\\Resources\\Voorbeelddata.json", "{}"));
    EXPECT_FALSE(writeFile(top + "\\Resources\\Help\\Screenshots\\01-startscherm.png", "png"));
    const std::string readOnly = top + "\\Resources\\Help\\alleen-lezen.txt";
    EXPECT_FALSE(writeFile(readOnly, "vast"));
    EXPECT_TRUE(SetFileAttributesW(winPath(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    std::string deep = top + "\\Resources";
    while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
    EXPECT_FALSE(mkdirAll(deep));
    EXPECT_FALSE(writeFile(deep + "\\diep.txt", "diep"));
    return {"KorvaLendo.exe", "Resources\\Voorbeelddata.json", "Resources\\Help\\Screenshots\\01-startscherm.png",
            "Resources\\Help\\alleen-lezen.txt", deep.substr(top.size() + 1) + "\\diep.txt"};
}

// The tree removals: a folder removed with all it holds (the run's own
// staging folder, the uninstall mode's Resources), a leftover staging folder
// that no run holds, and the staged copies removed one by one as they are
// placed (their folders stay, for the staging folder's removal).
enum class Removal { removeAll, removeAllUnlessHeld, stagedCopies };
const char* removalName(Removal r) {
    const char* names[] = {"removeAll", "removeAllUnlessHeld", "stagedCopies"};
    return names[static_cast<int>(r)];
}

Status removeTree(Removal removal, const std::string& top, const std::vector<std::string>& files) {
    switch (removal) {
        case Removal::removeAll: return removeAll(top);
        case Removal::removeAllUnlessHeld: return removeAllUnlessHeld(top);
        case Removal::stagedCopies: break;
    }
    Expected<OwnTree> tree = OwnTree::open(top);
    if (!tree) return tree.error();
    for (const std::string& rel : files) {
        if (Status err = tree->removeFile(rel)) return err;
    }
    return {};
}

bool isUnder(const std::string& path, const std::string& top) {
    // Paths reach the seam in their Windows form, long ones with the
    // extended-length prefix.
    std::string p = path;
    if (p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
    std::string t = top;
    if (t.rfind("\\\\?\\", 0) == 0) t = t.substr(4);
    return p.size() >= t.size() && _strnicmp(p.c_str(), t.c_str(), t.size()) == 0 &&
           (p.size() == t.size() || p[t.size()] == '\\');
}

// Every open of a tree removal at or under the tree's top asks for what
// stands at the name itself: a link as the link. (Wine follows links all the
// same, so only the flag, seen here, tells.) The folder above the top is
// opened as the path reaches it, to learn where the top stands.
TEST(TreeRemovalSeam, EveryOpenAsksForTheLinkItself) {
    for (Removal removal : {Removal::removeAll, Removal::removeAllUnlessHeld, Removal::stagedCopies}) {
        testing::TempDir root;
        const std::string top = root / "KorvaLendoRelease-77";
        const std::vector<std::string> files = makeTree(top);
        std::vector<Seen> calls;
        Status removed;
        {
            Recorder recorder;
            removed = removeTree(removal, top, files);
            calls = std::move(recorder.calls);
        }
        EXPECT_FALSE(removed) << removalName(removal) << ": " << removed->message();
        if (removal == Removal::stagedCopies) {
            EXPECT_TRUE(testing::readTree(top).empty()) << removalName(removal);
        } else {
            EXPECT_FALSE(isDirectory(top)) << removalName(removal);
        }
        unsigned opens = 0;
        for (const Seen& call : calls) {
            if (call.call != seam::Call::open || !isUnder(call.path, top)) continue;
            ++opens;
            EXPECT_NE(call.flags & FILE_FLAG_OPEN_REPARSE_POINT, 0u)
                << removalName(removal) << " opened " << call.path << " following a link";
            EXPECT_NE(call.flags & FILE_FLAG_BACKUP_SEMANTICS, 0u) << removalName(removal) << ": " << call.path;
        }
        // Every file, and for a whole tree its top and folders too.
        EXPECT_GE(opens, removal == Removal::stagedCopies ? 6u : 12u) << removalName(removal);
    }
}

bool listsWithFileIds(const seam::CallInfo& info) {
    return info.call == seam::Call::list && info.file != nullptr && info.path != nullptr &&
           (info.flags == FileIdBothDirectoryRestartInfo || info.flags == FileIdBothDirectoryInfo);
}

// A file system that does not list a folder with its entries' file IDs (the
// class refused, as another system's file system or a network share may)
// still has the whole tree removed, listed through each folder's handle all
// the same. One that lists no folder through its handle at all has nothing
// removed, and the failure says so.
TEST(TreeRemovalSeam, ATreeListedWithoutFileIdsGoesWhole) {
    struct Case {
        DWORD code;
        bool everyListing;  // every listing through a handle refused, not only the one with file IDs
    };
    for (const Case& c : {Case{ERROR_INVALID_PARAMETER, false}, Case{ERROR_NOT_SUPPORTED, false},
                          Case{ERROR_INVALID_FUNCTION, false}, Case{ERROR_INVALID_PARAMETER, true}}) {
        for (Removal removal : {Removal::removeAll, Removal::removeAllUnlessHeld}) {
            testing::TempDir root;
            const std::string top = root / "KorvaLendoRelease-78";
            const std::vector<std::string> files = makeTree(top);
            unsigned refused = 0;
            Status removed;
            {
                Recorder recorder([&](const seam::CallInfo& info) -> DWORD {
                    const bool throughHandle =
                        info.call == seam::Call::list && info.file != nullptr && info.path != nullptr;
                    if (listsWithFileIds(info) || (c.everyListing && throughHandle)) {
                        ++refused;
                        return c.code;
                    }
                    return 0;
                });
                removed = removeTree(removal, top, files);
            }
            const std::string label = std::string(removalName(removal)) + ", listing refused with " +
                                      std::to_string(c.code) + (c.everyListing ? " in every form" : "");
            EXPECT_GT(refused, 0u) << label;
            if (c.everyListing) {
                ASSERT_TRUE(removed) << label;
                EXPECT_EQ(removed->message(), "list " + top + ": " + testing::systemText(c.code)) << label;
                EXPECT_TRUE(fileExists(top + "\\KorvaLendo.exe")) << label;
                EXPECT_TRUE(fileExists(top + "\\Resources\\Voorbeelddata.json")) << label;
            } else {
                EXPECT_FALSE(removed) << label << ": " << removed->message();
                EXPECT_FALSE(isDirectory(top)) << label;
            }
            EXPECT_TRUE(isDirectory(root.path())) << label;
        }
    }
}

}  // namespace
}  // namespace korva
