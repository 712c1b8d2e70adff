// Test support: the log lines a test's code writes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "vorn/linesink.h"

namespace vorntest {

// Collects, in order, every line written to the process's line sink while it
// lives (the sink before it is put back afterwards). Not locked: read `lines`
// when the threads that write have finished.
struct LogCapture {
    std::vector<std::string> lines;
    vorn::ScopedLineSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

}  // namespace vorntest
