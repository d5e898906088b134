#include "payload/extract.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/handle.h"
#include "base/hash.h"
#include "base/text.h"
#include "payload/zip_reader.h"
#include "tests/support/testing.h"
#include "tools/zip_writer.h"

namespace korva {
namespace {

using testing::TempDir;
using Files = std::vector<std::string>;

constexpr std::string_view kDamaged = "de ingebouwde releasepayload is beschadigd";
constexpr std::string_view kInvalidPath = "ongeldig pad in releasepayload";
constexpr std::string_view kFileTooLarge = "releasebestand is onverwacht groot";
constexpr std::string_view kPayloadTooLarge = "releasepayload is onverwacht groot";

// Everything under root, relative, sorted; directories end in "\".
Files tree(const std::string& root, const std::string& prefix = "") {
    Files out;
    WIN32_FIND_DATAW data;
    UniqueFind find(FindFirstFileW(toWide(root + "\\*").c_str(), &data));
    if (!find) return out;
    do {
        std::string name = toUtf8(data.cFileName);
        if (name == "." || name == "..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out.push_back(prefix + name + "\\");
            Files inner = tree(root + "\\" + name, prefix + name + "\\");
            out.insert(out.end(), inner.begin(), inner.end());
        } else {
            out.push_back(prefix + name);
        }
    } while (FindNextFileW(find.get(), &data));
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) return UINT64_MAX;
    return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// The 16 required files under "payload/", each holding its own name, except
// those left out.
void addRequired(ZipWriter& w, std::initializer_list<std::string_view> leaveOut = {}) {
    for (std::string_view name : requiredReleaseFiles) {
        if (std::find(leaveOut.begin(), leaveOut.end(), name) == leaveOut.end()) {
            w.add("payload/" + std::string(name), name);
        }
    }
}


// The staging tree that holds exactly the required files and extra ones.
Files requiredTree(Files extra = {}) {
    extra.insert(extra.end(), requiredReleaseFiles.begin(), requiredReleaseFiles.end());
    std::sort(extra.begin(), extra.end());
    return extra;
}

Expected<Files> extract(const std::vector<uint8_t>& archive, const TempDir& staging) {
    return extractArchive(archive, hashBytes(archive), staging.path());
}

std::string errorText(const Expected<Files>& r) { return r ? "(success)" : r.error().message(); }

// Bytes that differ at every position and from one seed to the next, and
// that deflate cannot shrink.
std::string noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

TEST(ExtractArchive, ExtractsTheReleaseEntriesInArchiveOrder) {
    ZipWriter w;
    w.add("payload/Resources/Help/Screenshots/01-start.png", "png", {.method = 0});
    addRequired(w);
    w.add("PAYLOAD_SHA256.txt", "lijst");
    w.add("payload/Resources/", "");
    std::vector<uint8_t> archive = w.finish();
    TempDir staging;
    auto result = extract(archive, staging);
    ASSERT_TRUE(result) << errorText(result);
    Files expected = {"Resources\\Help\\Screenshots\\01-start.png"};
    for (std::string_view n : requiredReleaseFiles) expected.emplace_back(n);
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(tree(staging.path()), requiredTree({"Resources\\", "Resources\\Help\\", "Resources\\Help\\Screenshots\\",
                                                  "Resources\\Help\\Screenshots\\01-start.png"}));
    EXPECT_EQ(testing::readText(staging / "Resources\\Help\\Screenshots\\01-start.png"), "png");
    EXPECT_EQ(testing::readText(staging / "KorvaLendo.Energy.dll"), "KorvaLendo.Energy.dll");
}

// Names as archivers write them: UTF-8 with general purpose flag bit 11, or
// without it (Info-ZIP on Linux), land under their right name; a name in a
// DOS code page without the flag, or bytes that are no UTF-8 with it, are
// refused before anything is written, never extracted under a garbled name.
TEST(ExtractArchive, NamesAreUtf8OrRefusedBeforeAnythingIsWritten) {
    const std::string utf8 = "payload/Resources/Priv\xC3\xA9 overzicht.txt";  // "Privé overzicht.txt"
    const std::string codePage = "payload/Resources/Priv\x82 overzicht.txt";  // é in code page 437
    struct Case {
        std::string name;
        bool flag;
        bool extracted;
    } cases[] = {
        {utf8, true, true},
        {utf8, false, true},
        {codePage, false, false},
        {codePage, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.flag ? "flag, " : "no flag, ") << (c.extracted ? "UTF-8" : "not"));
        ZipWriter w;
        w.add("payload/eerst.txt", "eerst");
        w.add(c.name, "inhoud", {.utf8Flag = c.flag});
        addRequired(w);
        TempDir staging;
        auto result = extract(w.finish(), staging);
        if (c.extracted) {
            ASSERT_TRUE(result) << errorText(result);
            EXPECT_EQ((*result)[1], "Resources\\Priv\xC3\xA9 overzicht.txt");
            EXPECT_EQ(testing::readText(staging / "Resources\\Priv\xC3\xA9 overzicht.txt"), "inhoud");
        } else {
            EXPECT_EQ(errorText(result), kInvalidPath);
            EXPECT_EQ(tree(staging.path()), Files{});
        }
    }
}

// The name rules, each case after one ordinary entry and before the required
// files: what it adds to the list and to the staging directory, or the
// refusal that leaves only the ordinary entry's file.
TEST(ExtractArchive, NameRulesSkipExtractOrRefuse) {
    struct Case {
        std::string name;
        enum { skipped, extracted, refused } outcome;
        std::string listed;  // for extracted: the entry in the list
        std::string file;    // for extracted: where its file lands
    } cases[] = {
        {"payload/", Case::skipped, "", ""},
        {"payload/Resources/", Case::skipped, "", ""},
        {"docs/payload/", Case::skipped, "", ""},
        {"payloadX/a", Case::skipped, "", ""},
        {"xpayload/a", Case::skipped, "", ""},
        {"Payload/a", Case::skipped, "", ""},
        {"PAYLOAD_SHA256.txt", Case::skipped, "", ""},
        {"payload\\Resources\\", Case::skipped, "", ""},
        {"release/payload/Lees mij.txt", Case::extracted, "Lees mij.txt", "Lees mij.txt"},
        {"payload\\Resources\\a.png", Case::extracted, "Resources\\a.png", "Resources\\a.png"},
        {"a/mypayload/payload/b", Case::extracted, "payload\\b", "payload\\b"},
        {"payload/a/./b//c", Case::extracted, "a\\b\\c", "a\\b\\c"},
        {"payload/a/../b", Case::extracted, "b", "b"},
        {"payload/a/.", Case::extracted, "a", "a"},
        {"payload/a..b", Case::extracted, "a..b", "a..b"},
        {"payload//x/y", Case::extracted, "\\x\\y", "x\\y"},
        {"payload/.", Case::refused, "", ""},
        {"payload/..", Case::refused, "", ""},
        {"payload/../x", Case::refused, "", ""},
        {"payload/a/../../x", Case::refused, "", ""},
        {"payload/a/..", Case::refused, "", ""},
        {"payload/..data", Case::refused, "", ""},
        {"payload/C:/x", Case::refused, "", ""},
        {"payload/x:y", Case::refused, "", ""},
        {"payload///host/share/x", Case::refused, "", ""},
        {"payload/\\\\?\\C:\\x", Case::refused, "", ""},
        // A device prefix with one separator is not absolute; cleaned, it
        // stays in front with a "." or ".." behind it.
        {"payload/\\??\\.", Case::refused, "", ""},
        {"payload/\\??\\.\\x", Case::refused, "", ""},
        {"payload/\\??\\x", Case::refused, "", ""},
        {"payload\\..\\..\\Windows\\x.dll", Case::refused, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZipWriter w;
        w.add("payload/eerst.txt", "eerst");
        w.add(c.name, "inhoud");
        addRequired(w);
        TempDir staging;
        auto result = extract(w.finish(), staging);
        switch (c.outcome) {
            case Case::skipped: {
                ASSERT_TRUE(result) << errorText(result);
                Files list = {"eerst.txt"};
                for (std::string_view n : requiredReleaseFiles) list.emplace_back(n);
                EXPECT_EQ(*result, list);
                EXPECT_EQ(tree(staging.path()), requiredTree({"eerst.txt"}));
                break;
            }
            case Case::extracted: {
                ASSERT_TRUE(result) << errorText(result);
                ASSERT_GE(result->size(), 2u);
                EXPECT_EQ((*result)[1], c.listed);
                EXPECT_EQ(testing::readText(staging / c.file), "inhoud");
                EXPECT_EQ(result->size(), 18u);
                break;
            }
            case Case::refused:
                EXPECT_EQ(errorText(result), kInvalidPath);
                EXPECT_EQ(tree(staging.path()), Files{"eerst.txt"});
                break;
        }
    }
}

// A release file named as the file the install transaction makes beside
// another (its incoming copy, or the copy its rollback readies) is refused
// before anything is written, wherever it stands in the archive; a name
// that only holds such a name is extracted.
TEST(ExtractArchive, RefusesAPathNamedAsTheTransactionsFileOfAnother) {
    const struct {
        std::vector<std::string> entries;  // beside the required files, behind them
        bool refused;
    } cases[] = {
        {{"payload/KORVALENDO.exe.Install-New"}, true},
        {{"payload/Resources/a.txt", "payload/Resources/a.txt.rollback/b.txt"}, true},
        {{"payload/Resources/a.txt.rollback", "payload/Resources/a.txt"}, true},
        // The uninstaller's incoming copy, which the install makes beside
        // the release's files.
        {{"payload/KorvaLendo.Uninstall.exe.install-new"}, true},
        {{"payload/KorvaLendo.exe.install-new.txt", "payload/Resources/KorvaLendo.exe.rollback"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.front());
        ZipWriter w;
        addRequired(w);
        for (const std::string& entry : c.entries) w.add(entry, "inhoud");
        TempDir staging;
        auto result = extract(w.finish(), staging);
        if (c.refused) {
            EXPECT_EQ(errorText(result), kInvalidPath);
            EXPECT_EQ(tree(staging.path()), Files{});
        } else {
            ASSERT_TRUE(result) << errorText(result);
            EXPECT_EQ(result->size(), requiredReleaseFiles.size() + c.entries.size());
        }
    }
}

TEST(ExtractArchive, AnEntryNamingTheStagingDirectoryItselfFailsToBeCreated) {
    ZipWriter w;
    w.add("payload//.", "inhoud");
    TempDir staging;
    auto result = extract(w.finish(), staging);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "open " + staging.path() + ": " + testing::systemText(ERROR_ACCESS_DENIED));
}

TEST(ExtractArchive, OneChangedByteAnywhereLeavesTheStagingDirectoryEmpty) {
    ZipWriter w;
    addRequired(w);
    w.add("PAYLOAD_SHA256.txt", "buiten de payload");
    const std::vector<uint8_t> good = w.finish();
    const std::string digest = hashBytes(good);
    {
        TempDir staging;
        ASSERT_TRUE(extractArchive(good, digest, staging.path()));
    }
    zip::Archive archive;
    ASSERT_EQ(archive.open(good), zip::Fault::none);
    const size_t outside = archive.entries().back().headerOffset + 30 + 18 + 3;  // inside PAYLOAD_SHA256.txt
    for (size_t at : {size_t{0}, size_t{40}, good.size() / 2, outside, good.size() - 30, good.size() - 1}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> changed = good;
        changed[at] ^= 0x01;
        TempDir staging;
        auto result = extractArchive(changed, digest, staging.path());
        EXPECT_EQ(errorText(result), kDamaged);
        EXPECT_EQ(tree(staging.path()), Files{});
    }
    // A digest in small letters never matches.
    std::string lower = digest;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(tolower(c)); });
    TempDir staging;
    EXPECT_EQ(errorText(extractArchive(good, lower, staging.path())), kDamaged);
    EXPECT_EQ(tree(staging.path()), Files{});
}

