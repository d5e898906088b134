#include "app/outcome.h"

#include <windows.h>

#include <array>

namespace korva {

namespace {

constexpr std::array<OutcomeRow, 9> table = {{
    {Outcome::done, ERROR_SUCCESS, "voltooid"},
    {Outcome::stoppedByUser, ERROR_INSTALL_USEREXIT, "afgebroken door de gebruiker"},
    {Outcome::anotherRun, ERROR_INSTALL_ALREADY_RUNNING,
     "KorvaLendo wordt al geïnstalleerd of verwijderd"},
    {Outcome::programRunning, ERROR_BUSY, "KorvaLendo of een van zijn hulpprogramma's draait nog"},
    {Outcome::fileInUse, ERROR_SHARING_VIOLATION,
     "een bestand dat wordt vervangen is in gebruik door een ander programma"},
    {Outcome::diskFull, ERROR_DISK_FULL, "onvoldoende schijfruimte, of de schijf raakte vol"},
    {Outcome::badArguments, ERROR_INVALID_PARAMETER,
     "onbekend argument, of het logboek kan niet worden gemaakt"},
    {Outcome::systemTooOld, ERROR_OLD_WIN_VERSION, "Windows is te oud voor KorvaLendo (SQLite ontbreekt)"},
    {Outcome::failed, ERROR_INSTALL_FAILURE, "een andere fout"},
}};

}  // namespace

std::span<const OutcomeRow> outcomeTable() { return table; }

int exitCodeOf(Outcome outcome) {
    for (const OutcomeRow& row : table) {
        if (row.outcome == outcome) {
            return row.exitCode;
        }
    }
    return ERROR_INSTALL_FAILURE;
}

Outcome outcomeOf(const Error& error) {
    switch (kindOf(error)) {
        case ErrorKind::programRunning:
            return Outcome::programRunning;
        case ErrorKind::fileInUse:
            return Outcome::fileInUse;
        case ErrorKind::diskFull:
            return Outcome::diskFull;
        case ErrorKind::systemTooOld:
            return Outcome::systemTooOld;
        case ErrorKind::unspecified:
            break;
    }
    return Outcome::failed;
}

}  // namespace korva
