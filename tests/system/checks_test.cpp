#include "system/checks.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/files/fs.h"
#include "base/text.h"
#include "system/process.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

using testing::ScopedCurrentDirectory;
using testing::ScopedEnv;
using testing::standinPath;
using testing::TempDir;

// appRunning with the stand-in tasklist.exe along PATH and a scratch folder
// as current directory.
class AppRunningTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv path{"PATH", standinPath("tasklist")};
    ScopedEnv pathext{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
    ScopedEnv noDefault{"NoDefaultCurrentDirectoryInExePath", std::nullopt};
    ScopedEnv answer{"KORVA_TASKLIST_ANSWER", std::nullopt};
    ScopedEnv pad{"KORVA_TASKLIST_PAD", std::nullopt};
    ScopedEnv delay{"KORVA_TASKLIST_DELAY_MS", std::nullopt};
    ScopedEnv exitCode{"KORVA_TASKLIST_EXIT", std::nullopt};
    ScopedEnv others{"KORVA_TASKLIST_OTHERS", std::nullopt};
    ScopedCurrentDirectory cwd{tmp.path()};

    // Starts the stand-in sleeper under `image` from a folder of its own,
    // running until the test ends.
    void startProgram(const std::string& image) {
        std::string dir = tmp / ("run" + std::to_string(running_.size()));
        (void)mkdirAll(dir);
        testing::copyTestFile(standinPath("bin\\sleeper.exe"), dir + "\\" + image);
        auto app = startProcess(dir + "\\" + image, {"60000"}, StartOptions{});
        ASSERT_TRUE(app.has_value()) << app.error().message();
        running_.push_back(std::move(*app));
    }
    void TearDown() override {
        for (auto& app : running_) {
            TerminateProcess(app.process.get(), 0);
            WaitForSingleObject(app.process.get(), INFINITE);
        }
    }

private:
    std::vector<StartedProcess> running_;
};

using Running = Expected<std::optional<std::string>>;

// appRunning on a thread of its own, so that a hang fails the test instead
// of stopping the run.
Running appRunningWithin(std::chrono::seconds limit) {
    std::packaged_task<Running()> task([] { return appRunning(); });
    auto result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) {
        worker.detach();
        return fail(Error("appRunning did not return"));
    }
    worker.join();
    return result.get();
}

// "running" for the application, "running: <name>" for a helper.
std::string describe(const Running& r) {
    if (!r) return "error: " + r.error().message();
    if (!*r) return "not running";
    return **r == "KorvaLendo.exe" ? "running" : "running: " + **r;
}

TEST_F(AppRunningTest, SeesARunningApplicationInTheRealListingInAnyLetterCase) {
    EXPECT_EQ(describe(appRunning()), "not running");
    for (const char* image : {"KorvaLendo.exe", "KORVALENDO.EXE"}) {
        std::string dir = tmp / image;
        (void)mkdirAll(dir);
        testing::copyTestFile(standinPath("bin\\sleeper.exe"), dir + "\\" + image);
        auto app = startProcess(dir + "\\" + image, {"60000"}, StartOptions{});
        ASSERT_TRUE(app.has_value()) << app.error().message();
        EXPECT_EQ(describe(appRunning()), "running") << image;
        TerminateProcess(app->process.get(), 0);
        WaitForSingleObject(app->process.get(), INFINITE);
        EXPECT_EQ(describe(appRunning()), "not running") << image;
    }
}

TEST_F(AppRunningTest, ReadsTheAnswerIgnoringLetterCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"KORVALENDO.EXE\",\"2044\",\"Console\",\"1\",\"10,240 K\"\r\n", "running"},
        {"\"korvalendo.exe\",\"2044\",\"Console\",\"1\",\"10,240 K\"\r\n", "running"},
        {"INFO: No tasks are running which match the specified criteria.\r\n", "not running"},
        {"\"KorvaLendo.Uninstall.exe\",\"2044\",\"Console\",\"1\",\"10,240 K\"\r\n", "not running"},
        {"", "not running"},
    };
    for (const auto& [text, expected] : cases) {
        ScopedEnv answer("KORVA_TASKLIST_ANSWER", text);
        EXPECT_EQ(describe(appRunning()), expected) << text;
    }
}