// A digest taken ahead is the one compared: the archive is extracted when it
// matches the expected one, and refused with nothing written when it does not,
// whatever the bytes.
TEST(ExtractArchive, ADigestTakenAheadIsTheOneCompared) {
    ZipWriter w;
    addRequired(w);
    const std::vector<uint8_t> good = w.finish();
    const std::string digest = hashBytes(good);
    for (const std::string& ahead : {digest, hashBytes({good.data(), good.size() - 1})}) {
        TempDir staging;
        int asked = 0;
        auto result = extractArchive(good, digest, staging.path(), {}, nullptr, [&] {
            ++asked;
            return ahead;
        });
        EXPECT_EQ(asked, 1);
        if (ahead == digest) {
            EXPECT_TRUE(result) << errorText(result);
            EXPECT_EQ(tree(staging.path()), requiredTree());
        } else {
            EXPECT_EQ(errorText(result), kDamaged);
            EXPECT_EQ(tree(staging.path()), Files{});
        }
    }
}

TEST(ExtractArchive, BytesThatAreNoArchivePassOnTheReadersErrorAndWriteNothing) {
    const std::string text = "geen zip-archief, maar wel met de juiste controlesom";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    TempDir staging;
    EXPECT_EQ(errorText(extract(bytes, staging)), zip::faultText(zip::Fault::noEndRecord));
    EXPECT_EQ(tree(staging.path()), Files{});
}

