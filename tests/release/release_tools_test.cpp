// The logic of the release tools (tools/program_files.cpp,
// tools/package_manifest.cpp): program files by their content, what a check
// of a signature said, and the package manager's manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/package_manifest.h"
#include "tools/program_files.h"

namespace korva {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A program file's head: MS-DOS header, PE header at `pe`, an optional
// header of `magic` with 16 data directories, the certificate table's
// place and size as given.
Bytes programHead(uint32_t magic, uint32_t certificates, uint32_t certificatesSize, uint32_t pe = 0x80) {
    Bytes b(1024, 0);
    b[0] = 'M', b[1] = 'Z';
    put32(b, 0x3c, pe);
    std::memcpy(&b[pe], "PE\0\0", 4);
    const size_t optional = pe + 24, directories = optional + (magic == 0x20b ? 112 : 96);
    b[pe + 20] = magic == 0x20b ? 0xf0 : 0xe0;  // SizeOfOptionalHeader
    b[optional] = static_cast<uint8_t>(magic), b[optional + 1] = static_cast<uint8_t>(magic >> 8);
    put32(b, directories - 4, 16);
    put32(b, directories + 32, certificates);
    put32(b, directories + 36, certificatesSize);
    return b;
}

TEST(ProgramFiles, KnowsAProgramByItsHeadersAndItsSignatureByItsCertificateTable) {
    struct Case {
        const char* what;
        Bytes head;
        ProgramKind kind;
    };
    Bytes noPe = programHead(0x20b, 0, 0);
    noPe[0x81] = 'X';
    Bytes farPe = programHead(0x20b, 0, 0);
    put32(farPe, 0x3c, 4096);
    Bytes text(200, 'M');
    const std::vector<Case> cases = {
        {"PE32+ without a signature", programHead(0x20b, 0, 0), ProgramKind::unsigned_},
        {"PE32+ with a certificate table", programHead(0x20b, 0x4000, 0x900), ProgramKind::signed_},
        {"PE32 with a certificate table", programHead(0x10b, 0x4000, 0x900), ProgramKind::signed_},
        {"a table's place without its size", programHead(0x20b, 0x4000, 0), ProgramKind::unsigned_},
        {"MZ without the PE signature", noPe, ProgramKind::none},
        {"the PE header beyond the file's head", farPe, ProgramKind::none},
        {"a text", text, ProgramKind::none},
        {"too short", Bytes{'M', 'Z'}, ProgramKind::none},
    };
    for (const Case& c : cases) EXPECT_EQ(programKind(c.head), c.kind) << c.what;
}

TEST(ProgramFiles, TheSameButForTheChecksum) {
    const Bytes file = programHead(0x20b, 0, 0);
    Bytes rechecked = file;
    rechecked[0x80 + 24 + 64] = 0x5a;
    EXPECT_TRUE(sameButChecksum(file, rechecked));
    Bytes changed = rechecked;
    changed[0x80 + 24 + 68] ^= 1;
    EXPECT_FALSE(sameButChecksum(file, changed));
    EXPECT_FALSE(sameButChecksum(file, Bytes(file.begin(), file.end() - 1)));
    // A file that is no program has no checksum to pass over.
    const Bytes text(300, 'x');
    Bytes otherText = text;
    otherText[0x80 + 24 + 64] = 'y';
    EXPECT_FALSE(sameButChecksum(text, otherText));
}

TEST(ProgramFiles, NamesOfPrograms) {
    EXPECT_TRUE(hasProgramName("KorvaLendo.exe"));
    EXPECT_TRUE(hasProgramName("Resources/Lang/nl-NL/KorvaLendo.Tekst.RESOURCES.DLL"));
    EXPECT_FALSE(hasProgramName("Resources/Help/index.html"));
    EXPECT_FALSE(hasProgramName("Resources/map.dll/leesmij"));
    EXPECT_FALSE(hasProgramName("Makefile"));
}

// What osslsigncode printed for a signature with a time stamp, shortened.
constexpr const char* kStampedLog = R"(Signature Index: 0  (Primary Signature)

Signer's certificate:
	------------------
	Signer #0:
		Subject: /CN=KorvaLendo Setup test signer
		Issuer : /CN=KorvaLendo test root
		Serial : 3c1f0a9e77d2b811
		Certificate expiration date:
			notBefore : Jan  4 19:56:26 2027 GMT
			notAfter : Jan  6 19:56:26 2027 GMT

The signature is timestamped: Jan  4 19:57:01 2027 GMT
Timestamp time: Jan  4 19:57:01 2027 GMT
Timestamp Verified by:
		Issuer : /CN=KorvaLendo test root
		Serial : 01
Timestamp Server Signature verification: ok
Signature verification: ok
Succeeded
)";

TEST(SignatureCheck, ReadsTheSignerAndTheTimeStamp) {
    const SignatureCheck check = readSignatureCheck(kStampedLog);
    EXPECT_TRUE(check.verified);
    EXPECT_TRUE(check.stamped);
    EXPECT_TRUE(check.stampVerified);
    EXPECT_EQ(check.stampTime, "Jan  4 19:57:01 2027 GMT");
    EXPECT_EQ(check.signerSubject, "/CN=KorvaLendo Setup test signer");
    EXPECT_EQ(check.signerSerial, "3C1F0A9E77D2B811");
    EXPECT_FALSE(check.untrustedRoot);
}

