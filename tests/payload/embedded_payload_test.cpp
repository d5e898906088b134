// The archive this build embeds, and the sample release as the build made it
// (sample-release.zip beside this program), read back.
#include "payload/embedded.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/handle.h"
#include "base/hash.h"
#include "base/text.h"
#include "korva/version.h"
#include "payload/extract.h"
#include "payload/zip_reader.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::TempDir;

std::vector<uint8_t> sampleRelease() {
    auto bytes = readFile(testing::testProgramDirectory() + "\\sample-release.zip");
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message());
    return bytes ? *bytes : std::vector<uint8_t>{};
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }

std::string content(const zip::Archive& archive, const zip::Entry& entry) {
    zip::EntryReader reader;
    EXPECT_EQ(reader.open(archive, entry), zip::Fault::none);
    std::string out;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        size_t got = 0;
        zip::Fault fault = reader.read(buffer, got);
        EXPECT_EQ(fault, zip::Fault::none) << entry.name;
        if (fault != zip::Fault::none || got == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
}

TEST(EmbeddedPayload, TheDigestIsThatOfExactlyTheEmbeddedBytes) {
    std::span<const uint8_t> payload = releasePayload();
    ASSERT_GT(payload.size(), 0u);
    ASSERT_EQ(payloadDigest.size(), 64u);
    EXPECT_EQ(payloadDigest.find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
    EXPECT_EQ(hashBytes(payload), payloadDigest);
}

#if KORVA_EMBEDS_SAMPLE_RELEASE
TEST(EmbeddedPayload, IsTheSampleReleaseReadInPlaceAndExtracts) {
    std::vector<uint8_t> sample = sampleRelease();
    std::span<const uint8_t> payload = releasePayload();
    ASSERT_EQ(payload.size(), sample.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), sample.begin()));

    // The bytes lie in this program's image, not on the heap.
    HMODULE self = GetModuleHandleW(nullptr);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const uint8_t*>(self) + dos->e_lfanew);
    const uint8_t* imageEnd = reinterpret_cast<const uint8_t*>(self) + nt->OptionalHeader.SizeOfImage;
    EXPECT_GT(payload.data(), reinterpret_cast<const uint8_t*>(self));
    EXPECT_LE(payload.data() + payload.size(), imageEnd);

    TempDir staging;
    auto files = extractPayload(staging.path());
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 32u);
    EXPECT_EQ(files->front(), "KorvaLendo.exe");
    EXPECT_EQ((*files)[16], "Resources\\Voorbeelddata.json");
    EXPECT_EQ(files->back(), "Resources\\Help\\Screenshots\\14-instellingen.png");
    EXPECT_EQ(testing::readText(staging / "VERSION.txt"), std::string(productVersion) + "\n");
}
#endif

