// The process-wide line sink of the running log. Every log line goes through
// log_line(); the sink writes whole lines to standard output unless somebody
// (an import) has put another sink in place. The sink lives in the shared
// library vorncommon, so every library of the process writes to the same one.
#pragma once
#include <functional>
#include <string_view>
#include <utility>

namespace vorn {

// Receives one whole line, without its line break.
using LineSink = std::function<void(std::string_view line)>;

// Writes one line (a text holding "\n" is split and each part written as a
// line of its own, so a replaced sink always receives whole lines).
void log_line(std::string_view text);

// Replaces the sink; returns the previous one so that it can be put back.
// An empty sink means standard output.
LineSink replace_line_sink(LineSink sink);

// Puts a sink in place for the lifetime of the guard.
class ScopedLineSink {
public:
    explicit ScopedLineSink(LineSink sink) : previous_(replace_line_sink(std::move(sink))) {}
    ~ScopedLineSink() { replace_line_sink(std::move(previous_)); }
    ScopedLineSink(const ScopedLineSink&) = delete;
    ScopedLineSink& operator=(const ScopedLineSink&) = delete;

private:
    LineSink previous_;
};

}  // namespace vorn
