// The command line's switches: the uninstall mode, the unattended runs, the
// log and the help.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korva {

struct Arguments {
    // "/uninstall" as the first argument.
    bool uninstall = false;
    // "/quiet": no window, no box, no question, nothing started afterwards.
    bool quiet = false;
    // "/passive": the progress window, but no box, no question, nothing
    // started afterwards.
    bool passive = false;
    // "/?" or "/help".
    bool help = false;
    // "/log FILE".
    std::optional<std::string> log;
    // An argument that is none of these ("/uninstall" after the first, a
    // "/log" without its file or given twice among them).
    bool unknown = false;
    // How many arguments follow the program's name.
    size_t count = 0;

    // Nobody watches: no box and no question, and nothing started.
    bool unattended() const { return quiet || passive; }
    // The progress window shows.
    bool showsWindow() const { return !quiet; }
};

// The arguments of a command line as the platform splits it (the usual
// Windows rules), each switch matched as "/uninstall" is: under Unicode simple
// case folding. "/uninstall" counts only as the first argument; the others
// may come in any order after it, or first in install mode. What follows
// "/log" is its file, whatever it reads.
Arguments parseArguments(const wchar_t* commandLine);

// The help text ("/?"): the switches and the exit codes.
std::string helpText();

}  // namespace korva
