#include <string>
#include <vector>

#include <windows.h>

#include "base/files/fs.h"
#include "base/paths.h"
#include "placement/fileops.h"
#include "placement/transaction.h"

namespace korva {

namespace {

bool isDiskFull(const Error& e) { return e.code() == ERROR_DISK_FULL || e.code() == ERROR_HANDLE_DISK_FULL; }

}  // namespace

Status rollback(const std::string& install, const std::string& backup, const std::vector<placement>& placed) {
    std::vector<std::string> notes;
    // A path placed twice is undone once, at its last placement: a second
    // undo adds nothing, and could leave a note about a file that the other
    // one restored.
    PathsMet<bool> undone;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        const std::string& rel = it->rel;
        const std::string target = joinPath({install, rel});
        const std::string copy = joinPath({backup, rel});
        // Where the system cannot compare the name, the placement is undone
        // all the same.
        Expected<std::pair<bool&, bool>> met = undone.meet(target);
        if (met && !met->second) {
            continue;
        }

        if (!it->existed) {
            // The rollback removes files only: a directory standing at the
            // target was never placed by the transaction and stays.
            if (isDirectory(target)) {
                continue;
            }
            if (Status err = removePath(target); err && !isNotExist(*err)) {
                notes.push_back(rel + ": nieuw bestand kon niet worden verwijderd: " + err->message());
            }
            continue;
        }
        if (!fileExists(copy)) {
            notes.push_back(rel + ": herstelkopie ontbreekt");
            continue;
        }
        const std::string restore = target + std::string(kRestoreSuffix);
        // A leftover of an earlier rollback goes; one that stays makes the
        // copy below fail.
        ignoreFailure(removePath(restore));
        if (Status err = copyFile(copy, restore)) {
            // Without room for a copy (the partial one is gone again): the
            // restore file becomes a second name of the backup copy, or,
            // where the volume gives no second names, the backup copy itself
            // is moved into place.
            if (isDiskFull(*err)) {
                if (!makeHardLink(restore, copy)) {
                    if (Status moved = replaceFile(restore, target)) {
                        notes.push_back(rel + ": origineel kon niet worden teruggezet: " + moved->message());
                    }
                    continue;
                }
                if (Status moved = replaceFile(copy, target); !moved) {
                    continue;
                }
            }
            notes.push_back(rel + ": herstelkopie kon niet worden klaargezet: " + err->message());
            continue;
        }
        if (Status err = replaceFile(restore, target)) {
            notes.push_back(rel + ": origineel kon niet worden teruggezet: " + err->message());
        }
    }
    if (notes.empty()) {
        return {};
    }
    std::string text = "rollback was niet volledig; herstelkopieën zijn bewaard in " + backup + ": ";
    for (size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) text += "; ";
        text += notes[i];
    }
    return Error(std::move(text));
}

}  // namespace korva
