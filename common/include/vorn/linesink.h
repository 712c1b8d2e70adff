// The process-wide line sink of the running log. Every log line goes through
// log_line(); the sink writes whole lines to standard output unless somebody
// (an import) has put another sink in place. Header-only so that every
// library of the process shares the one sink without linking each other.
#pragma once
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

// Receives one whole line, without its line break.
using LineSink = std::function<void(std::string_view line)>;

namespace detail {
struct LineSinkState {
    std::mutex mutex;
    LineSink sink;  // empty: standard output
};
inline LineSinkState& line_sink_state() {
    static LineSinkState state;
    return state;
}
}  // namespace detail

// Writes one line (a text holding "\n" is split and each part written as a
// line of its own, so a replaced sink always receives whole lines).
inline void log_line(std::string_view text) {
    auto& st = detail::line_sink_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (st.sink) {
            st.sink(line);
        } else {
            std::string whole(line);
            whole += '\n';
            std::fwrite(whole.data(), 1, whole.size(), stdout);
            std::fflush(stdout);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// Replaces the sink; returns the previous one so that it can be put back.
// An empty sink means standard output.
inline LineSink replace_line_sink(LineSink sink) {
    auto& st = detail::line_sink_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return std::exchange(st.sink, std::move(sink));
}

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