// The one tasklist.exe run: this user's processes when the name is known,
// every user's otherwise; CSV without a header. The filter holds a space and
// reaches the program quoted; the backslash before the user stays single.
TEST(TaskListArguments, FilterOnTheUserWhenKnown) {
    const struct {
        std::optional<std::string> user;
        std::vector<std::string> args;
        std::string commandLine;
    } cases[] = {
        {"VM\\root", {"/FI", "USERNAME eq VM\\root", "/NH", "/FO", "CSV"},
         "tasklist.exe /FI \"USERNAME eq VM\\root\" /NH /FO CSV"},
        {"THUISPC\\Jan de Vries", {"/FI", "USERNAME eq THUISPC\\Jan de Vries", "/NH", "/FO", "CSV"},
         "tasklist.exe /FI \"USERNAME eq THUISPC\\Jan de Vries\" /NH /FO CSV"},
        {std::nullopt, {"/NH", "/FO", "CSV"}, "tasklist.exe /NH /FO CSV"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(taskListArguments(c.user), c.args);
        EXPECT_EQ(buildCommandLine("tasklist.exe", taskListArguments(c.user)), c.commandLine);
    }
}

// This process's user, as the system names it: "<domain>\<user>".
TEST(TaskListArguments, TheUserIsNamedWithItsDomain) {
    std::optional<std::string> user = currentUserName();
    ASSERT_TRUE(user.has_value());
    size_t slash = user->find('\\');
    ASSERT_NE(slash, std::string::npos) << *user;
    EXPECT_GT(slash, 0u) << *user;
    EXPECT_LT(slash + 1, user->size()) << *user;
}

// The CSV answer read line by line, the first field compared with the three
// programs as Windows compares names; the application wins over a helper.
TEST(RunningReleaseProgram, ReadsTheImageNameOfEachLine) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"\"KorvaLendo.exe\",\"2044\",\"Console\",\"1\",\"10,240 K\"\r\n", "KorvaLendo.exe"},
        {"\"explorer.exe\",\"12\",\"Console\",\"1\",\"1 K\"\r\n\"korvalendo.updateagent.exe\",\"40\",\"Console\",\"1\",\"1 K\"",
         "KorvaLendo.UpdateAgent.exe"},
        {"\"KORVALENDO.UPDATEHOST.EXE\",\"40\",\"Console\",\"1\",\"1 K\"\n", "KorvaLendo.UpdateHost.exe"},
        {"\"KorvaLendo.UpdateHost.exe\",\"40\"\r\n\"KorvaLendo.exe\",\"41\"\r\n", "KorvaLendo.exe"},
        // Names that only contain, or start like, a program's name.
        {"\"KorvaLendo.exe.bak\",\"1\"\r\n\"Oude KorvaLendo.exe\",\"2\"\r\n\"KorvaLendo.Uninstall.exe\",\"3\"\r\n",
         std::nullopt},
        // A later field that names a program does not count.
        {"\"notepad.exe\",\"KorvaLendo.exe\",\"Console\"\r\n", std::nullopt},
        // Doubled quotes inside a field, and an unquoted field.
        {"\"Korva\"\"Lendo.exe\",\"1\"\r\nKorvaLendo.exe,2\r\n", "KorvaLendo.exe"},
        {"INFO: No tasks are running which match the specified criteria.\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, expected] : cases) {
        Expected<std::optional<std::string>> running = runningReleaseProgram(answer);
        ASSERT_TRUE(running.has_value()) << running.error().message();
        EXPECT_EQ(*running, expected) << answer;
    }
}

TEST(CloseFirstText, NamesAHelperOnly) {
    EXPECT_EQ(closeFirstText("Sluit KorvaLendo eerst volledig af.", "KorvaLendo.exe"),
              "Sluit KorvaLendo eerst volledig af.");
    EXPECT_EQ(closeFirstText("Sluit KorvaLendo eerst volledig af.", "KorvaLendo.UpdateAgent.exe"),
              "Sluit KorvaLendo eerst volledig af. KorvaLendo.UpdateAgent.exe is nog actief.");
    EXPECT_EQ(closeFirstText("sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw",
                             "KorvaLendo.UpdateHost.exe"),
              "sluit KorvaLendo eerst volledig af en start de installatie daarna opnieuw. KorvaLendo.UpdateHost.exe "
              "is nog actief.");
}

