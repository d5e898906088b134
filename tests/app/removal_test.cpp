// What the installer removes is its own: no tree removal follows a link, the
// sweep of staging folders leaves another account's, and a staging folder is
// private to the user who made it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/driver.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/paths.h"
#include "base/files/security.h"
#include "base/handle.h"
#include "base/text.h"
#include "tests/support/testing.h"
#include "tests/support/unix_shell.h"

namespace korva {
namespace {

using testing::LinkKind;

// The three tree removals: the run's own staging folder at its end, the
// sweep of leftover staging folders at a run's start, and the uninstall
// mode's Resources folder; and the staged copies removed one by one as their
// files are placed. Each is the call the installer makes.
enum class Removal { stagingAtRunEnd, sweep, uninstallResources, stagedCopies };

struct LinkCase {
    Removal removal;
    LinkKind kind;
    bool atTop;  // the link stands where the tree's top is; else inside a real one
};

std::string caseName(const LinkCase& c) {
    const char* removal[] = {"StagingAtRunEnd", "Sweep", "UninstallResources", "StagedCopies"};
    const char* kind[] = {"Junction", "DirectorySymlink", "FileSymlink"};
    return std::string(removal[static_cast<int>(c.removal)]) + "_" + kind[static_cast<int>(c.kind)] +
           (c.atTop ? "_AtTheTop" : "_Inside");
}

void PrintTo(const LinkCase& c, std::ostream* out) { *out << caseName(c); }

class TreeRemovalLinks : public ::testing::TestWithParam<LinkCase> {};

// The user's folder with a file in it, and a link to it (or, for a file link,
// to the file) in the installer's way: the file survives every removal.
TEST_P(TreeRemovalLinks, WhatALinkPointsAtSurvives) {
    const LinkCase& c = GetParam();
    testing::TempDir root;
    const std::string documents = root / "Documenten";
    const std::string precious = documents + "\\belangrijk.txt";
    ASSERT_FALSE(mkdirAll(documents));
    testing::writeText(precious, "van de gebruiker");
    const std::string target = c.kind == LinkKind::fileSymlink ? precious : documents;

    const std::string temp = root / "Temp";
    std::string top = c.removal == Removal::uninstallResources ? root / "Programs\\KorvaLendo\\Resources"
                                                               : temp + "\\KorvaLendoRelease-4242";
    ASSERT_FALSE(mkdirAll(parentPath(top)));
    ASSERT_FALSE(mkdirAll(temp));
    // The run's own staging folder, made and held as a run makes it, unless
    // a link stands in its place (where a run would make another).
    std::optional<HeldDirectory> held;
    if (c.removal == Removal::stagingAtRunEnd && !c.atTop) {
        Expected<HeldDirectory> made = makeStagingDirectory(temp);
        ASSERT_TRUE(made) << made.error().message();
        top = made->path();
        held.emplace(std::move(*made));
    }
    std::string own;  // a file of the tree's own, beside an inner link
    std::string reason;
    if (c.atTop) {
        reason = testing::makeLink(c.kind, top, target);
    } else {
        ASSERT_FALSE(mkdirAll(top + "\\Help"));
        own = top + "\\Help\\01.png";
        testing::writeText(own, "eigen bestand");
        reason = testing::makeLink(c.kind, top + "\\Help\\Koppeling", target);
    }
    if (!reason.empty()) GTEST_SKIP() << reason;

    switch (c.removal) {
        case Removal::stagingAtRunEnd:
            ignoreFailure(held ? held->remove() : removeAll(top));
            break;
        case Removal::uninstallResources:
            ignoreFailure(removeAll(top));
            break;
        case Removal::sweep:
            removeStaleStagingDirectories(temp);
            break;
        case Removal::stagedCopies:
            // The link stands where a staged copy's name is, or where the
            // staging folder is.
            if (Expected<OwnTree> staging = OwnTree::open(top)) {
                ignoreFailure(staging->removeFile("Help\\Koppeling"));
                ignoreFailure(staging->removeFile("Help\\01.png"));
            }
            break;
    }

    EXPECT_TRUE(isDirectory(documents));
    EXPECT_TRUE(fileExists(precious));
    EXPECT_EQ(testing::readText(precious), "van de gebruiker");
    if (!own.empty()) {
        EXPECT_FALSE(fileExists(own)) << "the tree's own file stayed";
    }
}

std::vector<LinkCase> linkCases() {
    std::vector<LinkCase> cases;
    for (Removal removal :
         {Removal::stagingAtRunEnd, Removal::sweep, Removal::uninstallResources, Removal::stagedCopies}) {
        for (LinkKind kind : {LinkKind::junction, LinkKind::directorySymlink, LinkKind::fileSymlink}) {
            for (bool atTop : {true, false}) cases.push_back({removal, kind, atTop});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Removals, TreeRemovalLinks, ::testing::ValuesIn(linkCases()),
                         [](const auto& info) { return caseName(info.param); });

// What is the tree's own goes whole: nested folders, a read-only file, and
// paths beyond the classic length limit (a deep profile's staging folder or
// Resources), wherever the tree's own folder lies that deep or not.
TEST(TreeRemoval, RemovesEveryOwnEntry) {
    testing::TempDir root;
    for (size_t depth : {0u, 200u, 300u}) {
        std::string folder = root.path();
        while (folder.size() < depth) folder += "\\" + std::string(40, 'd');
        const std::string top = folder + "\\Resources";
        ASSERT_FALSE(mkdirAll(top + "\\Help\\Screenshots"));
        ASSERT_FALSE(writeFile(top + "\\Voorbeelddata.json", "{}"));
        ASSERT_FALSE(writeFile(top + "\\Help\\Screenshots\\01-startscherm.png", "png"));
        const std::string readOnly = top + "\\Help\\alleen-lezen.txt";
        ASSERT_FALSE(writeFile(readOnly, "vast"));
        ASSERT_TRUE(SetFileAttributesW(winPath(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));

        Status removed = removeAll(top);
        EXPECT_FALSE(removed) << depth << ": " << removed->message();
        EXPECT_FALSE(isDirectory(top)) << depth;
        EXPECT_TRUE(isDirectory(folder)) << depth;
    }
}

// A path in the form that no path rule changes: a last element ending in a
// dot or a blank stays as it is.
std::wstring literal(const std::string& path) { return L"\\\\?\\" + toWide(path); }

// Names that the plain path form would change: a trailing dot or blank is
// dropped there, so that "file." and "file " would both name "file".
const char* const changedNames[] = {"dot.", "blank ", "file.", "file "};

// Makes a folder at the path, and in it a file of each such name and a
// folder "map." holding them again.
void plantChangedNames(const std::string& folder) {
    ASSERT_TRUE(CreateDirectoryW(literal(folder).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << folder;
    ASSERT_TRUE(CreateDirectoryW(literal(folder + "\\map.").c_str(), nullptr)) << folder;
    for (const std::string& in : {folder, folder + "\\map."}) {
        for (const char* name : changedNames) {
            UniqueHandle file(CreateFileW(literal(in + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(file) << in << "\\" << name;
        }
    }
}

// What stands directly in the folder, the names as they are, listed through
// a handle that shares everything (a live run holds its staging folder
// against removal).
std::vector<std::string> literalNamesIn(const std::string& folder) {
    UniqueHandle handle(CreateFileW(literal(folder).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return {"(cannot open " + folder + ")"};
    std::vector<std::string> names;
    alignas(8) static unsigned char buffer[64 * 1024];
    for (auto kind = FileFullDirectoryRestartInfo;
         GetFileInformationByHandleEx(handle.get(), kind, buffer, sizeof buffer); kind = FileFullDirectoryInfo) {
        for (size_t at = 0;;) {
            const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + at);
            std::string name = toUtf8(std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
            if (name != "." && name != "..") names.push_back(name);
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A staging folder holding names that a path form would change, in a TEMP
// whose own name ends in a blank or not: the run's own at its end, a leftover
// at the next run's sweep, and the uninstall mode's Resources each go whole,
// and nothing lands beside TEMP in the folder a path form would name.
TEST(TreeRemoval, NamesAPathFormWouldChangeGoWhole) {
    enum class Way { stagingAtRunEnd, sweep, uninstallResources };
    const char* wayName[] = {"staging at the run's end", "sweep", "uninstall Resources"};
    for (const char* tempName : {"Temp", "Temp "}) {
        for (Way way : {Way::stagingAtRunEnd, Way::sweep, Way::uninstallResources}) {
            const std::string label = std::string(wayName[static_cast<int>(way)]) + " in \"" + tempName + "\"";
            testing::TempDir root;
            const std::string temp = root / tempName;
            ASSERT_TRUE(CreateDirectoryW(literal(temp).c_str(), nullptr)) << label;
            std::optional<HeldDirectory> held;
            std::string top = temp + "\\KorvaLendoRelease-4243";
            if (way == Way::stagingAtRunEnd) {
                Expected<HeldDirectory> made = makeStagingDirectory(temp);
                ASSERT_TRUE(made) << label << ": " << made.error().message();
                top = made->path();
                held.emplace(std::move(*made));
            } else if (way == Way::uninstallResources) {
                top = temp + "\\Resources";
            }
            plantChangedNames(top);
            ASSERT_EQ(literalNamesIn(top),
                      (std::vector<std::string>{"blank ", "dot.", "file ", "file.", "map."}))
                << label;

            Status removed;
            switch (way) {
                case Way::stagingAtRunEnd: removed = held->remove(); break;
                case Way::sweep: removeStaleStagingDirectories(temp); break;
                case Way::uninstallResources: removed = removeAll(top); break;
            }
            EXPECT_FALSE(removed) << label << ": " << removed->message();
            EXPECT_TRUE(literalNamesIn(temp).empty()) << label << ": " << literalNamesIn(temp).front();
            EXPECT_EQ(literalNamesIn(root.path()), std::vector<std::string>{tempName}) << label;
        }
    }
}

// In a TEMP that other accounts share, a staging folder another account made
// stays; the user's own goes.
TEST(StagingSweep, PassesOverAFolderOfAnotherOwner) {
    testing::TempDir temp;
    const std::string theirs = temp / "KorvaLendoRelease-55";
    const std::string mine = temp / "KorvaLendoRelease-56";
    for (const std::string& folder : {theirs, mine}) {
        ASSERT_FALSE(mkdirAll(folder));
        testing::writeText(folder + "\\VERSION.txt", "0.19.1\n");
    }
    if (std::string reason = testing::giveToAnotherOwner(theirs); !reason.empty()) GTEST_SKIP() << reason;

    removeStaleStagingDirectories(temp.path());

    EXPECT_TRUE(fileExists(theirs + "\\VERSION.txt"));
    EXPECT_FALSE(isDirectory(mine));
}

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::string result = toUtf8(text);
    LocalFree(text);
    return result;
}

// The access list of what stands at the path: each entry's SID, mask and
// flags, and the descriptor's control bits.
struct Access {
    std::string owner;
    std::vector<std::tuple<std::string, ACCESS_MASK, BYTE>> allowed;
    int others = 0;  // entries that allow nothing (denials, audits)
    SECURITY_DESCRIPTOR_CONTROL control = 0;
};

Access accessOf(const std::string& path) {
    Access access;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                       &dacl, nullptr, &descriptor);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS)) << path;
    if (code != ERROR_SUCCESS) return access;
    access.owner = sidText(owner);
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &access.control, &revision);
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ++access.others;
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        access.allowed.emplace_back(sidText(&allowed->SidStart), allowed->Mask, header->AceFlags);
    }
    LocalFree(descriptor);
    return access;
}

// The staging folder is made private: owned by the user, with full control
// for the user and SYSTEM alone, passed on to what is made in it, and nothing
// taken from TEMP's own list. Wine keeps what it is given and shows it back,
// but enforces none of it.
TEST(StagingDirectory, IsPrivateToTheUser) {
    testing::TempDir temp;
    auto staging = makeStagingDirectory(temp.path());
    ASSERT_TRUE(staging) << staging.error().message();
    Expected<std::wstring> user = currentUserSid();
    ASSERT_TRUE(user) << user.error().message();
    const std::string me = toUtf8(*user);

    Access folder = accessOf(staging->path());
    EXPECT_EQ(folder.owner, me);
    EXPECT_EQ(folder.others, 0);
    using Allowed = std::tuple<std::string, ACCESS_MASK, BYTE>;
    std::vector<Allowed> expected = {{me, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
                                     {"S-1-5-18", FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE}};
    std::sort(folder.allowed.begin(), folder.allowed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.allowed, expected) << "no other account, nothing inherited from TEMP";

    // Wine shows the list back without its protection from inheritance:
    // the descriptor the folder is made with carries it.
    Expected<SecurityDescriptor> made = privateFolderSecurity();
    ASSERT_TRUE(made) << made.error().message();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(made->attributes()->lpSecurityDescriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "TEMP's list may be passed on to it";
}

}  // namespace
}  // namespace korva