TEST(SampleRelease, HasTheShapeOfThisBuildsArchive) {
    const std::vector<uint8_t> bytes = sampleRelease();
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), zip::Fault::none);
    const auto& entries = archive.entries();
    ASSERT_EQ(entries.size(), 33u);

    // The end record closes the archive: no comment, no ZIP64 records.
    ASSERT_GE(bytes.size(), 22u + 20u);
    const uint8_t* end = bytes.data() + bytes.size() - 22;
    ASSERT_EQ(get32(end), 0x06054b50u);
    EXPECT_EQ(get16(end + 20), 0u);
    EXPECT_EQ(get16(end + 10), 33u);
    EXPECT_NE(get32(end - 20), 0x07064b50u);

    // Every central record and local header: deflate, flag bit 3 alone, time
    // and date zero, no extra field, no comment, no ZIP64 sizes.
    const uint8_t* record = bytes.data() + get32(end + 16);
    for (const zip::Entry& entry : entries) {
        SCOPED_TRACE(std::string(entry.name));
        ASSERT_EQ(get32(record), 0x02014b50u);
        EXPECT_EQ(get16(record + 8), 0x0008);
        EXPECT_EQ(get16(record + 10), 8);
        EXPECT_EQ(get32(record + 12), 0u);  // time and date
        EXPECT_EQ(get16(record + 30), 0u);  // extra
        EXPECT_EQ(get16(record + 32), 0u);  // comment
        EXPECT_NE(get32(record + 20), 0xffffffffu);
        EXPECT_NE(get32(record + 24), 0xffffffffu);
        const uint8_t* local = bytes.data() + entry.headerOffset;
        EXPECT_EQ(get16(local + 6), 0x0008);
        EXPECT_EQ(get32(local + 10), 0u);
        EXPECT_EQ(get32(local + 14), 0u);  // CRC-32 and sizes follow in the descriptor
        EXPECT_EQ(get16(local + 28), 0u);
        const uint8_t* descriptor = local + 30 + entry.name.size() + entry.compressedSize;
        EXPECT_EQ(get32(descriptor), 0x08074b50u);
        EXPECT_EQ(get32(descriptor + 4), entry.crc);
        EXPECT_EQ(get32(descriptor + 12), entry.size);
        record += 46 + entry.name.size();
    }

    // The order: the required files with Guidance and Import swapped, the two
    // sample files, the 14 screenshots, the listing.
    std::vector<std::string> required(requiredReleaseFiles.begin(), requiredReleaseFiles.end());
    std::swap(required[3], required[5]);
    ASSERT_EQ(required[3], "KorvaLendo.Guidance.dll");
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(entries[i].name, "payload/" + required[i]);
    EXPECT_TRUE(entries[16].name.starts_with("payload/Resources/")) << entries[16].name;
    EXPECT_TRUE(entries[17].name.starts_with("payload/Resources/")) << entries[17].name;
    for (int i = 0; i < 14; ++i) {
        char prefix[64];
        snprintf(prefix, sizeof prefix, "payload/Resources/Help/Screenshots/%02d", i + 1);
        const zip::Entry& e = entries[18 + i];
        EXPECT_TRUE(e.name.starts_with(prefix) && e.name.ends_with(".png")) << e.name;
        const std::string png = content(archive, e);
        EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)) << e.name;
        EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
    }
    EXPECT_EQ(entries[32].name, "PAYLOAD_SHA256.txt");

    EXPECT_EQ(content(archive, entries[15]), std::string(productVersion) + "\n");
    const std::string exe = content(archive, entries[0]);
    ASSERT_GT(exe.size(), 0x200u);
    EXPECT_EQ(exe.substr(0, 2), "MZ");
    EXPECT_EQ(content(archive, entries[14]).substr(0, 4), std::string("\0\0\1\0", 4));  // an icon

    // Realistic sizes: about 8.6 MB in all, the largest about 3.4 MB.
    uint64_t total = 0, largest = 0;
    for (size_t i = 0; i < 32; ++i) {
        total += entries[i].size;
        largest = std::max(largest, entries[i].size);
    }
    EXPECT_GT(total, 8'500'000u);
    EXPECT_LT(total, 8'800'000u);
    EXPECT_EQ(largest, 3'378'176u);

    // The listing: path, size and SHA-256 of each payload file.
    std::istringstream listing(content(archive, entries[32]));
    std::string path, digest;
    uint64_t size = 0;
    size_t lines = 0;
    while (listing >> path >> size >> digest) {
        ASSERT_LT(lines, 32u);
        const zip::Entry& e = entries[lines++];
        EXPECT_EQ(path, e.name);
        EXPECT_EQ(size, e.size);
        const std::string data = content(archive, e);
        EXPECT_EQ(digest, hashBytes({reinterpret_cast<const uint8_t*>(data.data()), data.size()})) << path;
    }
    EXPECT_EQ(lines, 32u);
}

// The sample KorvaLendo.exe reports its working directory and command line
// when KORVALENDO_SAMPLE_REPORT names a file, and exits at once.
TEST(SampleRelease, TheApplicationReportsWhereItWasStarted) {
    const std::vector<uint8_t> bytes = sampleRelease();
    TempDir staging, workdir;
    auto files = extractArchive(bytes, hashBytes(bytes), staging.path());
    ASSERT_TRUE(files) << files.error().message();
    const std::string report = workdir / "rapport.txt";
    ASSERT_TRUE(SetEnvironmentVariableW(L"KORVALENDO_SAMPLE_REPORT", toWide(report).c_str()));
    std::wstring command = L"\"" + toWide(staging / "KorvaLendo.exe") + L"\" --proef één";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  toWide(workdir.path()).c_str(), &si, &pi);
    SetEnvironmentVariableW(L"KORVALENDO_SAMPLE_REPORT", nullptr);
    ASSERT_TRUE(started) << GetLastError();
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(testing::readText(report), workdir.path() + "\n" + toUtf8(command) + "\n");
}

}  // namespace
}  // namespace korva