TEST(SignatureCheck, AFailedChainAndAMissingTimeStamp) {
    const SignatureCheck check = readSignatureCheck(
        "Signer's certificate:\n\t\tSubject: /CN=x\n\t\tSerial : 0a\nTimestamp is not available\n"
        "Signing certificate chain verified using:\n\tError: self-signed certificate\n"
        "Signature verification: failed\nFailed\n");
    EXPECT_FALSE(check.verified);
    EXPECT_FALSE(check.stamped);
    EXPECT_TRUE(check.untrustedRoot);
    EXPECT_EQ(check.signerSerial, "0A");
    // A time stamp that does not verify is no verified signature either.
    const SignatureCheck badStamp = readSignatureCheck(
        "Timestamp time: Jan  4 19:57:01 2027 GMT\nTimestamp Server Signature verification: failed\n"
        "Signature verification: ok\n");
    EXPECT_TRUE(badStamp.stamped);
    EXPECT_FALSE(badStamp.stampVerified);
}

TEST(PackageManifest, RefusesEveryAddressButHttps) {
    EXPECT_EQ(installerUrlProblem("https://downloads.example.nl/KorvaLendo-Setup-0.20.1.exe"), "");
    EXPECT_EQ(installerUrlProblem("HTTPS://downloads.example.nl/a.exe"), "");
    for (const char* url : {"http://downloads.example.nl/a.exe", "ftp://example.nl/a.exe", "downloads.example.nl/a.exe",
                            "file:///C:/a.exe"}) {
        EXPECT_THAT(installerUrlProblem(url), testing::HasSubstr(std::string("--url ") + url + " is no https address"));
    }
    EXPECT_THAT(installerUrlProblem("https:///a.exe"), testing::HasSubstr("names no host"));
    EXPECT_THAT(installerUrlProblem("https://user@example.nl/a.exe"), testing::HasSubstr("names no host"));
    EXPECT_THAT(installerUrlProblem("https://example.nl/Korva Lendo.exe"), testing::HasSubstr("holds a blank"));
    EXPECT_THAT(installerUrlProblem("https://example.nl/" + std::string(2100, 'a')), testing::HasSubstr("2048"));
}

TEST(PackageManifest, QuotesWhatYamlWouldReadOtherwise) {
    EXPECT_EQ(yamlScalar("Dovremark.KorvaLendo"), "Dovremark.KorvaLendo");
    EXPECT_EQ(yamlScalar("0.20.1"), "0.20.1");
    EXPECT_EQ(yamlScalar("1.10"), "'1.10'");
    EXPECT_EQ(yamlScalar("no"), "'no'");
    EXPECT_EQ(yamlScalar("2027-01-04"), "'2027-01-04'");
    EXPECT_EQ(yamlScalar("/log \"<LOGPATH>\""), "'/log \"<LOGPATH>\"'");
    EXPECT_EQ(yamlScalar("Dovremark's licentie: zie #1"), "'Dovremark''s licentie: zie #1'");
}

TEST(PackageManifest, WritesTheThreeFilesWhereTheRepositoryWantsThem) {
    ManifestOptions options;
    options.version = "0.20.1";
    options.installerUrl = "https://downloads.example.nl/KorvaLendo-Setup-0.20.1.exe";
    options.installerSha256 = std::string(63, 'a') + "b";
    EXPECT_THAT(manifestProblems(options), testing::IsEmpty());
    const std::vector<ManifestFile> files = manifestFiles(options);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "manifests/d/Dovremark/KorvaLendo/0.20.1/Dovremark.KorvaLendo.yaml");
    EXPECT_EQ(files[1].path, "manifests/d/Dovremark/KorvaLendo/0.20.1/Dovremark.KorvaLendo.installer.yaml");
    EXPECT_EQ(files[2].path, "manifests/d/Dovremark/KorvaLendo/0.20.1/Dovremark.KorvaLendo.locale.nl-NL.yaml");
    EXPECT_THAT(files[1].text, testing::HasSubstr("  InstallerSha256: " + std::string(63, 'A') + "B\n"));
    EXPECT_THAT(files[1].text, testing::HasSubstr("- InstallerReturnCode: 1618\n  ReturnResponse: installInProgress\n"));
    EXPECT_THAT(files[1].text, testing::Not(testing::HasSubstr("InstallerReturnCode: 0\n")));
}

TEST(PackageManifest, NamesEveryProblemWithItsOptions) {
    ManifestOptions options;
    options.version = "0.20/1";
    options.installerUrl = "http://x.nl/a.exe";
    options.installerSha256 = "abc";
    options.license = "ja";
    options.shortDescription = "Regel\nnog een";
    options.releaseDate = "2027-13-01";
    const std::vector<std::string> problems = manifestProblems(options);
    ASSERT_EQ(problems.size(), 6u);
    EXPECT_THAT(problems[0], testing::HasSubstr("is no https address"));
    EXPECT_EQ(problems[1], "the installer's SHA-256 is no 64 hexadecimal digits");
    EXPECT_EQ(problems[2], "the version \"0.20/1\" cannot name a package version");
    EXPECT_EQ(problems[3], "--license \"ja\" must have 3 to 512 characters");
    EXPECT_EQ(problems[4], "\"Regel\nnog een\" holds a line break or a control character");
    EXPECT_EQ(problems[5], "the release date \"2027-13-01\" is no YYYY-MM-DD");
}

}  // namespace
}  // namespace korva
