// The line sink of a create-and-import run and the routing of the
// process-wide line sink while runs are in progress.
#pragma once
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace catalogpanel::workers {

// Forwards every complete line written to it that holds something besides
// white space; keeps the unfinished last line until the next write or flush.
// Writes from several threads are serialised.
class EmitWriter {
public:
    using Emit = std::function<void(const QString& line)>;
    explicit EmitWriter(Emit emit_func);
    ~EmitWriter();  // flushes
    EmitWriter(const EmitWriter&) = delete;
    EmitWriter& operator=(const EmitWriter&) = delete;

    // Returns the length of `s` in characters.
    qsizetype write(const QString& s);
    void flush();

private:
    Emit _emit;
    QString _buf;
    std::mutex mutex_;
};

// While at least one import run is registered, the process-wide line sink is
// a router: a line printed on a run's worker thread goes to that run's
// writer, a line of an export worker thread to the sink that was in place
// before the first run began; any other line goes to the one import run in
// progress, or, while several overlap, to that earlier sink. The last run to
// leave puts the earlier sink back.
class ImportSinkScope {
public:
    explicit ImportSinkScope(std::shared_ptr<EmitWriter> writer);
    ~ImportSinkScope();
    ImportSinkScope(const ImportSinkScope&) = delete;
    ImportSinkScope& operator=(const ImportSinkScope&) = delete;

private:
    std::shared_ptr<EmitWriter> writer_;
};

// Marks the calling thread as an export worker for the scope's lifetime: its
// lines never go into an import run's log.
class ExportThreadScope {
public:
    ExportThreadScope();
    ~ExportThreadScope();
    ExportThreadScope(const ExportThreadScope&) = delete;
    ExportThreadScope& operator=(const ExportThreadScope&) = delete;
};

}  // namespace catalogpanel::workers
