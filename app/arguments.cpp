#include "app/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "app/entry.h"
#include "app/outcome.h"
#include "base/text.h"
#include "base/winapi.h"

namespace korva {

Arguments parseArguments(const wchar_t* commandLine) {
    Arguments parsed;
    int count = 0;
    LPWSTR* args = WINAPI_PROC("shell32.dll", CommandLineToArgvW)(commandLine, &count).value_or(nullptr);
    if (args == nullptr) {
        return parsed;
    }
    parsed.count = count > 1 ? static_cast<size_t>(count - 1) : 0;
    for (int i = 1; i < count; ++i) {
        std::wstring_view arg = args[i];
        if (i == 1 && equalsFoldedAscii(arg, "/uninstall")) {
            parsed.uninstall = true;
        } else if (equalsFoldedAscii(arg, "/quiet")) {
            parsed.quiet = true;
        } else if (equalsFoldedAscii(arg, "/passive")) {
            parsed.passive = true;
        } else if (arg == L"/?" || equalsFoldedAscii(arg, "/help")) {
            parsed.help = true;
        } else if (equalsFoldedAscii(arg, "/log") && i + 1 < count && !parsed.log) {
            parsed.log = toUtf8(args[++i]);
        } else {
            parsed.unknown = true;
        }
    }
    LocalFree(args);
    return parsed;
}

std::string helpText() {
    std::string text =
        "Opties:\n"
        "/uninstall\tKorvaLendo verwijderen (alleen als eerste argument)\n"
        "/quiet\tzonder venster, meldingen of vragen; KorvaLendo wordt daarna niet gestart\n"
        "/passive\talleen het voortgangsvenster, zonder meldingen of vragen; KorvaLendo wordt daarna niet "
        "gestart\n"
        "/log BESTAND\teen logboek schrijven naar BESTAND (UTF-8)\n"
        "/? of /help\tdeze uitleg; er wordt niets geïnstalleerd\n"
        "\n"
        "Afsluitcodes:\n";
    for (const OutcomeRow& row : outcomeTable()) {
        text += std::to_string(row.exitCode);
        text += '\t';
        text += row.meaning;
        text += '\n';
    }
    text.pop_back();
    return text;
}

}  // namespace korva
