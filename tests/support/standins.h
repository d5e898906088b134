// Where the test build puts its stand-in programs, and what the stand-in
// powershell.exe records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korva::testing {

// The folder of one stand-in program (tests/support/standins/<name> of the
// build), which holds that program alone: put it on PATH to make it the one
// found.
std::string standinDirectory(std::string_view name);

// Environment variables the stand-in powershell.exe reads.
inline constexpr const char* powershellLogVariable = "KORVA_POWERSHELL_LOG";
inline constexpr const char* powershellFailVariable = "KORVA_POWERSHELL_FAIL";

// One run of the stand-in powershell.exe: its whole command line and the
// arguments it took from it (without the program name).
struct PowerShellRun {
    std::string commandLine;
    std::vector<std::string> args;
};

// Every run recorded in the log file, in order; none when there is no file.
std::vector<PowerShellRun> readPowerShellLog(const std::string& path);

}  // namespace korva::testing
