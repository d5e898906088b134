#include "system/uninstall.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/files/tree.h"
#include "base/paths.h"
#include "payload/release_rules.h"
#include "system/checks.h"
#include "system/process.h"
#include "system/shell.h"

namespace korva {

namespace {

constexpr std::string_view runningText = "Sluit KorvaLendo eerst volledig af.";
constexpr std::string_view doneTitle = "KorvaLendo verwijderd";
constexpr std::string_view doneText =
    "KorvaLendo is verwijderd. Je lokale administratie, backups en herstelgegevens zijn bewust niet "
    "verwijderd.";

// Every removal of this mode is attempted and its failure passed over: what
// stays (a missing file, a file in use) does not stop the others, and the
// closing message is the same whatever was removed. An empty path (its
// location could not be formed) is not tried at all.
void removeQuietly(const std::string& path) {
    if (!path.empty()) {
        ignoreFailure(removePath(path));
    }
}
void removeTreeQuietly(const std::string& path) {
    if (!path.empty()) {
        ignoreFailure(removeAll(path));
    }
}

// .NET counts its ticks (100 ns, as FILETIME) from 0001-01-01, FILETIME
// from 1601-01-01.
constexpr uint64_t ticksAtFileTimeZero = 504911232000000000ULL;

}  // namespace

std::string selfRemovalScript(std::string_view path, const FileIdentity& identity) {
    const std::string quoted = quotePowerShellLiteral(path);
    // -Force on Get-Item as on Remove-Item: a hidden uninstaller is found,
    // as the removal of a hidden one always succeeded.
    std::string script = "Start-Sleep -Seconds 2; $f = Get-Item -LiteralPath '";
    script += quoted;
    script += "' -Force -ErrorAction SilentlyContinue; if ($f -and $f.Length -eq ";
    script += std::to_string(identity.size);
    script += " -and $f.LastWriteTimeUtc.Ticks -eq ";
    script += std::to_string(identity.lastWrite + ticksAtFileTimeZero);
    script += ") { Remove-Item -LiteralPath '";
    script += quoted;
    script += "' -Force }";
    return script;
}

bool uninstall(const Tell& tell) {
    // An empty LOCALAPPDATA locates no install directory: the program files
    // are then passed over rather than looked for in the current directory.
    std::string install = installDirectoryFromEnvironment();

    // An error of the check counts as not running.
    if (auto running = appRunning(); running && *running) {
        tell(uninstallTitle, closeFirstText(runningText, **running), MB_ICONERROR | MB_OK);
        return false;
    }

    removeShellIntegration();

    std::string self = executablePath().value_or(std::string());
    // What the own file is now, read before anything else could change it:
    // the self-removal removes that file only, never one that a later run
    // put at the same path.
    std::optional<FileIdentity> identity;
    if (!self.empty()) {
        if (Expected<FileIdentity> read = fileIdentity(self)) {
            identity = *read;
        }
    }

    if (!install.empty()) {
        for (std::string_view name : requiredReleaseFiles) {
            removeQuietly(joinPath({install, name}));
        }
        removeTreeQuietly(joinPath({install, "Resources"}));
    }

    tell(doneTitle, doneText, MB_ICONINFORMATION | MB_OK);

    // Removes the own file once this process has ended; nothing waits for it,
    // and a failure to start it leaves only the uninstaller's own file. Where
    // the own file's identity is unknown it is not started at all: an
    // uninstaller left behind is better than another file removed.
    if (identity) {
        ignoreFailure(startProcess("powershell.exe",
                                   {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                                    selfRemovalScript(self, *identity)},
                                   StartOptions{}));
    }
    return true;
}

}  // namespace korva