TEST(ExtractArchive, OneFileAtTheLimitPassesAndOneBytePastItIsNeverCreated) {
    // No data behind either declared size: passing the guard shows as the
    // reader's complaint about short content.
    ZipWriter w;
    w.add("payload/eerst.txt", "eerst");
    w.add("payload/precies.bin", "", {.method = 0, .declaredSize = maxReleaseFileSize});
    TempDir staging;
    EXPECT_EQ(errorText(extract(w.finish(), staging)), zip::faultText(zip::Fault::tooShort));
    EXPECT_EQ(tree(staging.path()), (Files{"eerst.txt", "precies.bin"}));

    ZipWriter over;
    over.add("payload/eerst.txt", "eerst");
    over.add("payload/te-groot.bin", "", {.method = 0, .declaredSize = maxReleaseFileSize + 1});
    TempDir staging2;
    EXPECT_EQ(errorText(extract(over.finish(), staging2)), kFileTooLarge);
    EXPECT_EQ(tree(staging2.path()), Files{"eerst.txt"});
}

// 500 MiB really written: two 200 MiB entries of the same path (both count),
// one of 100 MiB, then a single byte more. Entries outside "payload/" and
// directory entries do not count, whatever they declare.
TEST(ExtractArchive, TheRunningTotalMayReachTheLimitButNotPassIt) {
    const std::vector<uint8_t> block(1 << 20, 0);
    ZipWriter w;
    w.add("docs/groot.bin", "", {.method = 0, .declaredSize = maxReleaseFileSize});
    w.add("payload/map/", "", {.method = 0, .declaredSize = maxReleaseFileSize});
    w.addRepeated("payload/dubbel.bin", block, 200);
    w.addRepeated("payload/dubbel.bin", block, 200);
    w.addRepeated("payload/honderd.bin", block, 100);
    w.add("payload/een.bin", "1");
    TempDir staging;
    EXPECT_EQ(errorText(extract(w.finish(), staging)), kPayloadTooLarge);
    EXPECT_EQ(tree(staging.path()), (Files{"dubbel.bin", "honderd.bin"}));
    EXPECT_EQ(fileSize(staging / "dubbel.bin"), 200u << 20);
    EXPECT_EQ(fileSize(staging / "honderd.bin"), 100u << 20);
}

