// The host tools' knowledge of Windows names (tools/windows_names.cpp), held
// against the system these tests run on.
#include "tools/windows_names.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files/fs.h"
#include "base/text.h"
#include "base/winapi.h"
#include "tests/support/testing.h"

// ntdll's upper-casing of one unit; only the driver kit's headers declare it.
extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR unit);

namespace korva {
namespace {

using testing::TempDir;

TEST(WindowsNames, UpcaseTableIsTheSystems) {
    int differences = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const auto unit = static_cast<wchar_t>(u);
        const Expected<WCHAR> upcased = WINAPI_PROC("ntdll.dll", RtlUpcaseUnicodeChar)(unit);
        ASSERT_TRUE(upcased) << upcased.error().message();
        const wchar_t system = *upcased;
        const auto ours = static_cast<wchar_t>(upcaseUnit(static_cast<char16_t>(u)));
        if (ours != system && ++differences <= 20) {
            ADD_FAILURE() << std::hex << "U+" << u << ": table " << unsigned(ours) << ", system " << unsigned(system);
        }
        // The file system's compare without regard to case agrees.
        EXPECT_EQ(CompareStringOrdinal(&unit, 1, &ours, 1, TRUE), CSTR_EQUAL) << std::hex << u;
    }
    EXPECT_EQ(differences, 0);
}

TEST(WindowsNames, FoldedNameIsUtf16UpperCased) {
    EXPECT_EQ(foldedName("Resources\\\xC3\xA4pfel.txt"), u"RESOURCES\\\u00C4PFEL.TXT");
    EXPECT_EQ(foldedName("\xC4\xB1\xC5\xBF"), u"\u0131\u017F");  // dotless i, long s: no upper case
    EXPECT_EQ(foldedName("\xF0\x90\x90\xA8"), u"\U00010428");      // beyond the BMP: left alone
    EXPECT_EQ(foldedName("a\xFF" "b\xC3"), u"A\uFFFDB\uFFFD");      // not UTF-8
    EXPECT_EQ(foldedName("\xC0\xAF"), u"\uFFFD\uFFFD");             // overlong "/"
    EXPECT_EQ(foldedName("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");   // a surrogate
}

// The names that the file system of this system takes as one, and the ones
// it keeps apart, against foldedName.
TEST(WindowsNames, TheFileSystemFoldsAsFoldedNameDoes) {
    TempDir dir;
    struct Pair {
        const char* created;
        const char* looked;
    } pairs[] = {
        {"Info.txt", "INFO.TXT"},
        {"\xC3\xA4pfel", "\xC3\x84PFEL"},  // äpfel, ÄPFEL
        {"\xC3\xBF", "\xC5\xB8"},          // ÿ, Ÿ
        {"\xC4\xB1", "I"},                 // ı, I
        {"\xC5\xBF", "S"},                 // ſ, S
        {"k", "\xE2\x84\xAA"},             // k, Kelvin sign
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret small and capital long i
    };
    for (const Pair& p : pairs) {
        const std::string created = dir / (std::string("f-") + p.created);
        const std::string looked = dir / (std::string("f-") + p.looked);
        testing::writeText(created, "x");
        const bool one = GetFileAttributesW(winPath(looked).c_str()) != INVALID_FILE_ATTRIBUTES;
        EXPECT_EQ(one, foldedName(p.created) == foldedName(p.looked)) << p.created << " " << p.looked;
        ASSERT_FALSE(removePath(created));
    }
}

TEST(WindowsNames, DeviceNamesAsTheSystemReadsThem) {
    TempDir dir;
    // What Win32 makes of the element as the last of a path: a device path
    // ("\\.\CON") for a device name.
    auto systemDevice = [&](const std::string& element) {
        const std::wstring path = toWide(dir / element);
        wchar_t full[1024];
        DWORD n = GetFullPathNameW(path.c_str(), 1024, full, nullptr);
        return n > 0 && n < 1024 && std::wstring_view(full, n).starts_with(L"\\\\.\\");
    };
    for (const char* element : {"CON", "con.txt", "Aux .log", "nul.tar.gz", "PRN", "LPT9.log", "com1", "COM9",
                                "CONSOLE.txt", "COM0", "COM10.txt", "LPT", "xcon.txt", "CON-lijst.txt", ".nul",
                                "nul-data", "COM\xE2\x81\xB4"}) {
        EXPECT_EQ(!deviceName(element).empty(), systemDevice(element)) << element;
    }
    // Windows reads the superscript digits one to three as digits of COM and
    // LPT devices (as its documentation of file names says); Wine 8 does not,
    // so these stand here against the table only.
    EXPECT_EQ(deviceName("COM\xC2\xB9"), "COM\xC2\xB9");
    EXPECT_EQ(deviceName("lpt\xC2\xB2.txt"), "LPT\xC2\xB2");
    EXPECT_EQ(deviceName("Com\xC2\xB3"), "COM\xC2\xB3");
    EXPECT_EQ(deviceName("nul.txt"), "NUL");
}

}  // namespace
}  // namespace korva
