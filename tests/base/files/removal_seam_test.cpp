// The tree removals as the file layer's seam sees them: every entry is opened
// as itself, whatever Wine makes of the flag, and a folder that its file
// system will not list through its handle still goes whole.
//
// Built with the seam of the file layer (base/files/fault_seam.h,
// KORVA_FAULT_SEAM), as the fault test is.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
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
    size_t bytes = 0;  // a listing's buffer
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
        calls.push_back({info.call, info.path != nullptr ? toUtf8(info.path) : std::string(), info.file, info.flags,
                         info.bytes.size()});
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

// Every entry of a tree removal, its top included, is opened by its name
// relative to the handle of the folder above it, asking for what stands at
// the name itself: a link as the link. (Wine follows links all the same, so
// only the flag, seen here, tells.) Only the folder above the top is opened
// by its path, to reach the top from it.
TEST(TreeRemovalSeam, EveryEntryIsOpenedInItsFolderAsItself) {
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
            if (!isUnder(call.path, top)) continue;
            EXPECT_NE(call.call, seam::Call::open) << removalName(removal) << " opened " << call.path << " by its path";
            if (call.call != seam::Call::openIn) continue;
            ++opens;
            EXPECT_NE(call.file, nullptr) << removalName(removal) << ": " << call.path;
            EXPECT_NE(call.flags & FILE_OPEN_REPARSE_POINT, 0u)
                << removalName(removal) << " opened " << call.path << " following a link";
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

// A listing asks for no more than a network share takes (SMB servers refuse
// a directory query beyond 64 KiB), and one that a file system refuses at its
// size, in either form, is asked again for less: the tree still goes whole.
TEST(TreeRemovalSeam, AListingRefusedAtItsSizeIsAskedForLess) {
    constexpr size_t smbLimit = 64 * 1024;
    struct Case {
        size_t refusedAbove;  // a listing through a buffer larger than this is refused
        bool withoutFileIds;  // the listing with file IDs refused at every size too
    };
    for (const Case& c : {Case{16 * 1024, false}, Case{16 * 1024, true}}) {
        for (Removal removal : {Removal::removeAll, Removal::removeAllUnlessHeld}) {
            testing::TempDir root;
            const std::string top = root / "KorvaLendoRelease-79";
            const std::vector<std::string> files = makeTree(top);
            unsigned refused = 0;
            size_t largest = 0;
            Status removed;
            {
                Recorder recorder([&](const seam::CallInfo& info) -> DWORD {
                    if (info.call != seam::Call::list || info.file == nullptr || info.path == nullptr) return 0;
                    largest = std::max(largest, info.bytes.size());
                    if (info.bytes.size() > c.refusedAbove || (c.withoutFileIds && listsWithFileIds(info))) {
                        ++refused;
                        return ERROR_INVALID_PARAMETER;  // as an SMB server answers
                    }
                    return 0;
                });
                removed = removeTree(removal, top, files);
            }
            const std::string label = std::string(removalName(removal)) + ", refused above " +
                                      std::to_string(c.refusedAbove) + (c.withoutFileIds ? ", without file IDs" : "");
            EXPECT_GT(refused, 0u) << label;
            EXPECT_LE(largest, smbLimit) << label;
            EXPECT_FALSE(removed) << label << ": " << removed->message();
            EXPECT_FALSE(isDirectory(top)) << label;
        }
    }
}

// Notes the access each handle was opened with, and the access of each
// handle a removal was made through.
class RemovalAccess : public seam::Observer {
public:
    RemovalAccess() { seam::setObserver(this); }
    ~RemovalAccess() override { seam::setObserver(nullptr); }
    RemovalAccess(const RemovalAccess&) = delete;
    RemovalAccess& operator=(const RemovalAccess&) = delete;

    DWORD before(const seam::CallInfo& info) override {
        if (info.call == seam::Call::remove && info.file != nullptr) {
            removed[toUtf8(info.path)] = access_.count(info.file) ? access_[info.file] : 0;
        }
        return 0;
    }
    void after(const seam::CallInfo& info, const seam::CallResult& result) override {
        if ((info.call == seam::Call::open || info.call == seam::Call::openIn) && result.succeeded) {
            access_[result.file] = info.access;
        }
    }
    std::map<std::string, DWORD> removed;  // by the path the removal names

private:
    std::map<HANDLE, DWORD> access_;
};

// A folder the run made goes even when another program set it read-only
// meanwhile (Windows refuses to remove a read-only folder): it is removed
// through a handle that may read and clear its attributes, as a read-only
// file is (makeTree's), whose removal every test above shows. That holds for
// the folders mkdirAll made for the install folder and for the staging
// folder, through the handle that made and held it. (Wine keeps no
// read-only attribute on a folder, so the handle's rights are what can be
// seen here.)
TEST(TreeRemovalSeam, AMadeFolderIsRemovedWithTheRightToClearReadOnly) {
    constexpr DWORD clearReadOnly = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    testing::TempDir root;
    std::vector<MadeFolder> made;
    const std::string staging = root / "KorvaLendoRelease-80";
    RemovalAccess seen;
    ASSERT_FALSE(mkdirAll(root / "Programs\\KorvaLendo", &made));
    ASSERT_EQ(made.size(), 2u);
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        Status removed = removeMadeFolder(*folder);
        EXPECT_FALSE(removed) << folder->path << ": " << removed->message();
        EXPECT_FALSE(isDirectory(folder->path)) << folder->path;
    }
    {
        Expected<HeldDirectory> held = makeHeldDirectory(staging);
        ASSERT_TRUE(held) << held.error().message();
        ASSERT_FALSE(mkdirAll(staging + "\\Resources"));
        Status removed = held->remove();
        EXPECT_FALSE(removed) << removed->message();
        EXPECT_FALSE(isDirectory(staging));
    }
    std::vector<std::string> folders = {made[1].path, made[0].path, staging, staging + "\\Resources"};
    for (const std::string& folder : folders) {
        auto removal = seen.removed.find(toUtf8(winPath(folder)));
        ASSERT_NE(removal, seen.removed.end()) << folder << " not removed through a handle";
        EXPECT_EQ(removal->second & clearReadOnly, clearReadOnly) << folder;
    }
}