TEST(ExtractArchive, DuplicatePathsOverwriteAndStandTwiceInTheList) {
    ZipWriter w;
    addRequired(w);
    w.add("payload/Resources/x.txt", "eerste");
    w.add("release/payload/Resources\\.\\x.txt", "tweede");
    TempDir staging;
    auto result = extract(w.finish(), staging);
    ASSERT_TRUE(result) << errorText(result);
    ASSERT_EQ(result->size(), 18u);
    EXPECT_EQ((*result)[16], "Resources\\x.txt");
    EXPECT_EQ((*result)[17], "Resources\\x.txt");
    EXPECT_EQ(testing::readText(staging / "Resources\\x.txt"), "tweede");
}

// The digests handed on for the check after placement are those of the bytes
// written, looked up by any spelling of the staged path; a path written twice
// holds its last content's, whatever the spelling it was written under.
TEST(ExtractArchive, DigestsOfTheWrittenContentByStagedPath) {
    const std::string large = noise(600 * 1024, 7);  // several pieces
    ZipWriter w;
    addRequired(w);
    w.add("payload/Resources/groot.bin", large);
    w.add("payload/Resources/x.txt", "eerste");
    w.add("payload/RESOURCES/X.TXT", "tweede");
    std::vector<uint8_t> archive = w.finish();
    TempDir staging;
    StagedDigests digests;
    auto result = extractArchive(archive, hashBytes(archive), staging.path(), {}, &digests);
    ASSERT_TRUE(result) << errorText(result);
    auto digestOf = [&](std::string_view rel) {
        const std::string* digest = digests.find(staging / std::string(rel));
        return digest ? *digest : "(none)";
    };
    auto bytes = [](std::string_view text) {
        return hashBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(digestOf("Resources\\groot.bin"), bytes(large));
    EXPECT_EQ(digestOf("resources\\x.txt"), bytes("tweede"));
    EXPECT_EQ(digestOf("KorvaLendo.Energy.dll"), bytes("KorvaLendo.Energy.dll"));
    EXPECT_EQ(digestOf("Resources\\ontbreekt.txt"), "(none)");
}

TEST(ExtractArchive, MissingRequiredFilesAreReportedInTableOrder) {
    {
        ZipWriter w;
        w.add("PAYLOAD_SHA256.txt", "niets");
        TempDir staging;
        EXPECT_EQ(errorText(extract(w.finish(), staging)), "releasepayload mist KorvaLendo.exe");
    }
    {
        ZipWriter w;
        addRequired(w, {"VERSION.txt"});
        w.add("payload/Resources/a.txt", "a");
        TempDir staging;
        EXPECT_EQ(errorText(extract(w.finish(), staging)), "releasepayload mist VERSION.txt");
        // Everything else was extracted first.
        Files expected = requiredTree({"Resources\\", "Resources\\a.txt"});
        expected.erase(std::find(expected.begin(), expected.end(), "VERSION.txt"));
        EXPECT_EQ(tree(staging.path()), expected);
    }
    {
        ZipWriter w;
        addRequired(w, {"KorvaLendo.ico", "KorvaLendo.Core.dll"});
        TempDir staging;
        EXPECT_EQ(errorText(extract(w.finish(), staging)), "releasepayload mist KorvaLendo.Core.dll");
    }
}

TEST(ExtractArchive, RequiredFilesAreJudgedOnDisk) {
    // A directory of the required name counts as missing.
    ZipWriter w;
    addRequired(w, {"KorvaLendo.ico"});
    w.add("payload/KorvaLendo.ico/16.png", "png");
    TempDir staging;
    EXPECT_EQ(errorText(extract(w.finish(), staging)), "releasepayload mist KorvaLendo.ico");
    EXPECT_TRUE(isDirectory(staging / "KorvaLendo.ico"));

    // A required file from an entry deeper in the archive counts.
    ZipWriter deeper;
    addRequired(deeper, {"KorvaLendo.ico"});
    deeper.add("release/payload/KorvaLendo.ico", "ico");
    TempDir staging2;
    auto result = extract(deeper.finish(), staging2);
    ASSERT_TRUE(result) << errorText(result);
    EXPECT_EQ(result->back(), "KorvaLendo.ico");
}

TEST(ExtractArchive, DamagedContentFailsWithTheReadersErrorAndLeavesWhatWasRead) {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += static_cast<char>('a' + (i * 31 % 26));
    std::vector<uint8_t> truncated =
        deflateRaw({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* label;
        ZipEntryOptions options;
        zip::Fault fault;
        bool created;
        int64_t size;  // of the file left behind, -1: not checked
    } cases[] = {
        {"crc", {.crc = 0x01020304}, zip::Fault::crcMismatch, true, static_cast<int64_t>(text.size())},
        {"longer", {.declaredSize = 1000}, zip::Fault::tooLong, true, 1000},
        {"shorter", {.method = 0, .declaredSize = 50000}, zip::Fault::tooShort, true,
         static_cast<int64_t>(text.size())},
        {"truncated", {.rawData = truncated}, zip::Fault::badDeflate, true, -1},
        {"method", {.method = 14}, zip::Fault::unsupportedMethod, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZipWriter w;
        w.add("payload/eerst.txt", "eerst");
        w.add("payload/Resources/Help/doel.txt", text, c.options);
        addRequired(w);
        TempDir staging;
        EXPECT_EQ(errorText(extract(w.finish(), staging)), zip::faultText(c.fault));
        Files expected = {"Resources\\", "Resources\\Help\\", "eerst.txt"};
        if (c.created) expected.push_back("Resources\\Help\\doel.txt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(staging.path()), expected);
        if (c.size >= 0) {
            const std::string left = testing::readText(staging / "Resources\\Help\\doel.txt");
            EXPECT_EQ(left, text.substr(0, static_cast<size_t>(c.size)));
        }
    }
}

TEST(ExtractArchive, ReadsAZip64Archive) {
    ZipWriter w;
    for (std::string_view name : requiredReleaseFiles) {
        w.add("payload/" + std::string(name), name, {.dataDescriptor = true, .zip64 = true});
    }
    w.add("payload/Resources/b.bin", std::string(100000, 'b'), {.method = 0, .zip64 = true});
    TempDir staging;
    auto result = extract(w.finish(true), staging);
    ASSERT_TRUE(result) << errorText(result);
    EXPECT_EQ(result->back(), "Resources\\b.bin");
    EXPECT_EQ(testing::readText(staging / "Resources\\b.bin"), std::string(100000, 'b'));
    EXPECT_EQ(testing::readText(staging / "VERSION.txt"), "VERSION.txt");
}

TEST(ExtractArchive, AParentThatIsAFileFailsWithTheFileSystemsError) {
    ZipWriter w;
    w.add("payload/Resources", "een bestand");
    w.add("payload/Resources/a.txt", "a");
    TempDir staging;
    auto result = extract(w.finish(), staging);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("mkdir " + staging.path() + "\\Resources: "))
        << result.error().message();
    EXPECT_EQ(tree(staging.path()), Files{"Resources"});
}

// Entries of many reading buffers each, stored and deflated, between empty
// and one-byte ones: each lands whole under its own name while the entries
// after it are already being inflated.
TEST(ExtractArchive, LargeEntriesInARowLandWholeEachInItsOwnFile) {
    struct Case {
        std::string rel;
        size_t size;
        uint16_t method;
    } cases[] = {
        {"leeg.bin", 0, 8},
        {"Resources\\groot.bin", 3 << 20, 8},
        {"een.bin", 1, 8},
        {"Resources\\opgeslagen.bin", (2 << 20) + 17, 0},
        {"Resources\\Help\\tweede.bin", (3 << 20) - 5, 8},
        {"klein.txt", 5, 0},
    };
    ZipWriter w;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string name = "payload/" + cases[i].rel;
        std::replace(name.begin(), name.end(), '\\', '/');
        w.add(name, noise(cases[i].size, static_cast<unsigned>(i)), {.method = cases[i].method});
    }
    addRequired(w);
    TempDir staging;
    auto result = extract(w.finish(), staging);
    ASSERT_TRUE(result) << errorText(result);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].rel);
        EXPECT_EQ((*result)[i], cases[i].rel);
        const std::string left = testing::readText(staging / cases[i].rel);
        EXPECT_EQ(left.size(), cases[i].size);
        EXPECT_TRUE(left == noise(cases[i].size, static_cast<unsigned>(i)));
    }
}

