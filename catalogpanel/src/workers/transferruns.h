// The bodies of the transfer worker threads, free of widgets: each reports
// only through the callbacks it is given (the progress windows' signals).
#pragma once
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "storelink/connection.h"
#include "vorn/record.h"

namespace catalogpanel::workers {

using TextOut = std::function<void(const QString&)>;
using RecordOut = std::function<void(const vorn::Record&)>;

// "2025-07-25 08:00:00", with ".ffffff" only when there is a fraction.
QString date_time_text(const QDateTime& value);
// Reads date_time_text's form back as a local date-time (invalid when it is none).
QDateTime date_time_from_text(const QString& text);

struct ExportJob {
    ConnectionParams connection;  // the server's fields and the database to export
    vorn::Record params;          // start, end (date_time_text), output_dir, export_name
};
struct ExportChannel {
    RecordOut progress;
    RecordOut finished;
    TextOut error;
    TextOut append;
};
// Connects, exports, relays every progress record and the summary, reports a
// failure, closes its connection ("导出连接已关闭").
void run_export(const ExportJob& job, const ExportChannel& out);

struct ImportChannel {
    TextOut append;
    TextOut error;
    RecordOut stage;
};
// Checks the name and the package, creates the database from the family
// template (`template_name`), installs the policies, imports the package
// into it and closes its connections ("连接已关闭"). The run's console lines
// reach `out.append`.
void run_import(const vorn::Record& params, const ImportChannel& out,
                const std::string& template_name = "vorn_template");

// The file-name part of a path (after the last "/"), or the whole text.
QString file_name_part(const QString& path);

}  // namespace catalogpanel::workers
