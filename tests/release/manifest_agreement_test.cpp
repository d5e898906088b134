// The package manager's manifest (tools/package_manifest.h) says what the
// installer does: its switches are the ones the installer reads, its return
// codes the installer's own table, and its product code the key of the
// programs-list entry.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/arguments.h"
#include "app/outcome.h"
#include "system/shell.h"
#include "tools/package_manifest.h"

namespace korva {
namespace {

// The package manager's response for each way the installer can fail that it
// knows by name; every other failure (1603) goes without one.
const std::map<Outcome, std::string_view>& responses() {
    static const std::map<Outcome, std::string_view> table = {
        {Outcome::stoppedByUser, "cancelledByUser"},   {Outcome::anotherRun, "installInProgress"},
        {Outcome::programRunning, "packageInUse"},     {Outcome::fileInUse, "fileInUse"},
        {Outcome::diskFull, "diskFull"},               {Outcome::badArguments, "invalidParameter"},
        {Outcome::systemTooOld, "systemNotSupported"},
    };
    return table;
}

TEST(ManifestAgreement, EveryReturnCodeIsTheInstallersOwnWithItsResponse) {
    std::map<uint32_t, std::string_view> manifest;
    for (const ExpectedReturnCode& row : kExpectedReturnCodes) {
        EXPECT_TRUE(manifest.emplace(row.code, row.response).second) << "twice: " << row.code;
    }
    size_t named = 0;
    for (const OutcomeRow& row : outcomeTable()) {
        const auto response = responses().find(row.outcome);
        const auto listed = manifest.find(static_cast<uint32_t>(row.exitCode));
        if (response == responses().end()) {
            EXPECT_EQ(listed, manifest.end()) << "listed without a response of its own: " << row.exitCode;
            continue;
        }
        ++named;
        ASSERT_NE(listed, manifest.end()) << "missing from the manifest: " << row.exitCode << " " << row.meaning;
        EXPECT_EQ(listed->second, response->second) << row.exitCode;
    }
    EXPECT_EQ(named, manifest.size()) << "the manifest lists a code the installer does not give";
}

TEST(ManifestAgreement, TheSwitchesAreTheOnesTheInstallerReads) {
    const auto parse = [](std::string_view switches) {
        std::wstring line = L"\"KorvaLendo-Setup.exe\" ";
        for (char c : switches) line += static_cast<wchar_t>(c);
        return parseArguments(line.c_str());
    };
    const Arguments silent = parse(kSilentSwitch);
    EXPECT_TRUE(silent.quiet && !silent.unknown);
    const Arguments progress = parse(kSilentWithProgressSwitch);
    EXPECT_TRUE(progress.passive && !progress.quiet && !progress.unknown);

    std::string logged(kLogSwitch);
    const std::string placeholder = "<LOGPATH>";
    logged.replace(logged.find(placeholder), placeholder.size(), "C:\\Users\\Jan de Vries\\korva setup.log");
    const Arguments log = parse(std::string(kSilentSwitch) + " " + logged);
    EXPECT_TRUE(log.quiet && !log.unknown);
    EXPECT_EQ(log.log, "C:\\Users\\Jan de Vries\\korva setup.log");
}

TEST(ManifestAgreement, TheProductCodeIsTheProgramsListEntrysKey) {
    const std::string key(uninstallKey);
    EXPECT_EQ(key.substr(key.rfind('\\') + 1), kUninstallKeyName);
}

}  // namespace
}  // namespace korva
