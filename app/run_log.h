// The log of a run ("/log FILE"): UTF-8, made or replaced, a line for each
// status the window would show and each text a box would show, and the exit
// code at the end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korva {

class RunLog {
public:
    // Makes or replaces the file at `path` (as any program asked to write a
    // file there would: through a link at that name as well). Refused, with
    // nothing made, where the file would lie in the install folder `install`
    // or in a staging folder of the temporary folder `temp`, which the run
    // changes and removes.
    static Expected<RunLog> open(const std::string& path, const std::string& install, const std::string& temp);

    RunLog(RunLog&&) noexcept;
    RunLog& operator=(RunLog&&) noexcept;
    ~RunLog();

    // One line, or several where `text` holds line breaks; callable from any
    // thread. A line that cannot be written is passed over: the run does not
    // depend on its log.
    void line(std::string_view text);
    // The last line, "Afsluitcode <code>", then the file flushed and closed.
    void finish(int exitCode);

private:
    struct State;
    explicit RunLog(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korva
