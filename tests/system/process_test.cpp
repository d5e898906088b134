#include "system/process.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/text.h"
#include "base/winapi.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::ScopedCurrentDirectory;
using testing::ScopedEnv;
using testing::standinPath;
using testing::TempDir;

struct QuoteCase {
    std::string arg;
    std::string quoted;
};

const std::vector<QuoteCase> quoteCases = {
    {"", R"("")"},
    {"plain", "plain"},
    {"/NH", "/NH"},
    {"IMAGENAME eq KorvaLendo.exe", R"("IMAGENAME eq KorvaLendo.exe")"},
    {"tab\there", "\"tab\there\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a"b)", R"(a\"b)"},
    {R"(")", R"(\")"},
    {R"(a\b)", R"(a\b)"},
    {R"(a\b c)", R"("a\b c")"},
    {R"(a\"b)", R"(a\\\"b)"},
    {R"(a\\"b c)", R"("a\\\\\"b c")"},
    {R"(end\)", R"(end\)"},
    {R"(end\\)", R"(end\\)"},
    {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
    {R"(two at end\\)", R"("two at end\\\\")"},
    {R"(\\host\share)", R"(\\host\share)"},
    {"één twee", "\"één twee\""},
};

std::vector<std::string> caseArguments() {
    std::vector<std::string> args;
    for (const auto& c : quoteCases) args.push_back(c.arg);
    return args;
}

std::vector<std::string> splitCommandLine(const std::string& line) {
    int argc = 0;
    wchar_t** argv = WINAPI_PROC("shell32.dll", CommandLineToArgvW)(toWide(line).c_str(), &argc).value_or(nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.push_back(toUtf8(argv[i]));
    LocalFree(argv);
    return out;
}

TEST(Quoting, EachArgumentIsWrittenByTheStandardRule) {
    for (const auto& c : quoteCases) {
        EXPECT_EQ(quoteArgument(c.arg), c.quoted) << "argument [" << c.arg << "]";
    }
    EXPECT_EQ(buildCommandLine("tasklist.exe", {"/FI", "IMAGENAME eq KorvaLendo.exe", "/NH"}),
              R"(tasklist.exe /FI "IMAGENAME eq KorvaLendo.exe" /NH)");
    EXPECT_EQ(buildCommandLine("reg.exe", {}), "reg.exe");
}

TEST(Quoting, CommandLineToArgvWGivesEveryArgumentBack) {
    std::vector<std::string> args = caseArguments();
    std::vector<std::string> expected = {"prog.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(splitCommandLine(buildCommandLine("prog.exe", args)), expected);
    // Each argument alone, also at the end of the line.
    for (const auto& a : args) {
        EXPECT_EQ(splitCommandLine(buildCommandLine("prog.exe", {a})), (std::vector<std::string>{"prog.exe", a}));
        EXPECT_EQ(splitCommandLine(buildCommandLine("prog.exe", {a, "x"})),
                  (std::vector<std::string>{"prog.exe", a, "x"}));
    }
}

// A child process with PATH on the stand-ins and a scratch folder as current
// directory.
class ChildTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv path{"PATH", standinPath("bin")};
    ScopedEnv pathext{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
    ScopedEnv out{"KORVA_ARGECHO_OUT", tmp / "args.txt"};
    ScopedEnv info{"KORVA_ARGECHO_INFO", tmp / "info.txt"};
    ScopedEnv exitCode{"KORVA_ARGECHO_EXIT", std::nullopt};
    ScopedCurrentDirectory cwd{tmp.path()};
};

TEST_F(ChildTest, ARealChildReceivesEveryArgument) {
    std::vector<std::string> args = caseArguments();
    ASSERT_EQ(testing::outcome(runHidden("argecho.exe", args)), "success");
    std::vector<std::string> expected = {"argecho.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(testing::readEchoedArguments(tmp / "args.txt"), expected);
}

TEST_F(ChildTest, HiddenChildGetsTheNullDeviceAndInheritsTheCurrentDirectory) {
    ASSERT_EQ(testing::outcome(runHidden("argecho.exe", {})), "success");
    EXPECT_EQ(testing::readText(tmp / "info.txt"),
              "cwd=" + tmp.path() + "\nshowwindow=0\nstdin=char\nstdout=char\nstderr=char\n");
}

TEST_F(ChildTest, WorkingDirectoryAndVisibleWindowWhenAsked) {
    (void)mkdirAll(tmp / "app");
    StartOptions options;
    options.hidden = false;
    options.workingDirectory = tmp / "app";
    auto child = startProcess(standinPath("bin\\argecho.exe"), {"--x"}, options);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_EQ(WaitForSingleObject(child->process.get(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(testing::readText(tmp / "info.txt"),
              "cwd=" + tmp / "app" + "\nshowwindow=none\nstdin=char\nstdout=char\nstderr=char\n");
    EXPECT_EQ(testing::readEchoedArguments(tmp / "args.txt"),
              (std::vector<std::string>{standinPath("bin\\argecho.exe"), "--x"}));

    options.workingDirectory = tmp / "missing";
    auto missing = startProcess(standinPath("bin\\argecho.exe"), {}, options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "chdir " + tmp / "missing" + ": " + testing::systemText(ERROR_FILE_NOT_FOUND));
}

TEST_F(ChildTest, OnlyTheStandardHandlesAreInherited) {
    // An inheritable pipe of the test's own: were its write end handed to the
    // child, the pipe would stay open after the test closes its copy.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);
    auto child = startProcess(standinPath("bin\\sleeper.exe"), {"20000"}, StartOptions{});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    writer.reset();
    DWORD available = 0;
    BOOL open = PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr);
    DWORD code = GetLastError();
    TerminateProcess(child->process.get(), 0);
    WaitForSingleObject(child->process.get(), INFINITE);
    EXPECT_FALSE(open);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(ChildTest, ExitCodesBecomeExitStatusTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"1", "exit status 1"},
        {"65535", "exit status 65535"},
        {"0x10000", "exit status 0x10000"},
        {"0xC0000135", "exit status 0xc0000135"},
    };
    for (const auto& [code, text] : cases) {
        ScopedEnv exit("KORVA_ARGECHO_EXIT", code);
        Status status = runHidden("argecho.exe", {});
        ASSERT_NE(status, std::nullopt) << code;
        EXPECT_EQ(status->message(), text);
    }
    ScopedEnv zero("KORVA_ARGECHO_EXIT", "0");
    EXPECT_EQ(testing::outcome(runHidden("argecho.exe", {})), "success");
    EXPECT_EQ(exitStatusText(0xffff), "exit status 65535");
    EXPECT_EQ(exitStatusText(0xABCDEF01u), "exit status 0xabcdef01");
}

// A start refused with ERROR_INTERNAL_ERROR (Wine's answer when its new
// process ends before it runs) is tried again, up to startAttempts in all;
// any other refusal stands at once.
TEST(StartAttempts, OnlyAnInternalErrorIsTriedAgain) {
    struct Case {
        const char* name;
        std::vector<DWORD> answers;  // each attempt's error, 0 for success
        uint32_t result;
        size_t attempts;
    };
    const Case cases[] = {
        {"success at once", {0}, 0, 1},
        {"internal error, then success", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, 0, 3},
        {"internal error throughout",
         {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0},
         ERROR_INTERNAL_ERROR, static_cast<size_t>(startAttempts)},
        {"internal error, then another refusal",
         {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, 0},
         ERROR_ACCESS_DENIED,
         2},
        {"not found", {ERROR_FILE_NOT_FOUND, 0}, ERROR_FILE_NOT_FOUND, 1},
        {"not a program", {ERROR_BAD_EXE_FORMAT, 0}, ERROR_BAD_EXE_FORMAT, 1},
        {"out of memory", {ERROR_NOT_ENOUGH_MEMORY, 0}, ERROR_NOT_ENOUGH_MEMORY, 1},
        {"access denied", {ERROR_ACCESS_DENIED, 0}, ERROR_ACCESS_DENIED, 1},
    };
    for (const Case& c : cases) {
        size_t attempts = 0;
        uint32_t result = createProcessTried([&] {
            DWORD answer = c.answers.at(attempts++);
            SetLastError(answer);
            return answer == 0;
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
}

TEST_F(ChildTest, SystemRefusalNamesThePathFound) {
    // A found file that is no program, and an absolute path that names nothing.
    testing::writeText(tmp / "bin\\broken.exe", "no program");
    {
        ScopedEnv onlyBroken("PATH", tmp / "bin");
        Status status = runHidden("broken.exe", {});
        ASSERT_NE(status, std::nullopt);
        EXPECT_EQ(status->message(), "fork/exec " + tmp / "bin\\broken.exe" + ": " + testing::systemText(status->code()));
        EXPECT_NE(status->code(), 0u);
    }
    Status missing = runHidden(tmp / "bin\\missing.exe", {});
    ASSERT_NE(missing, std::nullopt);
    EXPECT_EQ(missing->message(),
              "fork/exec " + tmp / "bin\\missing.exe" + ": " + testing::systemText(ERROR_FILE_NOT_FOUND));
}

// Lookup along PATH from a scratch folder as current directory.
class LookPathTest : public ::testing::Test {
protected:
    std::string file(std::string_view rel) {
        testing::writeText(tmp / rel, "x");
        return tmp / rel;
    }
    std::string dir(std::string_view rel) {
        (void)mkdirAll(tmp / rel);
        return tmp / rel;
    }
    static std::string notFound(std::string_view name) {
        return "exec: \"" + std::string(name) + "\": executable file not found in %PATH%";
    }
    static std::string refused(std::string_view name) {
        return "exec: \"" + std::string(name) + "\": cannot run executable found relative to current directory";
    }
    // PATH's directories joined by ";".
    static std::string list(std::initializer_list<std::string> dirs) {
        std::string out;
        for (const auto& d : dirs) {
            if (&d != dirs.begin()) out += ';';
            out += d;
        }
        return out;
    }
    static std::string result(const Expected<std::string>& r) { return r ? *r : r.error().message(); }

    TempDir tmp;
    bool cwdMade = !mkdirAll(tmp / "cwd");
    ScopedEnv noDefault{"NoDefaultCurrentDirectoryInExePath", std::nullopt};
    ScopedEnv pathext{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
    ScopedEnv path{"PATH", ""};
    std::optional<ScopedCurrentDirectory> cwd{std::in_place, tmp / "cwd"};
};

TEST_F(LookPathTest, DirectoriesInOrderSkippingEmptyAndDirectoryMatches) {
    std::string a = file("a\\prog.exe");
    std::string b = file("b\\prog.exe");
    dir("d\\prog.exe");
    dir("e\\semi;colon");
    std::string quoted = file("e\\semi;colon\\prog.exe");
    {
        ScopedEnv p("PATH", list({"", tmp / "a", "", tmp / "b"}));
        EXPECT_EQ(result(lookPath("prog.exe")), a);
    }
    {
        ScopedEnv p("PATH", list({tmp / "d", tmp / "b", tmp / "a"}));
        EXPECT_EQ(result(lookPath("prog.exe")), b);
    }
    {
        ScopedEnv p("PATH", tmp / "d");
        EXPECT_EQ(result(lookPath("prog.exe")), notFound("prog.exe"));
        EXPECT_EQ(result(lookPath("prog")), notFound("prog"));
    }
    {
        std::string quotedDir = "\"";
        quotedDir += tmp / "e\\semi;colon";
        quotedDir += '"';
        ScopedEnv p("PATH", list({quotedDir, tmp / "a"}));
        EXPECT_EQ(result(lookPath("prog.exe")), quoted);
    }
}

TEST_F(LookPathTest, ExtensionsOfPathext) {
    std::string bat = file("x\\prog.bat");
    std::string exe = file("x\\prog.exe");
    std::string bare = file("x\\tool");
    std::string doubled = file("x\\tool.bat.exe");
    std::string named = file("x\\run.exe");
    file("x\\run.exe.com");
    ScopedEnv p("PATH", tmp / "x");
    // The name alone is never tried; the extensions in PATHEXT's order are.
    EXPECT_EQ(result(lookPath("prog")), exe);
    EXPECT_EQ(result(lookPath("tool")), notFound("tool"));
    // A name with an extension is tried as it is first, then with each
    // extension.
    EXPECT_EQ(result(lookPath("run.exe")), named);
    EXPECT_EQ(result(lookPath("tool.bat")), doubled);
    {
        ScopedEnv ext("PATHEXT", ".BAT;.EXE");
        EXPECT_EQ(result(lookPath("prog")), bat);
    }
    {
        ScopedEnv ext("PATHEXT", "");  // .com, .exe, .bat, .cmd
        EXPECT_EQ(result(lookPath("prog")), exe);
        file("x\\prog.com");
        EXPECT_EQ(result(lookPath("prog")), tmp / "x\\prog.com");
    }
    {
        ScopedEnv ext("PATHEXT", ".CMD");
        EXPECT_EQ(result(lookPath("prog")), notFound("prog"));
    }
}

TEST_F(LookPathTest, AProgramInTheCurrentDirectoryIsRefused) {
    file("cwd\\prog.exe");
    file("cwd\\script.bat");
    dir("a");
    testing::copyTestFile(tmp / "cwd\\prog.exe", tmp / "a\\prog.exe");
    ScopedEnv p("PATH", tmp / "a");
    // Also a byte-identical copy along PATH is another file.
    EXPECT_EQ(result(lookPath("prog.exe")), refused("prog.exe"));
    EXPECT_EQ(result(lookPath("prog")), refused("prog"));
    EXPECT_EQ(result(lookPath("script")), refused("script"));
    {
        // A relative PATH entry leads into the current directory as well.
        ScopedEnv noDefault("NoDefaultCurrentDirectoryInExePath", "");
        ScopedEnv relative("PATH", ".");
        EXPECT_EQ(result(lookPath("prog.exe")), refused("prog.exe"));
    }
    // Looked for only where PATH leads, once the variable exists (even empty).
    ScopedEnv noDefault("NoDefaultCurrentDirectoryInExePath", "");
    EXPECT_EQ(result(lookPath("prog.exe")), tmp / "a\\prog.exe");
    EXPECT_EQ(result(lookPath("script")), notFound("script"));
}

TEST_F(LookPathTest, TheSameFileAlongPathIsRun) {
    std::string inCwd = file("cwd\\prog.exe");
    dir("a");
    ASSERT_TRUE(CreateHardLinkW(toWide(tmp / "a\\prog.exe").c_str(), toWide(inCwd).c_str(), nullptr))
        << testing::systemText(GetLastError());
    {
        // Another name of the very same file.
        ScopedEnv p("PATH", tmp / "a");
        EXPECT_EQ(result(lookPath("prog.exe")), tmp / "a\\prog.exe");
    }
    {
        // The current directory itself along PATH.
        ScopedEnv p("PATH", tmp / "cwd");
        EXPECT_EQ(result(lookPath("prog")), inCwd);
    }
}

TEST_F(LookPathTest, AbsolutePaths) {
    // With an extension of PATHEXT: unchanged, whatever is on disk.
    EXPECT_EQ(result(lookPath("C:\\nergens\\KorvaLendo.exe")), "C:\\nergens\\KorvaLendo.exe");
    EXPECT_EQ(result(lookPath("C:\\nergens\\KorvaLendo.EXE")), "C:\\nergens\\KorvaLendo.EXE");
    // Otherwise the extensions are tried.
    std::string exe = file("x\\tool.exe");
    EXPECT_EQ(result(lookPath(tmp / "x\\tool")), exe);
}

}  // namespace
}  // namespace korva
