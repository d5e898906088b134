#include "system/shell.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <array>
#include <cstdio>
#include <vector>

#include "base/env.h"
#include "base/files/fs.h"
#include "base/handle.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/winapi.h"
#include "korva/version.h"
#include "system/process.h"

namespace korva {

namespace {

constexpr std::string_view shortcutName = "KorvaLendo.lnk";

// The script's six "%s" take, in order: the desktop shortcut, the
// application, the install directory, the Start-menu shortcut, the
// application, the install directory. Without its first statement PowerShell
// would go on after a shortcut that cannot be saved, and its exit code would
// tell of the last statement alone.
constexpr std::array<std::string_view, 7> shortcutScriptPieces = {
    "$ErrorActionPreference='Stop'; $w=New-Object -ComObject WScript.Shell; $s=$w.CreateShortcut('",
    "'); $s.TargetPath='",
    "'; $s.WorkingDirectory='",
    "'; $s.Description='KorvaLendo - privé financiën lokaal op je pc'; $s.Save(); "
    "$t=$w.CreateShortcut('",
    "'); $t.TargetPath='",
    "'; $t.WorkingDirectory='",
    "'; $t.Description='KorvaLendo'; $t.Save()",
};

std::string shortcutScript(const std::array<std::string, 6>& insertions) {
    std::string script(shortcutScriptPieces[0]);
    for (size_t i = 0; i < insertions.size(); ++i) {
        script += quotePowerShellLiteral(insertions[i]);
        script += shortcutScriptPieces[i + 1];
    }
    return script;
}

// Text the shell allocated for the caller to free with CoTaskMemFree.
struct CoTaskMemTraits {
    using type = wchar_t*;
    static type invalid() { return nullptr; }
    static bool valid(type text) { return text != nullptr; }
    static bool close(type text) { return WINAPI_PROC("ole32.dll", CoTaskMemFree)(text).has_value(); }
};
using UniqueCoTaskMem = UniqueResource<CoTaskMemTraits>;

Error hresultError(HRESULT result) {
    if (HRESULT_FACILITY(result) == FACILITY_WIN32) {
        return winError(HRESULT_CODE(result));
    }
    return winError(static_cast<uint32_t>(result));
}

}  // namespace

std::string installDirectoryUnder(std::string_view localAppData) {
    return joinPath({localAppData, "Programs", "KorvaLendo"});
}

std::string installDirectoryFromEnvironment() {
    std::string localAppData = getEnv("LOCALAPPDATA");
    if (localAppData.empty()) {
        return {};
    }
    return installDirectoryUnder(localAppData);
}

Expected<std::string> knownDesktopFolder() {
    // The default flags: the shell answers only with a folder that stands,
    // and makes none.
    wchar_t* answer = nullptr;
    Expected<HRESULT> result =
        WINAPI_PROC("shell32.dll", SHGetKnownFolderPath)(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &answer);
    UniqueCoTaskMem owned(answer);
    if (!result) {
        return fail(result.error());
    }
    if (FAILED(*result)) {
        return fail(hresultError(*result));
    }
    if (!owned) {
        return fail(winError(ERROR_PATH_NOT_FOUND));
    }
    std::string folder = toUtf8(owned.get());
    // A relative value stands for a folder below whatever the current
    // directory is.
    if (!isAbsPath(folder)) {
        return fail(winError(ERROR_BAD_PATHNAME));
    }
    return folder;
}

std::string profileDesktopFolder() {
    std::string profile = getEnv("USERPROFILE");
    if (profile.empty()) {
        return {};
    }
    return joinPath({profile, "Desktop"});
}

std::string chooseDesktopFolder(const Expected<std::string>& known, std::string_view profileDesktop) {
    if (known) {
        return *known;
    }
    return std::string(profileDesktop);
}

std::string desktopFolder() { return chooseDesktopFolder(knownDesktopFolder(), profileDesktopFolder()); }

std::string desktopShortcutPath() {
    std::string folder = desktopFolder();
    if (folder.empty()) {
        return {};
    }
    return joinPath({folder, shortcutName});
}

std::string startMenuShortcutPath() {
    std::string appData = getEnv("APPDATA");
    if (appData.empty()) {
        return {};
    }
    return joinPath({appData, "Microsoft", "Windows", "Start Menu", "Programs", shortcutName});
}

// PowerShell ends a single-quoted string at U+0027 and at the typographic
// single quotes U+2018, U+2019, U+201A and U+201B; a doubled one stands for
// itself. In UTF-8 the four typographic ones are E2 80 98 to E2 80 9B, and a
// lead byte E2 can only start a character.
std::string quotePowerShellLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
            continue;
        }
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            std::string_view quote = text.substr(i, 3);
            out += quote;
            out += quote;
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

uint32_t estimatedSizeKiB(uint64_t bytes) {
    uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    return kib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kib);
}

std::string installDate() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[16];
    std::snprintf(text, sizeof text, "%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
    return text;
}

ShortcutPlaces findShortcutPlaces() {
    ShortcutPlaces places{desktopShortcutPath(), startMenuShortcutPath()};
    places.desktopStood = !places.desktop.empty() && fileExists(places.desktop);
    places.startMenuStood = !places.startMenu.empty() && fileExists(places.startMenu);
    return places;
}

