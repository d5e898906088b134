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
#include "base/text.h"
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
// file, and a name beyond the classic length limit.
void makeTree(const std::string& top) {
    ASSERT_FALSE(mkdirAll(top + "\\Resources\\Help\\Screenshots"));
    ASSERT_FALSE(writeFile(top + "\\KorvaLendo.exe", "exe"));
    ASSERT_FALSE(writeFile(top + "\\Resources\\Voorbeelddata.json", "{}"));
    ASSERT_FALSE(writeFile(top + "\\Resources\\Help\\Screenshots\\01-startscherm.png", "png"));
    const std::string readOnly = top + "\\Resources\\Help\\alleen-lezen.txt";
    ASSERT_FALSE(writeFile(readOnly, "vast"));
    ASSERT_TRUE(SetFileAttributesW(winPath(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    std::string deep = top + "\\Resources";
    while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
    ASSERT_FALSE(mkdirAll(deep));
    ASSERT_FALSE(writeFile(deep + "\\diep.txt", "diep"));
}

// The tree removals: a folder removed with all it holds (the run's own
// staging folder, the uninstall mode's Resources), and a leftover staging
// folder that no run holds.
enum class Removal { removeAll, removeAllUnlessHeld };
const char* removalName(Removal r) { return r == Removal::removeAll ? "removeAll" : "removeAllUnlessHeld"; }

Status removeTree(Removal removal, const std::string& top) {
    return removal == Removal::removeAll ? removeAll(top) : removeAllUnlessHeld(top);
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
    for (Removal removal : {Removal::removeAll, Removal::removeAllUnlessHeld}) {
        testing::TempDir root;
        const std::string top = root / "KorvaLendoRelease-77";
        makeTree(top);
        std::vector<Seen> calls;
        Status removed;
        {
            Recorder recorder;
            removed = removeTree(removal, top);
            calls = std::move(recorder.calls);
        }
        EXPECT_FALSE(removed) << removalName(removal) << ": " << removed->message();
        EXPECT_FALSE(isDirectory(top)) << removalName(removal);
        unsigned opens = 0;
        for (const Seen& call : calls) {
            if (call.call != seam::Call::open || !isUnder(call.path, top)) continue;
            ++opens;
            EXPECT_NE(call.flags & FILE_FLAG_OPEN_REPARSE_POINT, 0u)
                << removalName(removal) << " opened " << call.path << " following a link";
            EXPECT_NE(call.flags & FILE_FLAG_BACKUP_SEMANTICS, 0u) << removalName(removal) << ": " << call.path;
        }
        // The top, its three folders and the deep ones, and every file.
        EXPECT_GE(opens, 12u) << removalName(removal);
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
            makeTree(top);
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
                removed = removeTree(removal, top);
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