// The file system refuses a large entry's file (its name is a folder's)
// while its content and the next entry's are being inflated ahead: the
// extraction ends with that refusal and writes nothing of either.
TEST(ExtractArchive, AFileRefusedWhileItsContentIsInflatedAheadWritesNothingAfterIt) {
    ZipWriter w;
    w.add("payload/Resources/a.txt", "a");
    w.add("payload/Resources", noise(4 << 20, 1));
    w.add("payload/b.bin", noise(4 << 20, 2));
    addRequired(w);
    TempDir staging;
    auto result = extract(w.finish(), staging);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("open " + staging.path() + "\\Resources: "))
        << result.error().message();
    EXPECT_EQ(tree(staging.path()), (Files{"Resources\\", "Resources\\a.txt"}));
}

// The bytes written are told piece by piece against the archive's declared
// total, rising to it; a stop asked for before a file ends the extraction
// there, with every file written before it whole and none after it begun.
TEST(ExtractArchive, TellsTheBytesWrittenAndStopsBetweenFiles) {
    ZipWriter w;
    w.add("payload/Resources/groot.bin", noise((1 << 20) + 3, 1));
    addRequired(w);
    w.add("payload/Resources/laatste.bin", noise(700, 2), {.method = 0});
    const std::vector<uint8_t> archive = w.finish();
    uint64_t declared = (1 << 20) + 3 + 700;
    for (std::string_view name : requiredReleaseFiles) declared += name.size();

    for (const size_t stopBefore : {size_t{0}, size_t{2}, SIZE_MAX}) {
        SCOPED_TRACE(stopBefore);
        TempDir staging;
        std::vector<std::pair<uint64_t, uint64_t>> told;
        size_t asked = 0;
        ExtractionProgress progress;
        progress.written = [&](uint64_t written, uint64_t total) { told.emplace_back(written, total); };
        progress.stop = [&] { return asked++ == stopBefore; };
        auto result = extractArchive(archive, hashBytes(archive), staging.path(), {}, nullptr, {}, progress);
        for (size_t i = 1; i < told.size(); ++i) EXPECT_GT(told[i].first, told[i - 1].first);
        for (const auto& [written, total] : told) EXPECT_EQ(total, declared);
        if (stopBefore == SIZE_MAX) {
            ASSERT_TRUE(result) << errorText(result);
            EXPECT_GT(told.size(), 16u) << "the large file was told in pieces";
            EXPECT_EQ(told.back().first, declared);
            continue;
        }
        EXPECT_EQ(errorText(result), "het uitpakken is afgebroken");
        EXPECT_EQ(asked, stopBefore + 1);
        if (stopBefore == 0) {
            EXPECT_TRUE(tree(staging.path()).empty());
            EXPECT_TRUE(told.empty());
        } else {
            // The large file and the first required one, whole; nothing of the second.
            const std::string first(requiredReleaseFiles[0]);
            EXPECT_EQ(testing::readText(staging / "Resources\\groot.bin"), noise((1 << 20) + 3, 1));
            EXPECT_EQ(testing::readText(staging / first), first);
            Files expected{first, "Resources\\", "Resources\\groot.bin"};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(tree(staging.path()), expected);
            EXPECT_EQ(told.back().first, (1u << 20) + 3 + first.size());
        }
    }
}