// Every program of the release counts, from any folder and in any letter
// case, through the stand-in's real listing of this user's processes.
TEST_F(AppRunningTest, EachProgramOfTheReleaseCounts) {
    startProgram("korvalendo.updateagent.exe");
    EXPECT_EQ(describe(appRunning()), "running: KorvaLendo.UpdateAgent.exe");
    startProgram("KorvaLendo.UpdateHost.exe");
    EXPECT_EQ(describe(appRunning()), "running: KorvaLendo.UpdateAgent.exe");
    startProgram("KORVALENDO.EXE");
    EXPECT_EQ(describe(appRunning()), "running");
}

// Another account's KorvaLendo, listed by the stand-in as running in a
// session of its own, is passed over: the filter names this user.
TEST_F(AppRunningTest, AnotherAccountsProgramsDoNotCount) {
    ScopedEnv partner("KORVA_TASKLIST_OTHERS",
                      "KorvaLendo.exe|THUISPC\\Partner;KorvaLendo.UpdateAgent.exe|THUISPC\\Partner");
    EXPECT_EQ(describe(appRunning()), "not running");
    // The stand-in does list them where no user is asked for: the check
    // without a user, its fallback, counts them.
    std::string csv;
    {
        std::string out = tmp / "all.csv";
        HANDLE file = CreateFileW(toWide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                                  nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        StartOptions options;
        options.stdoutHandle = file;
        auto child = startProcess("tasklist.exe", taskListArguments(std::nullopt), options);
        CloseHandle(file);
        ASSERT_TRUE(child.has_value()) << child.error().message();
        WaitForSingleObject(child->process.get(), INFINITE);
        csv = testing::readText(out);
    }
    Expected<std::optional<std::string>> running = runningReleaseProgram(csv);
    ASSERT_TRUE(running.has_value()) << running.error().message();
    EXPECT_EQ(*running, std::optional<std::string>("KorvaLendo.exe")) << csv;
    // And this user's own KorvaLendo still counts beside them.
    startProgram("KorvaLendo.exe");
    EXPECT_EQ(describe(appRunning()), "running");
}

TEST_F(AppRunningTest, AFailedRunIsAnErrorAndNotRunning) {
    {
        ScopedEnv answer("KORVA_TASKLIST_ANSWER", "KorvaLendo.exe");
        ScopedEnv exit("KORVA_TASKLIST_EXIT", "1");
        EXPECT_EQ(describe(appRunning()), "error: exit status 1");
    }
    {
        (void)mkdirAll(tmp / "empty");
        ScopedEnv nowhere("PATH", tmp / "empty");
        EXPECT_EQ(describe(appRunning()),
                  "error: exec: \"tasklist.exe\": executable file not found in %PATH%");
    }
}

TEST_F(AppRunningTest, ATasklistInTheCurrentDirectoryIsNeverRun) {
    // A program there that would leave a trace if it ran.
    std::string trace = tmp / "trace.txt";
    ScopedEnv echo("KORVA_ARGECHO_OUT", trace);
    (void)mkdirAll(tmp / "cwd");
    testing::copyTestFile(standinPath("bin\\argecho.exe"), tmp / "cwd\\tasklist.exe");
    {
        ScopedCurrentDirectory here(tmp / "cwd");
        EXPECT_EQ(describe(appRunning()),
                  "error: exec: \"tasklist.exe\": cannot run executable found relative to current directory");
    }
    EXPECT_EQ(GetFileAttributesW(toWide(trace).c_str()), INVALID_FILE_ATTRIBUTES);
    // The very tasklist.exe along PATH, found from its own folder, runs.
    ScopedEnv answer("KORVA_TASKLIST_ANSWER", "KorvaLendo.exe");
    ScopedCurrentDirectory there(standinPath("tasklist"));
    EXPECT_EQ(describe(appRunning()), "running");
}

TEST_F(AppRunningTest, AHugeAnswerDoesNotHang) {
    ScopedEnv pad("KORVA_TASKLIST_PAD", std::to_string(16 << 20));
    // The filler may end in the middle of a line: the answer begins on one
    // of its own.
    ScopedEnv answer("KORVA_TASKLIST_ANSWER", "\r\n\"KorvaLendo.exe\",\"2044\",\"Console\",\"1\",\"10,240 K\"\r\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(appRunningWithin(std::chrono::seconds(30))), "running");
    ::testing::Test::RecordProperty(
        "huge_answer_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
}

TEST_F(AppRunningTest, ASlowAnswerIsReadToItsEnd) {
    ScopedEnv pad("KORVA_TASKLIST_PAD", "1000");
    ScopedEnv delay("KORVA_TASKLIST_DELAY_MS", "700");
    ScopedEnv answer("KORVA_TASKLIST_ANSWER", "\r\nKorvaLendo.exe");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(appRunningWithin(std::chrono::seconds(30))), "running");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

// memorySQLiteAvailable with stand-in libraries: one (or none) in the system
// directory, and the other kind planted wherever a usual search would look.
class SQLiteProbeTest : public ::testing::Test {
protected:
    SQLiteProbeTest() {
        wchar_t buffer[MAX_PATH];
        UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
        system_ = toUtf8(std::wstring_view(buffer, n)) + "\\winsqlite3.dll";
        saved_ = tmp / "saved-winsqlite3.dll";
        if (GetFileAttributesW(toWide(system_).c_str()) != INVALID_FILE_ATTRIBUTES) {
            EXPECT_TRUE(MoveFileW(toWide(system_).c_str(), toWide(saved_).c_str()));
        } else {
            saved_.clear();
        }
    }
    ~SQLiteProbeTest() override {
        for (const auto& p : planted_) (void)removePath(p);
        (void)removePath(system_);
        if (!saved_.empty()) MoveFileW(toWide(saved_).c_str(), toWide(system_).c_str());
    }

    // variant: "complete" or "partial"; the decoys are the other one.
    void install(std::string_view variant, std::string_view decoy) {
        std::string dll = "sqlite-" + std::string(variant) + "\\winsqlite3.dll";
        std::string decoyDll = "sqlite-" + std::string(decoy) + "\\winsqlite3.dll";
        if (!variant.empty()) {
            testing::copyTestFile(standinPath(dll), system_);
        }
        (void)mkdirAll(tmp / "cwd");
        (void)mkdirAll(tmp / "onpath");
        for (const std::string& place :
             {testing::testProgramDirectory(), tmp / "cwd", tmp / "onpath"}) {
            planted_.push_back(place + "\\winsqlite3.dll");
            testing::copyTestFile(standinPath(decoyDll), planted_.back());
        }
        cwd_.emplace(tmp / "cwd");
        path_.emplace("PATH", tmp / "onpath");
    }

    TempDir tmp;
    std::string system_;
    std::string saved_;
    std::vector<std::string> planted_;
    std::optional<ScopedCurrentDirectory> cwd_;
    std::optional<ScopedEnv> path_;
};

TEST_F(SQLiteProbeTest, MissingFromTheSystemDirectory) {
    install("", "complete");
    Status status = memorySQLiteAvailable();
    ASSERT_NE(status, std::nullopt);
    std::string cause = "Failed to load winsqlite3.dll: " + testing::systemText(ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(status->message(), "Windows SQLite kon niet worden geladen: " + cause);
    ASSERT_NE(status->cause(), nullptr);
    EXPECT_EQ(status->cause()->message(), cause);
}

TEST_F(SQLiteProbeTest, LackingFunctionsNamesTheFirstOnly) {
    install("partial", "complete");
    Status status = memorySQLiteAvailable();
    ASSERT_NE(status, std::nullopt);
    EXPECT_EQ(status->message(), "de Windows SQLite-runtime ondersteunt sqlite3_deserialize niet");
    EXPECT_EQ(status->cause(), nullptr);
}

TEST_F(SQLiteProbeTest, CompleteInTheSystemDirectory) {
    install("complete", "partial");
    EXPECT_EQ(testing::outcome(memorySQLiteAvailable()), "success");
    // Nothing stays loaded.
    EXPECT_EQ(GetModuleHandleW(L"winsqlite3.dll"), nullptr);
}

}  // namespace
}  // namespace korva
