#include "placement/fileops.h"

namespace korva {

bool fileExists(std::string_view) { return false; }
Status copyFile(std::string_view, std::string_view) { return Error("copyFile: nog niet gebouwd"); }
Status replaceFile(std::string_view, std::string_view) { return Error("replaceFile: nog niet gebouwd"); }

}  // namespace korva
