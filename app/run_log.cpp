#include "app/run_log.h"

#include <mutex>
#include <optional>
#include <span>

#include "base/files/file.h"
#include "base/files/fs.h"

namespace korva {

namespace {

// Made or replaced, written alone; others may read it while the run goes.
constexpr FileMode logMode{GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS};

constexpr std::wstring_view stagingPrefix = L"KORVALENDORELEASE-";

bool inside(const std::wstring& path, const std::wstring& folder) {
    return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) &&
           (path[folder.size()] == L'\\' || folder.back() == L'\\');
}

}  // namespace

struct RunLog::State {
    std::mutex mutex;
    File file;
    bool finished = false;
};

RunLog::RunLog(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunLog::RunLog(RunLog&&) noexcept = default;
RunLog& RunLog::operator=(RunLog&&) noexcept = default;
RunLog::~RunLog() = default;

Expected<RunLog> RunLog::open(const std::string& path, const std::string& install, const std::string& temp) {
    Expected<std::wstring> name = comparedName(path);
    if (!name) {
        return fail(name.error());
    }
    auto refused = [&] {
        return fail(Error("het logboek kan niet in de installatiemap of een tijdelijke map van de installatie staan: " +
                          path));
    };
    if (!install.empty()) {
        if (Expected<std::wstring> installName = comparedName(install);
            installName && (inside(*name, *installName) || *name == *installName)) {
            return refused();
        }
    }
    if (!temp.empty()) {
        if (Expected<std::wstring> tempName = comparedName(temp)) {
            std::wstring staging = *tempName + (tempName->ends_with(L'\\') ? L"" : L"\\");
            staging += stagingPrefix;
            if (name->starts_with(staging)) {
                return refused();
            }
        }
    }
    Expected<File> file = File::open(path, logMode);
    if (!file) {
        return fail(file.error());
    }
    auto state = std::make_unique<State>();
    state->file = std::move(*file);
    // A log cut short is still a log.
    state->file.keepUnfinished();
    return RunLog(std::move(state));
}

void RunLog::line(std::string_view text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->finished) {
        return;
    }
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    out += "\r\n";
    // A log that cannot be written changes nothing of the run.
    ignoreFailure(state_->file.writeAll(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
}

void RunLog::finish(int exitCode) {
    line("Afsluitcode " + std::to_string(exitCode));
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->finished) {
        state_->finished = true;
        // As the lines before it: the outcome stands, logged or not.
        ignoreFailure(state_->file.flushAndClose());
    }
}

}  // namespace korva
