// Reading back what the shell integration made: shortcut files through
// IShellLinkW, and a registry key through Wine's real reg.exe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korva::testing {

struct ShortcutSeen {
    std::string target;
    std::string workingDirectory;
    std::string description;
    std::string arguments;
};

// Loads a .lnk file; nothing when it cannot be loaded.
std::optional<ShortcutSeen> readShortcut(const std::string& path);

// One registry value: its type as reg.exe names it ("REG_SZ", "REG_DWORD",
// ...) and its data as text (a REG_DWORD in decimal).
struct RegistryValue {
    std::string type;
    std::string data;
    bool operator==(const RegistryValue&) const = default;
};

// Every value of a key (written "HKCU\..."), by name, as `reg.exe EXPORT`
// writes them; nothing when the key does not exist. (EXPORT rather than QUERY:
// QUERY prints through the console code page, which loses characters such as
// U+2019; EXPORT writes UTF-16.)
std::optional<std::map<std::string, RegistryValue>> readRegistryKey(const std::string& key);

// Runs a command line hidden and waits; the exit code, or -1 when it did not
// start.
int runAndWait(const std::string& commandLine);

// Where the shell finds the user's desktop: the value Desktop of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders,
// which Wine's SHGetKnownFolderPath(FOLDERID_Desktop) follows. A test
// profile points it at its own desktop, a full path (Wine would expand
// %USERPROFILE% from its own profile, not from the variable the test sets),
// as on Windows the profile agrees with it. The value is one for the whole
// prefix: every test that sets it or makes a shortcut takes the ctest lock
// korva_user_desktop.
class ShellDesktop {
public:
    // Sets the value (REG_EXPAND_SZ, as Windows writes it) to `folder`, and
    // puts back what stood before when the object goes.
    explicit ShellDesktop(const std::string& folder);
    ~ShellDesktop();
    ShellDesktop(const ShellDesktop&) = delete;
    ShellDesktop& operator=(const ShellDesktop&) = delete;

    // Points the value elsewhere: the user moved the desktop.
    static void set(const std::string& folder);

private:
    std::optional<std::pair<unsigned long, std::wstring>> saved_;  // type and data
};

}  // namespace korva::testing
