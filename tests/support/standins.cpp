#include "tests/support/standins.h"

#include "base/fs.h"
#include "tests/support/testing.h"

namespace korva::testing {

std::string standinDirectory(std::string_view name) {
    // Test programs live in tests/<folder>/ of the build.
    std::string tests = testProgramDirectory();
    tests = tests.substr(0, tests.find_last_of('\\'));
    return tests + "\\support\\standins\\" + std::string(name);
}

std::vector<PowerShellRun> readPowerShellLog(const std::string& path) {
    std::vector<PowerShellRun> runs;
    auto data = readFile(path);
    if (!data) {
        return runs;
    }
    std::string text(data->begin(), data->end());
    constexpr std::string_view commandLine = "commandline: ";
    constexpr std::string_view arg = "arg: ";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (line.starts_with(commandLine)) {
            runs.push_back({std::string(line.substr(commandLine.size())), {}});
        } else if (line.starts_with(arg) && !runs.empty()) {
            runs.back().args.emplace_back(line.substr(arg.size()));
        }
        pos = end + 1;
    }
    return runs;
}

}  // namespace korva::testing
