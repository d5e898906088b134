// The build's check of a given release archive (tools/release_check.cpp,
// which the host tool check_release_archive runs before embedding).
#include "tools/release_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "payload/release_rules.h"
#include "tools/zip_writer.h"

namespace korva {
namespace {

void addRequired(ZipWriter& w, std::string_view leaveOut = "") {
    for (std::string_view name : requiredReleaseFiles) {
        if (name != leaveOut) w.add("payload/" + std::string(name), name);
    }
}

TEST(ReleaseCheck, AFitArchiveHasNoProblems) {
    ZipWriter w;
    addRequired(w);
    w.add("PAYLOAD_SHA256.txt", "lijst");
    EXPECT_EQ(releaseArchiveProblems(w.finish()), std::vector<std::string>{});
}

TEST(ReleaseCheck, NamesWhatTheInstallerWouldRefuse) {
    ZipWriter w;
    addRequired(w, "VERSION.txt");
    w.add("payload/../buiten.txt", "x");
    w.add("payload/groot.bin", "", {.method = 0, .declaredSize = maxReleaseFileSize + 1});
    w.add("payload/kapot.txt", "inhoud", {.crc = 7});
    std::vector<std::string> problems = releaseArchiveProblems(w.finish());
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0], "entry \"payload/../buiten.txt\" has a path outside the install directory");
    EXPECT_EQ(problems[1], "entry \"payload/groot.bin\" declares 209715201 bytes, more than the 209715200 bytes "
                           "allowed for one file");
    EXPECT_EQ(problems[2], "entry \"payload/kapot.txt\" cannot be extracted (zip archive: CRC-32 mismatch)");
    EXPECT_EQ(problems[3], "required file \"payload/VERSION.txt\" is missing");
}

// An archive made of a release folder: each file named as it stands there.
TEST(ReleaseCheck, NamesTheFilesOfAReleaseFolderAsTheyStandThere) {
    ZipWriter w;
    addRequired(w, "KorvaLendo.Energy.dll");
    w.add("payload/Resources/aux.txt", "x");
    w.add("payload/Priv\x82.txt", "x", {.utf8Flag = true});
    w.add("payload/Resources/Notities: mei.txt", "x");
    w.add("payload/Resources/Lees mij.txt", "x");
    w.add("payload/Resources/LEES MIJ.txt", "x");
    EXPECT_EQ(releaseArchiveProblems(w.finish(), ShownNames::folder),
              (std::vector<std::string>{
                  "file \"Resources/aux.txt\" has the element \"aux.txt\", which Windows takes for the device AUX",
                  "file \"Priv\\x82.txt\" has a name that is not UTF-8; it must be renamed in UTF-8",
                  "file \"Resources/Notities: mei.txt\" holds :, which Windows refuses in names (it would take the "
                  "rest for a stream of the file)",
                  "files \"Resources/Lees mij.txt\" and \"Resources/LEES MIJ.txt\" name one file",
                  "required file \"KorvaLendo.Energy.dll\" is missing"}));
    EXPECT_EQ(releaseVersionProblem(std::string("0.20.1\n"), "0.20.2", ShownNames::folder),
              "VERSION.txt gives the version 0.20.1, not 0.20.2 as asked");
}

// Names that are not UTF-8 (a DOS code page without flag bit 11, or bytes
// that are no UTF-8 with it) are refused, each entry named; UTF-8 with the
// flag or without it is taken.
TEST(ReleaseCheck, RefusesNamesThatAreNotUtf8) {
    ZipWriter w;
    addRequired(w);
    w.add("payload/Priv\xC3\xA9 overzicht.txt", "x", {.utf8Flag = true});
    w.add("payload/Priv\xC3\xA9 begroting.txt", "x");
    w.add("payload/Priv\x82 overzicht.txt", "x");
    w.add("payload/Priv\x82 begroting.txt", "x", {.utf8Flag = true});
    w.add("docs/Priv\x82.txt", "x");  // no release entry: not extracted, not judged
    EXPECT_EQ(releaseArchiveProblems(w.finish()),
              (std::vector<std::string>{
                  "entry \"payload/Priv\\x82 overzicht.txt\" has a name that is not UTF-8; the archive must be "
                  "written with UTF-8 names",
                  "entry \"payload/Priv\\x82 begroting.txt\" has a name that is not UTF-8; the archive must be "
                  "written with UTF-8 names"}));
}

TEST(ReleaseCheck, CountsTheTotalOfTheDeclaredSizes) {
    ZipWriter w;
    for (int i = 0; i < 3; ++i) {
        w.add("payload/deel" + std::to_string(i) + ".bin", "", {.method = 0, .declaredSize = 200u << 20});
    }
    std::vector<std::string> problems = releaseArchiveProblems(w.finish());
    EXPECT_THAT(problems, ::testing::Contains("the release entries up to \"payload/deel2.bin\" declare 629145600 "
                                              "bytes, more than the 524288000 bytes allowed in all"));
}

// Names that Windows would alter, refuse or take for a device, each beside a
// fit release; every problem is listed.
struct NameCase {
    std::vector<std::string> entries;  // beside the required files
    std::vector<std::string> problems;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    for (const std::string& entry : c.entries) *os << entry << "; ";
}

class ReleaseNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReleaseNames, AreListed) {
    ZipWriter w;
    addRequired(w);
    for (const std::string& entry : GetParam().entries) w.add(entry, "inhoud");
    EXPECT_EQ(releaseArchiveProblems(w.finish()), GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ReleaseNames,
    ::testing::Values(
        // Elements that end in a dot or a space lose it: the file would get
        // another name, or one that another entry has.
        NameCase{{"payload/Resources/Help/pagina."},
                 {"entry \"payload/Resources/Help/pagina.\" has the element \"pagina.\" ending in a dot or a space, "
                  "which Windows drops"}},
        NameCase{{"payload/Resources./lijst.txt", "payload/notities "},
                 {"entry \"payload/Resources./lijst.txt\" has the element \"Resources.\" ending in a dot or a space, "
                  "which Windows drops",
                  "entry \"payload/notities \" has the element \"notities \" ending in a dot or a space, which Windows "
                  "drops"}},
        NameCase{{"payload/KorvaLendo.exe."},
                 {"entry \"payload/KorvaLendo.exe.\" has the element \"KorvaLendo.exe.\" ending in a dot or a space, "
                  "which Windows drops",
                  "entries \"payload/KorvaLendo.exe\" and \"payload/KorvaLendo.exe.\" name one file"}},
        // Device names, with or without an extension, in any element and
        // letter case.
        NameCase{{"payload/CON", "payload/con.txt", "payload/Resources/Aux .log", "payload/nul.tar.gz",
                  "payload/prn/lees.txt", "payload/Lpt9.log", "payload/com1", "payload/COM\u00B9.txt",
                  "payload/lpt\u00B3"},
                 {"entry \"payload/CON\" has the element \"CON\", which Windows takes for the device CON",
                  "entry \"payload/con.txt\" has the element \"con.txt\", which Windows takes for the device CON",
                  "entry \"payload/Resources/Aux .log\" has the element \"Aux .log\", which Windows takes for the "
                  "device AUX",
                  "entry \"payload/nul.tar.gz\" has the element \"nul.tar.gz\", which Windows takes for the device NUL",
                  "entry \"payload/prn/lees.txt\" has the element \"prn\", which Windows takes for the device PRN",
                  "entry \"payload/Lpt9.log\" has the element \"Lpt9.log\", which Windows takes for the device LPT9",
                  "entry \"payload/com1\" has the element \"com1\", which Windows takes for the device COM1",
                  "entry \"payload/COM\u00B9.txt\" has the element \"COM\u00B9.txt\", which Windows takes for the "
                  "device COM\u00B9",
                  "entry \"payload/lpt\u00B3\" has the element \"lpt\u00B3\", which Windows takes for the device "
                  "LPT\u00B3"}},
        // Names that only look like devices.
        NameCase{{"payload/CONSOLE.txt", "payload/COM0", "payload/COM10.txt", "payload/LPT", "payload/xcon.txt",
                  "payload/CON-lijst.txt", "payload/COM\u2074.txt", "payload/Resources/aux-data/.nul"},
                 {}},
        // Characters that Windows refuses in names.
        NameCase{{"payload/a<b>.txt", "payload/wat?.txt", "payload/\"citaat\".txt", "payload/a|b*",
                  "payload/tab\there.txt", "payload/regel\n.txt"},
                 {"entry \"payload/a<b>.txt\" holds <>, which Windows refuses in names",
                  "entry \"payload/wat?.txt\" holds ?, which Windows refuses in names",
                  "entry \"payload/\"citaat\".txt\" holds \", which Windows refuses in names",
                  "entry \"payload/a|b*\" holds *|, which Windows refuses in names",
                  "entry \"payload/tab\there.txt\" holds control characters, which Windows refuses in names",
                  "entry \"payload/regel\n.txt\" holds control characters, which Windows refuses in names"}},
        // Two entries that name one file under the file system's case
        // folding, in any element; the same name twice too.
        NameCase{{"payload/Resources/Info.txt", "payload/resources/INFO.TXT", "payload/\u00C4pfel.txt",
                  "payload/\u00E4PFEL.txt", "payload/dubbel.txt", "payload/dubbel.txt"},
                 {"entries \"payload/Resources/Info.txt\" and \"payload/resources/INFO.TXT\" name one file",
                  "entries \"payload/\u00C4pfel.txt\" and \"payload/\u00E4PFEL.txt\" name one file",
                  "entries \"payload/dubbel.txt\" and \"payload/dubbel.txt\" name one file"}},
        // A path that is another path of the release followed by a name the
        // installer gives its own files beside it, in whole or as a folder,
        // under the file system's case folding.
        NameCase{{"payload/KorvaLendo.exe.install-new", "payload/Resources/Lees mij.txt",
                  "payload/resources/LEES MIJ.TXT.Rollback", "payload/KorvaLendo.ico.install-new/logo.png"},
                 {"entry \"payload/KorvaLendo.exe.install-new\" is entry \"payload/KorvaLendo.exe\" followed by "
                  "\".install-new\", a name the installer gives its own files",
                  "entry \"payload/resources/LEES MIJ.TXT.Rollback\" is entry \"payload/Resources/Lees mij.txt\" "
                  "followed by \".rollback\", a name the installer gives its own files",
                  "entry \"payload/KorvaLendo.ico.install-new/logo.png\" is entry \"payload/KorvaLendo.ico\" "
                  "followed by \".install-new\", a name the installer gives its own files"}},
        // The uninstaller stands beside every release's files.
        NameCase{{"payload/korvalendo.uninstall.exe.INSTALL-NEW", "payload/KorvaLendo.Uninstall.exe.rollback/a.txt"},
                 {"entry \"payload/korvalendo.uninstall.exe.INSTALL-NEW\" is the uninstaller "
                  "\"KorvaLendo.Uninstall.exe\" followed by \".install-new\", a name the installer gives its own files",
                  "entry \"payload/KorvaLendo.Uninstall.exe.rollback/a.txt\" is the uninstaller "
                  "\"KorvaLendo.Uninstall.exe\" followed by \".rollback\", a name the installer gives its own files"}},
        // Such a name without the other path, or not at its end.
        NameCase{{"payload/Resources/KorvaLendo.exe.install-new", "payload/.install-new", "payload/VERSION.txt.rollback.txt",
                  "payload/KorvaLendo.Core.dll.install-newer", "payload/Hulp/index.html.rollback"},
                 {}},
        // Names the file system keeps apart: dotless i and long s have no
        // upper case in its table, the Kelvin sign is no K to it, and it
        // leaves letters beyond the Basic Multilingual Plane alone.
        NameCase{{"payload/\u0131.txt", "payload/I.txt", "payload/\u017F.txt", "payload/S.txt",
                  "payload/kelvin\u212A.txt", "payload/KELVINK.txt", "payload/\U00010428.txt",
                  "payload/\U00010400.txt"},
                 {}}));

TEST(ReleaseCheck, BytesThatAreNoArchive) {
    const std::string text = "geen archief";
    EXPECT_EQ(releaseArchiveProblems({reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
              std::vector<std::string>{"not a readable ZIP archive (zip archive: end of central directory not found)"});
}

// The version of a release: three numbers of the version block (16 bits
// each, no leading zeros, which the resource compiler would read as octal)
// and a line feed; nothing else reads as one.
TEST(ReleaseVersion, ReadsOnlyMajorMinorPatchAndALineFeed) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0.20.1\n", "0.20.1"},
        {"65535.0.10\n", "65535.0.10"},
        {"0.20.1", std::nullopt},          // no line feed
        {"0.20.1\r\n", std::nullopt},      // a carriage return before it
        {"0.20.1\n\n", std::nullopt},
        {" 0.20.1\n", std::nullopt},
        {"0.20\n", std::nullopt},
        {"0.20.1.0\n", std::nullopt},
        {"0..1\n", std::nullopt},
        {"v0.20.1\n", std::nullopt},
        {"0.+20.1\n", std::nullopt},
        {"0.020.1\n", std::nullopt},       // a leading zero
        {"0.65536.1\n", std::nullopt},     // beyond 16 bits
        {"0.99999999999999999999.1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, version] : cases) {
        EXPECT_EQ(releaseVersion(text), version) << text;
    }
}

TEST(ReleaseVersion, ProblemsNameTheFileAndTheVersions) {
    EXPECT_EQ(releaseVersionProblem(std::string("0.20.1\n")), "");
    EXPECT_EQ(releaseVersionProblem(std::string("0.20.1\n"), "0.20.1"), "");
    EXPECT_EQ(releaseVersionProblem(std::string("0.20.1\n"), "0.20.2"),
              "payload/VERSION.txt gives the version 0.20.1, not 0.20.2 as asked");
    EXPECT_EQ(releaseVersionProblem(std::string("0.20\r\n"), "0.20.2"),
              "payload/VERSION.txt reads \"0.20\\x0D\\x0A\", which is no version: it must hold major.minor.patch in "
              "digits (such as 0.20.1, each number at most 65535, without leading zeros) and a line feed");
}

// What the release summary counts: the release files the installer extracts
// (not the listing at the root, not folders) and their declared bytes; and
// the text of payload/VERSION.txt.
TEST(ReleaseContents, CountsTheReleaseFilesAndReadsTheVersion) {
    ZipWriter w;
    w.add("payload/KorvaLendo.exe", "programma");
    w.add("payload/Resources/", "");
    w.add("payload/Resources/lijst.txt", std::string(70000, 'x'));
    w.add("payload/VERSION.txt", "0.20.1\n");
    w.add("PAYLOAD_SHA256.txt", "lijst");
    std::optional<ReleaseContents> contents = releaseContents(w.finish());
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->files, 3u);
    EXPECT_EQ(contents->bytes, 9u + 70000u + 7u);
    EXPECT_EQ(contents->versionText, std::optional<std::string>("0.20.1\n"));

    ZipWriter without;
    without.add("payload/KorvaLendo.exe", "programma");
    contents = releaseContents(without.finish());
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->versionText, std::nullopt);
}

}  // namespace
}  // namespace korva
