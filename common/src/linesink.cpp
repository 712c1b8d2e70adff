/*
 * Sends log text one line at a time to a replaceable callback or, when none is set, to standard
 * output with a flush after each line. One mutex guards both the callback and the writing, so
 * lines from different threads do not interleave, and log_line never calls a sink after
 * replace_line_sink has swapped it out.
 */
#include "vorn/linesink.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace vorn {

namespace {

struct LineSinkState {
    std::mutex mutex;
    LineSink sink;  // empty: standard output
};

LineSinkState& state() {
    static LineSinkState s;
    return s;
}

}  // namespace

void log_line(std::string_view text) {
    auto& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        // Each newline ends a line, and the text after the last one still forms a final line, even
        // an empty one: "a\n" sends "a" and then "".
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

LineSink replace_line_sink(LineSink sink) {
    auto& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return std::exchange(st.sink, std::move(sink));
}

}  // namespace vorn