// The staging folder's life, each of its file-system calls failed in turn
// (a device error): a folder that could not be made and held is not left
// behind, and its removal through its own handle reports success exactly
// when the folder is gone.
TEST(TreeRemovalSeam, EveryCallOfAHeldFoldersLifeFailedInTurn) {
    testing::TempDir root;
    unsigned points = 0;
    for (unsigned n = 1;; ++n) {
        const std::string path = root / ("KorvaLendoRelease-" + std::to_string(n));
        unsigned calls = 0;
        bool made = false;
        Status removed;
        {
            Recorder recorder([&](const seam::CallInfo&) -> DWORD { return ++calls == n ? ERROR_IO_DEVICE : 0; });
            Expected<HeldDirectory> held = makeHeldDirectory(path);
            made = held.has_value();
            if (held) {
                seam::setObserver(nullptr);  // the test's own files
                EXPECT_FALSE(mkdirAll(path + "\\Resources"));
                EXPECT_FALSE(writeFile(path + "\\Resources\\Voorbeelddata.json", "{}"));
                seam::setObserver(&recorder);
                removed = held->remove();
            } else {
                EXPECT_EQ(held.error().code(), static_cast<DWORD>(ERROR_IO_DEVICE)) << held.error().message();
            }
        }
        if (calls < n) {
            // Nothing failed: the whole life went through.
            EXPECT_TRUE(made);
            EXPECT_FALSE(removed) << removed->message();
            EXPECT_FALSE(isDirectory(path));
            break;
        }
        ++points;
        const std::string label = "call " + std::to_string(n);
        if (!made) {
            EXPECT_FALSE(isDirectory(path)) << label << ": a folder that was not held stayed";
        } else {
            EXPECT_EQ(!removed, !isDirectory(path)) << label << ": " << testing::outcome(removed);
        }
        if (isDirectory(path)) ignoreFailure(removeAll(path));
    }
    std::printf("[ info ] failed each of %u calls of a held folder's life\n", points);
    EXPECT_GT(points, 0u);
}

}  // namespace
}  // namespace korva
