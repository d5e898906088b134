#include "payload/zip_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/zip_writer.h"

namespace korva {
namespace {

using zip::Fault;

std::span<const uint8_t> asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads an entry through a buffer of the given size; the content handed out
// and the fault that ended it.
struct ReadResult {
    std::string content;
    Fault fault = Fault::none;
    Fault openFault = Fault::none;
};
ReadResult readEntry(const zip::Archive& archive, const zip::Entry& entry, size_t bufferSize) {
    ReadResult result;
    zip::EntryReader reader;
    result.openFault = reader.open(archive, entry);
    if (result.openFault != Fault::none) return result;
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        size_t got = 0;
        result.fault = reader.read(buffer, got);
        result.content.append(reinterpret_cast<const char*>(buffer.data()), got);
        if (result.fault != Fault::none || got == 0) return result;
    }
}

std::string sampleText(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "regel " + std::to_string(i * 7919 % 1000) + " van het voorbeeld\n";
    s.resize(n);
    return s;
}

TEST(ZipReader, ListsEntriesInDirectoryOrderWithNamesAndDeclaredSizes) {
    ZipWriter w;
    w.add("payload/b.txt", "bbb", {.method = 0});
    w.add("payload\\a.txt", "a");
    w.add("dir/", "");
    w.add("payload/declared.bin", "xy", {.declaredSize = 123456789});
    std::vector<uint8_t> bytes = w.finish();
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), Fault::none);
    ASSERT_EQ(archive.entries().size(), 4u);
    EXPECT_EQ(archive.entries()[0].name, "payload/b.txt");
    EXPECT_EQ(archive.entries()[0].size, 3u);
    EXPECT_EQ(archive.entries()[0].method, zip::methodStored);
    EXPECT_EQ(archive.entries()[1].name, "payload\\a.txt");
    EXPECT_EQ(archive.entries()[1].method, zip::methodDeflate);
    EXPECT_EQ(archive.entries()[2].name, "dir/");
    EXPECT_EQ(archive.entries()[3].size, 123456789u);
    // The names lie in the archive itself: nothing was copied.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(archive.entries()[0].name.data()), bytes.data());
    EXPECT_LT(reinterpret_cast<const uint8_t*>(archive.entries()[0].name.data()), bytes.data() + bytes.size());
}

// The name of each entry as UTF-8: with general purpose flag bit 11 the
// name is UTF-8; without it, a name that is valid UTF-8 is taken as such;
// any other name has no reading, with the flag or without it.
TEST(ZipReader, NamesAreUtf8WithTheFlagOrWhenTheyAreValidUtf8) {
    struct Case {
        const char* what;
        std::string name;
        bool flag;
        bool utf8;
    } cases[] = {
        {"ASCII, no flag", "payload/VERSION.txt", false, true},
        {"UTF-8 with the flag", "payload/Priv\xC3\xA9 overzicht.txt", true, true},
        {"UTF-8 without the flag (Info-ZIP)", "payload/Priv\xC3\xA9 overzicht.txt", false, true},
        {"four-byte UTF-8 without the flag", "payload/\xF0\x9F\x93\x88 grafiek.png", false, true},
        {"code page 437 without the flag", "payload/Priv\x82 overzicht.txt", false, false},
        {"code page 850 without the flag", "payload/Gr\x81\xE1" "e.txt", false, false},
        {"invalid bytes with the flag", "payload/Priv\x82 overzicht.txt", true, false},
        {"a sequence cut short with the flag", "payload/Priv\xC3", true, false},
        {"an overlong form with the flag", "payload/\xC0\xAF" "etc", true, false},
        {"a surrogate with the flag", "payload/\xED\xA0\x80.txt", true, false},
        {"beyond U+10FFFF with the flag", "payload/\xF4\x90\x80\x80.txt", true, false},
    };
    ZipWriter w;
    for (const Case& c : cases) w.add(c.name, "x", {.utf8Flag = c.flag});
    std::vector<uint8_t> bytes = w.finish();
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), Fault::none);
    ASSERT_EQ(archive.entries().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const zip::Entry& entry = archive.entries()[i];
        EXPECT_EQ((entry.flags & zip::flagUtf8Name) != 0, c.flag);
        EXPECT_EQ(entry.name, c.name);  // the bytes as recorded, whatever they are
        std::optional<std::string_view> name = zip::utf8Name(entry);
        if (c.utf8) {
            ASSERT_TRUE(name);
            EXPECT_EQ(*name, c.name);
        } else {
            EXPECT_FALSE(name) << "read as " << *name;
        }
    }
}

