#include "system/process.h"

namespace korva {

std::string quoteArgument(std::string_view arg) { return std::string(arg); }
std::string buildCommandLine(std::string_view program, const std::vector<std::string>&) {
    return std::string(program);
}
Expected<std::string> lookPath(std::string_view program) { return std::string(program); }
Expected<StartedProcess> startProcess(std::string_view, const std::vector<std::string>&, const StartOptions&) {
    return fail(Error("startProcess: nog niet gebouwd"));
}
Status runHidden(std::string_view, const std::vector<std::string>&) { return Error("runHidden: nog niet gebouwd"); }
std::string exitStatusText(uint32_t code) { return "exit status " + std::to_string(code); }

}  // namespace korva
