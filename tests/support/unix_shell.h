// What a test under Wine asks of Linux: a shell command, for what no Windows
// call of Wine 8 makes (a mount, a link, another owner). Wine starts a Linux
// program like any other when a Windows program asks for it; the tests run as
// root.
#pragma once

#include <functional>
#include <string>

namespace korva::testing {

// The Linux path of a Windows path, as Wine maps it; empty when not under Wine.
std::string unixPath(const std::string& path);

// The text in single quotes for /bin/sh.
std::string shellQuoted(const std::string& text);

// Starts a Linux shell command (one without double quotes). Wine cannot wait
// for a Linux process: the caller watches for its effect (waitFor).
bool startShell(const std::string& command);

// Waits up to thirty seconds for `condition`; whether it came true.
bool waitFor(const std::function<bool()>& condition);

// The kinds of link a test puts in the installer's way.
enum class LinkKind { junction, directorySymlink, fileSymlink };

// Makes `link` point at `target`, which exists: a junction or a symbolic
// link where Windows makes one, else (Wine 8 makes neither) a Linux symbolic
// link, which Wine shows as a folder link or as the file it points at.
// Empty on success, else why it could not be made.
std::string makeLink(LinkKind kind, const std::string& link, const std::string& target);

// Gives the file or folder a Linux owner other than the user the tests run
// as, which Wine shows as an owner that is not the current user. Empty on
// success, else why not.
std::string giveToAnotherOwner(const std::string& path);

}  // namespace korva::testing