TEST(ZipReader, ReadsStoredDeflatedDescriptorAndZip64EntriesThroughAnyBufferSize) {
    const std::string text = sampleText(200000);
    ZipWriter w;
    w.add("stored", text, {.method = 0});
    w.add("deflated", text);
    w.add("descriptor", text, {.dataDescriptor = true});
    w.add("zip64", text, {.dataDescriptor = true, .zip64 = true});
    w.add("empty", "");
    std::vector<uint8_t> bytes = w.finish(true);
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), Fault::none);
    ASSERT_EQ(archive.entries().size(), 5u);
    for (size_t bufferSize : {1u, 7u, 4096u, 1u << 20}) {
        for (const zip::Entry& entry : archive.entries()) {
            ReadResult r = readEntry(archive, entry, bufferSize);
            EXPECT_EQ(r.openFault, Fault::none) << entry.name;
            EXPECT_EQ(r.fault, Fault::none) << entry.name << " buffer " << bufferSize;
            EXPECT_EQ(r.content, entry.name == "empty" ? "" : text) << entry.name << " buffer " << bufferSize;
        }
    }
}

TEST(ZipReader, Zip64FieldsAreHonouredOverThe32BitOnes) {
    ZipWriter w;
    w.add("payload/a", "abc", {.zip64 = true});
    std::vector<uint8_t> bytes = w.finish(true);
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), Fault::none);
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.entries()[0].size, 3u);  // the 32-bit field holds all ones
    EXPECT_EQ(readEntry(archive, archive.entries()[0], 64).content, "abc");

    // A ZIP64 declared size beyond 4 GiB comes through whole.
    ZipWriter big;
    big.add("payload/big", "x", {.zip64 = true, .declaredSize = 0x123456789ull});
    bytes = big.finish(true);
    ASSERT_EQ(archive.open(bytes), Fault::none);
    EXPECT_EQ(archive.entries()[0].size, 0x123456789ull);
}

TEST(ZipReader, EachKindOfDamageHasItsOwnFault) {
    const std::string text = sampleText(5000);
    std::vector<uint8_t> truncated = deflateRaw(asBytes(text));
    truncated.resize(truncated.size() / 2);
    std::vector<uint8_t> garbage(64, 0xff);

    struct Case {
        const char* name;
        ZipEntryOptions options;
        Fault openFault, readFault;
        size_t contentHandedOut;
    } cases[] = {
        {"crc", {.crc = 0xdeadbeef}, Fault::none, Fault::crcMismatch, text.size()},
        {"storedCrc", {.method = 0, .crc = 1}, Fault::none, Fault::crcMismatch, text.size()},
        {"longer", {.declaredSize = 100}, Fault::none, Fault::tooLong, 100},
        {"storedLonger", {.method = 0, .declaredSize = 100}, Fault::none, Fault::tooLong, 100},
        {"shorter", {.declaredSize = 6000}, Fault::none, Fault::tooShort, text.size()},
        {"storedShorter", {.method = 0, .declaredSize = 6000}, Fault::none, Fault::tooShort, text.size()},
        {"truncated", {.rawData = truncated}, Fault::none, Fault::badDeflate, 0},
        {"garbage", {.rawData = garbage}, Fault::none, Fault::badDeflate, 0},
        {"method12", {.method = 12}, Fault::unsupportedMethod, Fault::none, 0},
    };
    ZipWriter w;
    for (const Case& c : cases) w.add(c.name, text, c.options);
    std::vector<uint8_t> bytes = w.finish();
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), Fault::none);
    ASSERT_EQ(archive.entries().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ReadResult r = readEntry(archive, archive.entries()[i], 1000);
        EXPECT_EQ(r.openFault, c.openFault) << c.name;
        EXPECT_EQ(r.fault, c.readFault) << c.name;
        if (c.readFault != Fault::badDeflate) {
            // Never more than declared, and as much as was read before the end.
            EXPECT_EQ(r.content.size(), c.contentHandedOut) << c.name;
            EXPECT_EQ(r.content, text.substr(0, r.content.size())) << c.name;
        }
    }
    // One text per kind of damage.
    std::vector<std::string_view> texts;
    for (Fault f : {Fault::noEndRecord, Fault::badZip64End, Fault::badDirectory, Fault::badLocalHeader,
                    Fault::dataOutOfRange, Fault::unsupportedMethod, Fault::noMemory, Fault::badDeflate,
                    Fault::tooLong, Fault::tooShort, Fault::crcMismatch}) {
        EXPECT_FALSE(zip::faultText(f).empty());
        for (std::string_view t : texts) EXPECT_NE(t, zip::faultText(f));
        texts.push_back(zip::faultText(f));
    }
}