ChildCommand shortcutCommand(const std::string& install, const ShortcutPlaces& places) {
    std::string application = joinPath({install, applicationName});
    std::string script =
        shortcutScript({places.desktop, application, install, places.startMenu, application, install});
    return {"powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script}};
}

std::vector<ChildCommand> uninstallEntryCommands(const std::string& install, uint64_t placedBytes) {
    std::string application = joinPath({install, applicationName});
    std::string uninstaller = joinPath({install, uninstallerName});
    struct RegistryValue {
        std::string_view name;
        std::string_view type;
        std::string data;
    };
    // reg.exe takes a REG_DWORD's data as an unsigned decimal number.
    const std::array<RegistryValue, 11> values = {{
        {"DisplayName", "REG_SZ", "KorvaLendo"},
        {"Publisher", "REG_SZ", "Dovremark"},
        {"DisplayVersion", "REG_SZ", std::string(productVersion)},
        {"InstallLocation", "REG_SZ", install},
        {"UninstallString", "REG_SZ", "\"" + uninstaller + "\" /uninstall"},
        // What a package manager or a management tool runs to remove it
        // with nobody watching.
        {"QuietUninstallString", "REG_SZ", "\"" + uninstaller + "\" /uninstall /quiet"},
        {"NoModify", "REG_DWORD", "1"},
        {"NoRepair", "REG_DWORD", "1"},
        {"DisplayIcon", "REG_SZ", application},
        {"EstimatedSize", "REG_DWORD", std::to_string(estimatedSizeKiB(placedBytes))},
        {"InstallDate", "REG_SZ", installDate()},
    }};
    std::vector<ChildCommand> commands;
    for (const auto& value : values) {
        commands.push_back({"reg.exe",
                            {"ADD", std::string(uninstallKey), "/v", std::string(value.name), "/t",
                             std::string(value.type), "/d", value.data, "/f"}});
    }
    return commands;
}

Status installShellIntegration(const std::string& install, const ShortcutPlaces& places, uint64_t placedBytes,
                               EarlierInstall earlier) {
    std::string uninstaller = joinPath({install, uninstallerName});
    if (!fileExists(uninstaller)) {
        return Error("de verwijderfunctie ontbreekt na plaatsing");
    }

    // A place without its folder (an empty variable, and for the desktop no
    // answer of the shell either) would put the shortcut relative to the
    // current directory: refused before anything is made.
    if (places.startMenu.empty()) {
        return variableNotFound("APPDATA");
    }
    if (places.desktop.empty()) {
        return variableNotFound("USERPROFILE");
    }

    // The desktop folder is made only where it is missing: the shell named
    // one that stands, or it is the profile's.
    if (auto err = mkdirAll(parentPath(places.desktop))) {
        return err;
    }
    if (auto err = mkdirAll(parentPath(places.startMenu))) {
        return err;
    }

    const ChildCommand shortcuts = shortcutCommand(install, places);
    const std::vector<ChildCommand> entry = uninstallEntryCommands(install, placedBytes);
    // Every value's reg.exe run is started at once and all are waited for
    // together: the children run side by side instead of one after another.
    // A value that cannot be written is left out without a report.
    auto writeEntry = [&] {
        std::vector<StartedProcess> children;
        children.reserve(entry.size());
        for (const ChildCommand& run : entry) {
            if (auto child = startProcess(run.program, run.args, StartOptions{})) {
                children.push_back(std::move(*child));
            }
        }
        for (const StartedProcess& child : children) {
            ignoreFailure(waitForExit(child));
        }
    };

    if (earlier == EarlierInstall::present) {
        // The entry of the install being replaced stays as it is unless the
        // shortcuts are made: the values are written only after them.
        if (auto err = runHidden(shortcuts.program, shortcuts.args)) {
            return err;
        }
        writeEntry();
        return {};
    }

    // A first install has no entry to keep: the values are written while
    // PowerShell makes the shortcuts, and removed again should it fail, so
    // that a failed run leaves no value behind.
    auto shortcutRun = startProcess(shortcuts.program, shortcuts.args, StartOptions{});
    writeEntry();
    Status shortcutResult = shortcutRun ? waitForExit(*shortcutRun) : Status(shortcutRun.error());
    if (shortcutResult) {
        // A missing entry, or a missing reg.exe, is passed over as in the
        // uninstall mode.
        ignoreFailure(runHidden("reg.exe", {"DELETE", std::string(uninstallKey), "/f"}));
        return shortcutResult;
    }
    return {};
}

void removeShellIntegration(const ShellRemoval& removal) {
    for (const std::string& shortcut : removal.shortcuts) {
        // An empty path locates no shortcut: nothing is removed relative to
        // the current directory.
        if (!shortcut.empty()) {
            ignoreFailure(removePath(shortcut));
        }
    }
    if (removal.entry) {
        ignoreFailure(runHidden("reg.exe", {"DELETE", std::string(uninstallKey), "/f"}));
    }
}

void removeShellIntegration() {
    ShellRemoval everything;
    everything.entry = true;
    // The desktop as the shell knows it now, and the profile's, where
    // earlier versions put the shortcut and this one does where the shell
    // cannot say. (Where both are one folder, the second removal finds
    // nothing.)
    if (Expected<std::string> known = knownDesktopFolder()) {
        everything.shortcuts.push_back(joinPath({*known, shortcutName}));
    }
    if (std::string profile = profileDesktopFolder(); !profile.empty()) {
        everything.shortcuts.push_back(joinPath({profile, shortcutName}));
    }
    everything.shortcuts.push_back(startMenuShortcutPath());
    removeShellIntegration(everything);
}

Status launch(const std::string& install) {
    StartOptions options;
    options.hidden = false;
    options.workingDirectory = install;
    auto started = startProcess(joinPath({install, applicationName}), {}, options);
    if (!started) {
        return started.error();
    }
    return {};
}

}  // namespace korva
