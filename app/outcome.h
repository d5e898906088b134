// How a run ends, and the one table that gives each way its exit code:
// Windows' own codes of the same meaning, the same in every mode
// (interactive, passive, quiet, uninstall).
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace korva {

enum class Outcome {
    done,
    // The close's Yes, a passive or quiet run's close, the installed
    // uninstaller's question answered No.
    stoppedByUser,
    // Another run holds the lock of this install folder.
    anotherRun,
    // KorvaLendo or one of its helpers is running.
    programRunning,
    // A file that the update replaces stays in use by another program.
    fileInUse,
    // Not enough free space, or the disk filled up during the run.
    diskFull,
    // An unknown argument, or a log that cannot be made.
    badArguments,
    // Windows lacks what KorvaLendo needs (its SQLite runtime).
    systemTooOld,
    // Every other failure.
    failed,
};

struct OutcomeRow {
    Outcome outcome;
    int exitCode;
    // What the code means, as the help text lists it.
    std::string_view meaning;
};

// Every outcome once, in the order the help text lists them.
std::span<const OutcomeRow> outcomeTable();

int exitCodeOf(Outcome outcome);

// The outcome of a run that failed with `error`, by the kind it carries
// (base/error.h kindOf).
Outcome outcomeOf(const Error& error);

}  // namespace korva
