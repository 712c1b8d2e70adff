// Export package writer: exports one family database's configuration tables and
// the time-series chunks of a time window into one export package (a zip
// archive holding the configuration document, one NPZ array file per chunk and
// a metadata document).
//
// Every function blocks on its caller's thread. `conn` is always an open libpq
// connection in autocommit mode that the caller owns; nothing here closes it
// or changes its mode. Log lines go through vorn::log_line.
#pragma once
#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/pq.h"
#include "vorn/record.h"

namespace packager {

// A calendar date-time with microseconds and an optional UTC offset.
//
// Without an offset it is a wall-clock time that the server reads in the
// connection's time zone; with one it names an instant. Export windows from the
// desktop should carry the desktop's offset (see with_local_offset()).
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> utc_offset_seconds;

    // ISO 8601 extended form: 2025-07-25T08:00:00[.ffffff][+08:00[:ss]]
    // (fraction only when the microseconds are not zero, offset only when set).
    std::string iso_text(char separator = 'T') const;
    // "%Y%m%d_%H%M%S" of the wall-clock fields (fraction dropped).
    std::string stamp() const;
    // Text the server reads as a time stamp (with time zone when an offset is set).
    std::string sql_text() const;

    // The local date-time of this machine now (no offset).
    static DateTime now_local();
    // Seconds since the Unix epoch as the local date-time of this machine
    // (no offset), rounded to the microsecond.
    static DateTime from_unix_local(double seconds);
    // The same wall-clock time with this machine's UTC offset for it.
    DateTime with_local_offset() const;

    bool operator==(const DateTime&) const = default;
};

// One chunk of tsdata as listed by list_valid_chunks().
struct ChunkInfo {
    std::string chunk_name;
    DateTime range_start;  // in the connection's time zone, offset set
    DateTime range_end;
    bool is_compressed = false;
};

// The exported rows of one chunk: three columns of equal length, ascending time.
struct ChunkRows {
    std::vector<double> time_stamp;   // seconds since the Unix epoch (UTC)
    std::vector<std::int32_t> tag_id;
    std::vector<double> value;        // NaN where the stored value is NULL

    size_t size() const { return time_stamp.size(); }
    bool empty() const { return time_stamp.empty(); }
    bool operator==(const ChunkRows&) const = default;
};

// Raised by the chunk functions for every failure (server, connection, data).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ProgressCallback = std::function<void(const vorn::Record&)>;

// ---- the writer ---------------------------------------------------------

// Writes the export package `output_dir`/`export_name`.zip (default name
// "vorn_complete_export_" + local "%Y%m%d_%H%M%S") and returns the export
// summary record (`export_time`, `time_range`, `final_zip_path`,
// `config_export`, `tsdata_export`, `total_size_mb`, `status`, and on failure
// `message` and `failures`), or, when the configuration step fails, the record
// {status: "error", message}.
//
// The package is written under a temporary name in a private folder inside
// `output_dir` and renamed into place only when the whole export succeeded,
// never over an existing file (a taken name makes the status "error"); it then
// has the mode that the umask gives new files. Any failed
// chunk, configuration table, missing configuration document or metadata
// document makes the status "error" and leaves no package.
//
// Throws (before anything is written) when `output_dir` cannot be created or
// `export_name` holds a path separator, NUL or "..".
vorn::Record export_vorn_optimized(PGconn* conn, const DateTime& start, const DateTime& end,
                                   const std::string& output_dir = "vorn_complete_exports",
                                   const std::optional<std::string>& export_name = std::nullopt,
                                   const ProgressCallback& progress_callback = {});

// Stops the exports of this process: the statement in progress on the
// export's connection is cancelled and every export, the running one and any
// later one, ends through its failure path (status "error", message
// "导出被中断", its temporary files and its package removed). A running
// export whose package has already taken its final name is past stopping: it
// ends with "success" and its package stays. Meant for a process that is
// about to exit (an interrupt); callable from any thread, not from a signal
// handler.
void request_cancel();
bool cancel_requested();

