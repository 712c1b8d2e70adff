/*
 * Redirects the process-wide line sink while create-and-import runs are active: the first
 * ImportSinkScope installs route_line and saves the earlier sink, and the last one puts it back.
 * route_line picks each line's destination from thread-local marks and the shared run list.
 * EmitWriter turns the text it receives into whole, non-blank lines for its emit function.
 */
#include "emitwriter.h"

#include <algorithm>
#include <vector>

#include "vorn/linesink.h"

namespace catalogpanel::workers {

namespace {

bool has_visible(const QString& s) {
    return std::any_of(s.begin(), s.end(), [](QChar c) { return !c.isSpace(); });
}

// Where a thread's lines go: its own run's writer, or (export workers) the
// earlier sink; none set means "decided by the router".
struct ThreadRoute {
    EmitWriter* writer = nullptr;
    bool console = false;
};
thread_local ThreadRoute route;

struct Router {
    std::mutex registration;  // held while the process-wide sink is swapped
    std::mutex state;         // guards the fields below; never held across replace_line_sink
    std::vector<std::shared_ptr<EmitWriter>> runs;
    vorn::LineSink previous;  // the sink in place before the first run began
};
Router& router() {
    static Router* r = new Router;  // outlives every detached worker
    return *r;
}

void write_previous(const vorn::LineSink& previous, std::string_view line) {
    if (previous) {
        previous(line);
    } else {
        std::string whole(line);
        whole += '\n';
        std::fwrite(whole.data(), 1, whole.size(), stdout);
        std::fflush(stdout);
    }
}

// The router's sink; called by vorn::log_line under the line sink's lock.
void route_line(std::string_view line) {
    // The newline is added back so that EmitWriter sees a complete line and emits it at once
    // instead of holding it.
    const QString text = QString::fromUtf8(line.data(), qsizetype(line.size())) + QLatin1Char('\n');
    if (route.writer) {
        route.writer->write(text);
        return;
    }
    auto& r = router();
    std::shared_ptr<EmitWriter> target;
    vorn::LineSink previous;
    {
        std::lock_guard<std::mutex> lock(r.state);
        // Only a single run gets lines from unmarked threads. Both the target and the earlier sink
        // are copied under the lock and called after it is released.
        if (!route.console && r.runs.size() == 1) target = r.runs.front();
        else previous = r.previous;
    }
    if (target) target->write(text);
    else write_previous(previous, line);
}

}  // namespace

EmitWriter::EmitWriter(Emit emit_func) : _emit(std::move(emit_func)) {}

EmitWriter::~EmitWriter() {
    flush();
}

qsizetype EmitWriter::write(const QString& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    _buf += s;
    qsizetype nl;
    // For example, with "a" buffered, writing "b", a newline, two spaces, a newline and "c" emits
    // "ab", drops the blank line and keeps "c" buffered.
    while ((nl = _buf.indexOf(QLatin1Char('\n'))) >= 0) {
        const QString line = _buf.left(nl);
        _buf.remove(0, nl + 1);
        if (has_visible(line)) _emit(line);
    }
    return s.size();
}

void EmitWriter::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_visible(_buf)) _emit(_buf);
    _buf.clear();
}

ImportSinkScope::ImportSinkScope(std::shared_ptr<EmitWriter> writer) : writer_(std::move(writer)) {
    route.writer = writer_.get();
    auto& r = router();
    // The lock is held through the whole swap, so one run's start and another's end cannot
    // interleave replacing and restoring the sink.
    std::lock_guard<std::mutex> reg(r.registration);
    bool first;
    {
        std::lock_guard<std::mutex> lock(r.state);
        first = r.runs.empty();
        r.runs.push_back(writer_);
    }
    if (first) {
        // state is released first: route_line takes state while already inside log_line's sink
        // lock.
        vorn::LineSink previous = vorn::replace_line_sink(route_line);
        std::lock_guard<std::mutex> lock(r.state);
        r.previous = std::move(previous);
    }
}

ImportSinkScope::~ImportSinkScope() {
    auto& r = router();
    {
        std::lock_guard<std::mutex> reg(r.registration);
        bool last;
        vorn::LineSink previous;
        {
            std::lock_guard<std::mutex> lock(r.state);
            r.runs.erase(std::remove(r.runs.begin(), r.runs.end(), writer_), r.runs.end());
            last = r.runs.empty();
            if (last) previous = r.previous;
        }
        if (last) {
            vorn::replace_line_sink(std::move(previous));
            std::lock_guard<std::mutex> lock(r.state);
            r.previous = nullptr;
        }
    }
    // This is cleared only after unregistering, so lines logged on this thread during teardown
    // still reach this run's writer.
    route.writer = nullptr;
}

ExportThreadScope::ExportThreadScope() {
    route.console = true;
}

ExportThreadScope::~ExportThreadScope() {
    route.console = false;
}

}  // namespace catalogpanel::workers
