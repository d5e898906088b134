// The command line's switches, the one table of exit codes, and the run's
// log.
#include "app/arguments.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "app/outcome.h"
#include "app/run_log.h"
#include "base/error.h"
#include "base/files/fs.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

struct SwitchCase {
    const wchar_t* commandLine;
    bool uninstall = false;
    bool quiet = false;
    bool passive = false;
    bool help = false;
    std::optional<std::string> log = std::nullopt;
    bool unknown = false;
};

class Switches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, AreReadAsTheyStand) {
    const SwitchCase& c = GetParam();
    Arguments args = parseArguments(c.commandLine);
    EXPECT_EQ(args.uninstall, c.uninstall);
    EXPECT_EQ(args.quiet, c.quiet);
    EXPECT_EQ(args.passive, c.passive);
    EXPECT_EQ(args.help, c.help);
    EXPECT_EQ(args.log, c.log);
    EXPECT_EQ(args.unknown, c.unknown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Switches,
    ::testing::Values(
        SwitchCase{.commandLine = L"setup.exe"},
        SwitchCase{.commandLine = L"setup.exe /quiet", .quiet = true},
        SwitchCase{.commandLine = L"setup.exe /QUIET /Passive", .quiet = true, .passive = true},
        SwitchCase{.commandLine = L"setup.exe /qui\u017Ft", .quiet = false, .unknown = true},  // long s is no t
        SwitchCase{.commandLine = L"setup.exe /pa\u017F\u017Five", .passive = true},            // long s folds to s
        SwitchCase{.commandLine = L"setup.exe /uninstall /quiet", .uninstall = true, .quiet = true},
        SwitchCase{.commandLine = L"setup.exe /quiet /uninstall", .quiet = true, .unknown = true},  // first only
        SwitchCase{.commandLine = L"setup.exe /uninstall /uninstall", .uninstall = true, .unknown = true},
        SwitchCase{.commandLine = L"setup.exe /?", .help = true},
        SwitchCase{.commandLine = L"setup.exe /HELP /quiet", .quiet = true, .help = true},
        SwitchCase{.commandLine = L"setup.exe /log \"C:\\a b\\setup.log\" /quiet", .quiet = true, .log = "C:\\a b\\setup.log"},
        SwitchCase{.commandLine = L"setup.exe /quiet /LOG /passive", .quiet = true, .log = "/passive"},  // the next is its file
        SwitchCase{.commandLine = L"setup.exe /quiet /log", .quiet = true, .unknown = true},             // without its file
        SwitchCase{.commandLine = L"setup.exe /log a.log /log b.log", .log = "a.log", .unknown = true},  // given twice
        SwitchCase{.commandLine = L"setup.exe /quiet /S", .quiet = true, .unknown = true},
        SwitchCase{.commandLine = L"setup.exe quiet", .unknown = true},
        SwitchCase{.commandLine = L"setup.exe -quiet", .unknown = true},
        SwitchCase{.commandLine = L"setup.exe \"/quiet \"", .unknown = true},
        SwitchCase{.commandLine = L"setup.exe \"\" /passive", .passive = true, .unknown = true}));

TEST(Switches, UnattendedAndWindowFollowFromThem) {
    EXPECT_FALSE(parseArguments(L"setup.exe").unattended());
    EXPECT_TRUE(parseArguments(L"setup.exe").showsWindow());
    EXPECT_TRUE(parseArguments(L"setup.exe /passive").unattended());
    EXPECT_TRUE(parseArguments(L"setup.exe /passive").showsWindow());
    EXPECT_TRUE(parseArguments(L"setup.exe /quiet").unattended());
    EXPECT_FALSE(parseArguments(L"setup.exe /quiet /passive").showsWindow());
}

// Windows' own codes of the same meaning, one for each way a run ends.
TEST(Outcomes, EachHasWindowsOwnCode) {
    const std::pair<Outcome, int> expected[] = {
        {Outcome::done, 0},           {Outcome::stoppedByUser, 1602}, {Outcome::anotherRun, 1618},
        {Outcome::programRunning, 170}, {Outcome::fileInUse, 32},       {Outcome::diskFull, 112},
        {Outcome::badArguments, 87},  {Outcome::systemTooOld, 1150},  {Outcome::failed, 1603},
    };
    for (const auto& [outcome, code] : expected) {
        EXPECT_EQ(exitCodeOf(outcome), code) << static_cast<int>(outcome);
    }
    std::set<int> codes;
    for (const OutcomeRow& row : outcomeTable()) {
        EXPECT_TRUE(codes.insert(row.exitCode).second) << row.exitCode << " twice";
        EXPECT_FALSE(row.meaning.empty());
    }
    EXPECT_EQ(codes.size(), std::size(expected));
}

// The kind is found where the failure arose, however deep the texts that
// name it wrap it; a disk that filled during the run is a platform error
// somewhere along the causes.
TEST(Outcomes, FollowTheKindAlongTheCauses) {
    Error inUse = Error("KorvaLendo.Energy.dll is in gebruik").withKind(ErrorKind::fileInUse);
    Error full = fileError("write", "C:\\t\\KorvaLendo.Core.dll", ERROR_DISK_FULL);
    Error handleFull = fileError("sync", "C:\\t\\a", ERROR_HANDLE_DISK_FULL);
    const std::pair<Error, Outcome> cases[] = {
        {Error("iets anders"), Outcome::failed},
        {fileError("write", "C:\\t\\a", ERROR_ACCESS_DENIED), Outcome::failed},
        {inUse, Outcome::fileInUse},
        {errorf("installatie mislukt; vorige programmabestanden zijn teruggezet: %w", inUse), Outcome::fileInUse},
        {full, Outcome::diskFull},
        {errorf("uitpakken mislukt: %w", errorf("installatie mislukt: %w", full)), Outcome::diskFull},
        {errorf("x: %w", handleFull), Outcome::diskFull},
        {Error("onvoldoende schijfruimte op C:\\").withKind(ErrorKind::diskFull), Outcome::diskFull},
        {Error("sluit KorvaLendo").withKind(ErrorKind::programRunning), Outcome::programRunning},
        {errorf("Windows SQLite kon niet worden geladen: %w", Error("x", ERROR_MOD_NOT_FOUND))
             .withKind(ErrorKind::systemTooOld),
         Outcome::systemTooOld},
        // A kind given on the way out holds over the platform's code below.
        {errorf("a: %w", full).withKind(ErrorKind::fileInUse), Outcome::fileInUse},
    };
    for (const auto& [error, outcome] : cases) {
        EXPECT_EQ(outcomeOf(error), outcome) << error.message();
    }
}

TEST(Help, ListsEverySwitchAndEveryCode) {
    std::string text = helpText();
    for (const char* name : {"/uninstall", "/quiet", "/passive", "/log BESTAND", "/?", "/help"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
    for (const OutcomeRow& row : outcomeTable()) {
        std::string line = std::to_string(row.exitCode);
        line += '\t';
        line += row.meaning;
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST(RunLog, MadeOrReplacedWithALineEachAndTheCodeLast) {
    testing::TempDir dir;
    const std::string path = dir / "installatie log.txt";
    testing::writeText(path, "een eerder logboek dat langer was dan dit\n");
    {
        Expected<RunLog> log = RunLog::open(path, dir / "Programs\\KorvaLendo", dir / "Temp");
        ASSERT_TRUE(log) << log.error().message();
        log->line("Bestaande installatie controleren...");
        log->line("De installatie kon niet veilig worden afgerond.\n\nonvoldoende schijfruimte op C:\\");
        log->finish(112);
        log->line("na het einde");
    }
    EXPECT_EQ(testing::readText(path),
              "Bestaande installatie controleren...\r\n"
              "De installatie kon niet veilig worden afgerond.\r\n\r\nonvoldoende schijfruimte op C:\\\r\n"
              "Afsluitcode 112\r\n");
}

// The run changes the install folder and removes its staging folders: a log
// there is refused before anything is made. A log that cannot be made fails.
TEST(RunLog, RefusedWhereTheRunWorksAndWhereNoFileCanBe) {
    testing::TempDir dir;
    const std::string install = dir / "Programs\\KorvaLendo";
    const std::string temp = dir / "Temp";
    ASSERT_FALSE(mkdirAll(install));
    ASSERT_FALSE(mkdirAll(temp + "\\KorvaLendoRelease-12"));
    for (const std::string& path :
         {install + "\\KorvaLendo.exe", dir / "programs\\korvalendo\\Resources\\x.log", install,
          temp + "\\KorvaLendoRelease-12\\x.log", temp + "\\korvalendorelease-99\\x.log", dir / "Geen map\\x.log",
          std::string(dir / "Temp")}) {
        Expected<RunLog> log = RunLog::open(path, install, temp);
        EXPECT_FALSE(log) << path;
    }
    EXPECT_FALSE(fileExists(install + "\\KorvaLendo.exe"));
    EXPECT_FALSE(fileExists(temp + "\\KorvaLendoRelease-12\\x.log"));
    // Beside them it is made.
    EXPECT_TRUE(RunLog::open(dir / "Programs\\KorvaLendo.log", install, temp));
    EXPECT_TRUE(RunLog::open(temp + "\\KorvaLendoRelease.log", install, temp));
}

}  // namespace
}  // namespace korva