// ---- configuration document ---------------------------------------------

// Reads tags, metrics, units and sources and writes the configuration document
// "vorn_config_export_<stamp>.json" into `output_dir` (created when missing;
// a failure to create it is thrown). Returns the success shape (status,
// export_time, source_database, output_file, total_tables, successful_exports,
// total_records, file_size_kb, tables) or {status: "error", message}; the
// status is "error" also when any table read failed (the document is then
// still written, without that table). A null conn gives the error shape.
vorn::Record export_vorn_config(PGconn* conn, const std::string& output_dir = "exports");

// Reads public.<table_name> whole, ordered by `order_column` when not empty.
// Returns {columns, data, row_count}, or nothing after a failure (one log line).
std::optional<vorn::Record> export_table_data(PGconn* conn, const std::string& table_name,
                                              const std::string& order_column = {});

// ---- chunks -------------------------------------------------------------

// Chunks of tsdata whose range meets the window, by ascending range start.
std::vector<ChunkInfo> list_valid_chunks(PGconn* conn, const DateTime& start, const DateTime& end);

// Rows of tsdata with start <= time_stamp < end and value_quality 256 or NULL,
// ascending time, streamed through COPY. On failure the connection is left idle.
// `idle`, when given, is called on this thread whenever the call waits for the
// server (every few milliseconds) and after each block of about 1 MiB of the
// stream; an error it throws ends the copy like a failure of the stream.
ChunkRows export_tsdata_via_copy(PGconn* conn, const DateTime& start, const DateTime& end,
                                 const std::function<void()>& idle = {});

// The same rows read through an ordinary query.
ChunkRows export_tsdata_by_query(PGconn* conn, const DateTime& start, const DateTime& end);

// Replaces < > : " / \ | ? * by "_", squeezes runs of "_" and strips "_" and
// "." from both ends.
std::string create_safe_filename(std::string_view base_name);

// ---- array files --------------------------------------------------------

// One NPY (version 1.0) file of a one-dimensional array: descr is "<f8" or "<i4".
std::string npy_header(std::string_view descr, size_t length);
// Writes the rows as an NPZ archive (time_stamp.npy, tag_id.npy, value.npy,
// deflated) to `path`; returns its size in bytes.
std::uint64_t write_npz_file(const ChunkRows& rows, const std::string& path);
// The same archive as bytes.
std::string encode_npz(const ChunkRows& rows);

// ---- self-tests and stand-alone entry -------------------------------------

// The server of the self-tests: the connection fields (an empty password
// leaves it to PGPASSWORD or the password file) with the PostgreSQL standard
// port and the family's default database, and the output directory.
struct SelfTestSettings : vorn::pq::ConnectionFields {
    static constexpr int kStandardPort = 5432;
    SelfTestSettings() {
        host = "localhost";
        port = kStandardPort;
        dbname = "vorn_default";
    }
    std::string output_dir = "optimized_exports";
};

// Opens a connection (throws on failure), exports the fixed window
// 2025-07-25 08:00:00 to 2025-08-01 08:00:00 and prints the summary.
// Returns true when the export succeeded.
bool test_export_complete_vorn_optimized(const SelfTestSettings& settings = SelfTestSettings{});
// The settings of test_export_config: as above with output_dir "config_exports222".
SelfTestSettings config_self_test_settings();
// Runs the configuration export into settings.output_dir and prints its result.
void test_export_config(const SelfTestSettings& settings = config_self_test_settings());
// {system, cxx_runtime_version, architecture}
vorn::Record get_platform_info();
bool test_platform_compatibility();

// Time spent in the stages of the last export on this thread (for benchmarks).
struct StageTimes {
    double transfer_s = 0;  // waiting for and receiving COPY data
    double parse_s = 0;     // decoding rows into columns
    double npz_s = 0;       // NPY building and NPZ deflate
    double package_s = 0;   // writing the package (its own deflate included)
};
StageTimes last_stage_times();

}  // namespace packager