// Many files of every size in a row, empty ones and ones that fill several
// pieces among them, in the order written, are each written whole with the
// digest of its own bytes; a stop asked for before any of them leaves those
// before whole and begins none after it, however far the inflating has run
// ahead.
TEST(ExtractArchive, ManyFilesInARowLandWholeWithTheirOwnDigests) {
    ZipWriter w;
    addRequired(w);
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 400; ++i) {
        // 0 to about 300 KiB: empty, small, about a piece, several pieces.
        const size_t size = i % 7 == 0 ? 0 : (i * 7919u) % (300 * 1024);
        contents.push_back(noise(size, i));
        char name[64];
        std::snprintf(name, sizeof name, "payload/Help/%02u/p%03u.txt", i / 50, i);
        w.add(name, contents.back(), {.method = static_cast<uint16_t>(i % 3 == 0 ? 0 : 8)});
    }
    const std::vector<uint8_t> archive = w.finish();
    auto relOf = [](unsigned i) {
        char rel[32];
        std::snprintf(rel, sizeof rel, "Help\\%02u\\p%03u.txt", i / 50, i);
        return std::string(rel);
    };
    for (const size_t stopBefore : {SIZE_MAX, size_t{16 + 150}}) {
        SCOPED_TRACE(stopBefore);
        TempDir staging;
        StagedDigests digests;
        size_t asked = 0;
        ExtractionProgress progress;
        progress.stop = [&] { return asked++ == stopBefore; };
        auto result = extractArchive(archive, hashBytes(archive), staging.path(), {}, &digests, {}, progress);
        const unsigned whole = stopBefore == SIZE_MAX ? 400u : static_cast<unsigned>(stopBefore - 16);
        if (stopBefore == SIZE_MAX) {
            ASSERT_TRUE(result) << errorText(result);
            ASSERT_EQ(result->size(), 416u);
            for (unsigned i = 0; i < 400; ++i) EXPECT_EQ((*result)[16 + i], relOf(i));
        } else {
            EXPECT_EQ(errorText(result), "het uitpakken is afgebroken");
        }
        for (unsigned i = 0; i < 400; ++i) {
            const std::string path = staging / relOf(i);
            if (i >= whole) {
                EXPECT_FALSE(fileExists(path)) << path;
                continue;
            }
            EXPECT_EQ(testing::readText(path), contents[i]) << path;
            if (stopBefore == SIZE_MAX) {
                const std::string* digest = digests.find(path);
                ASSERT_NE(digest, nullptr) << path;
                EXPECT_EQ(*digest, hashBytes({reinterpret_cast<const uint8_t*>(contents[i].data()),
                                              contents[i].size()}))
                    << path;
            }
        }
    }
}

}  // namespace
}  // namespace korva