TEST(ZipReader, ContentLongerThanDeclaredFailsBeforeAnyByteBeyondIsHandedOut) {
    const std::string text = sampleText(100000);
    ZipWriter w;
    w.add("a", text, {.declaredSize = 50000});
    std::vector<uint8_t> bytes = w.finish();
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), Fault::none);
    zip::EntryReader reader;
    ASSERT_EQ(reader.open(archive, archive.entries()[0]), Fault::none);
    std::vector<uint8_t> buffer(30000);
    size_t got = 0;
    ASSERT_EQ(reader.read(buffer, got), Fault::none);
    EXPECT_EQ(got, 30000u);
    ASSERT_EQ(reader.read(buffer, got), Fault::none);
    EXPECT_EQ(got, 20000u);  // up to the declared size only
    EXPECT_EQ(reader.read(buffer, got), Fault::tooLong);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(reader.read(buffer, got), Fault::tooLong);  // and it stays failed
}

TEST(ZipReader, DamagedArchivesAreRefusedWhenOpened) {
    ZipWriter w;
    w.add("payload/a.txt", "inhoud");
    const std::vector<uint8_t> good = w.finish();
    zip::Archive archive;
    ASSERT_EQ(archive.open(good), Fault::none);

    EXPECT_EQ(archive.open({}), Fault::noEndRecord);
    EXPECT_EQ(archive.open(asBytes("dit is geen zip-archief, ook niet als het lang genoeg is")), Fault::noEndRecord);

    std::vector<uint8_t> bad = good;
    bad.resize(bad.size() - 1);  // the end record cut short
    EXPECT_EQ(archive.open(bad), Fault::noEndRecord);

    bad = good;
    bad[bad.size() - 6] ^= 0x40;  // the directory's offset points elsewhere
    EXPECT_EQ(archive.open(bad), Fault::badDirectory);

    bad = good;
    bad[bad.size() - 12] = 0x7f;  // more entries than the directory can hold
    EXPECT_EQ(archive.open(bad), Fault::badDirectory);

    // A ZIP64 locator that points at no ZIP64 end record.
    ZipWriter w64;
    w64.add("a", "b");
    bad = w64.finish(true);
    bad[bad.size() - 22 - 12] ^= 0x01;
    EXPECT_EQ(archive.open(bad), Fault::badZip64End);

    // A local header that is not one, and data beyond the end.
    bad = good;
    bad[0] = 'Q';
    ASSERT_EQ(archive.open(bad), Fault::none);
    EXPECT_EQ(readEntry(archive, archive.entries()[0], 16).openFault, Fault::badLocalHeader);

    ZipWriter far;
    far.add("a", "b", {.method = 0, .rawData = std::vector<uint8_t>(1)});
    bad = far.finish();
    bad[bad.size() - 22 - 1 - 46 + 20] = 0x70;  // the compressed size in the central record
    ASSERT_EQ(archive.open(bad), Fault::none);
    EXPECT_EQ(readEntry(archive, archive.entries()[0], 16).openFault, Fault::dataOutOfRange);
}

TEST(ZipReader, TheEndRecordIsFoundBehindAnArchiveComment) {
    ZipWriter w;
    w.add("payload/a.txt", "inhoud");
    std::vector<uint8_t> bytes = w.finish();
    const std::string comment = "opmerking PK\x05\x06" + std::string(30, 'z');
    bytes[bytes.size() - 2] = static_cast<uint8_t>(comment.size());
    bytes.insert(bytes.end(), comment.begin(), comment.end());
    zip::Archive archive;
    ASSERT_EQ(archive.open(bytes), Fault::none);
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(readEntry(archive, archive.entries()[0], 3).content, "inhoud");
}

}  // namespace
}  // namespace korva
