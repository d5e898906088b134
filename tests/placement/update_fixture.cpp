#include "tests/placement/update_fixture.h"

namespace korva::testing {

std::string pattern(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xff);
    return data;
}

const FileContents& earlierInstall() {
    static const FileContents files = {
        {"KorvaLendo.exe", "KorvaLendo 0.19.1\n" + pattern(90 * 1024, 'a')},
        {"KorvaLendo.Core.dll", "core 0.19.1"},
        {"KorvaLendo.Security.dll", "security 0.19.1"},
        {"KorvaLendo.Import.dll", "import 0.19.1"},
        {"KorvaLendo.ico", "icon 0.19.1"},
        {"VERSION.txt", "0.19.1\n"},
        {"Resources\\Help\\01.png", "help 1, 0.19.1"},
        {"Resources\\Help\\02.png", "help 2, 0.19.1"},
        {"Resources\\voorbeeld.kvl", "voorbeeld 0.19.1"},
        {"KorvaLendo.Uninstall.exe", "uninstaller 0.19.1"},
        {"Gegevens\\notities.txt", "eigen notities"},
    };
    return files;
}

// Replaced files, new files, new nested folders, KorvaLendo.Core.dll twice,
// the uninstaller last.
const std::vector<std::string>& updateList() {
    static const std::vector<std::string> files = {
        "KorvaLendo.exe",
        "KorvaLendo.Core.dll",
        "KorvaLendo.Security.dll",
        "KorvaLendo.Import.dll",
        "KorvaLendo.Energy.dll",
        "KorvaLendo.Allowances.dll",
        "KorvaLendo.UpdateAgent.exe",
        "KorvaLendo.ico",
        "Resources\\Help\\01.png",
        "Resources\\Help\\02.png",
        "Resources\\Help\\03.png",
        "Resources\\Voorbeelden\\Scenario's\\plan.kvl",
        "Resources\\voorbeeld.kvl",
        "KorvaLendo.Core.dll",
        "Resources\\Nieuw\\Diep\\Dieper\\data.bin",
        "KorvaLendo.Guidance.dll",
        "KorvaLendo.Scenarios.dll",
        "VERSION.txt",
        "KorvaLendo.Uninstall.exe",
    };
    return files;
}

FileContents releaseContents() {
    FileContents release;
    for (const std::string& rel : updateList()) release[rel] = "0.19.2: " + rel;
    release["KorvaLendo.exe"] = "KorvaLendo 0.19.2\n" + pattern(130 * 1024, 'b');
    release["KorvaLendo.ico"] = "";  // an empty file
    release["VERSION.txt"] = "0.19.2\n";
    return release;
}

}  // namespace korva::testing
