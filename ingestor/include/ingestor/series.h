// Time-series import and the complete import of an export package.
//
// Every function blocks on its caller's thread and works on the caller's libpq
// connection (open, idle, autocommit), which it never closes. Progress goes to
// the process-wide line sink (vorn::log_line).
#pragma once
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingestor/error.h"
#include "ingestor/package.h"
#include "vorn/record.h"

namespace ingestor {

// An absolute instant with microsecond resolution.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

constexpr std::int64_t kDefaultBatchSize = 50000;

// Raised by the loaders; the text is the driver's or the server's message.
class LoadError : public Error {
public:
    using Error::Error;
};

// ---- loaders --------------------------------------------------------------

// Writes the rows of one chunk file into tsdata with one COPY per batch, all
// batches in one transaction, then compresses the chunks that end at or before
// the array's smallest time stamp. Returns the loader result {total_inserted,
// insert_time_ms, batches_processed, avg_batch_size}. Throws LoadError after
// rolling the transaction back; the connection stays usable.
vorn::Record batch_insert_tsdata_optimized(PGconn* conn, const SeriesRows& data,
                                           std::int64_t batch_size = kDefaultBatchSize);

// The row-by-row variant: local wall-clock times with their UTC offset, each
// batch committed on its own, more detail about the compression step.
vorn::Record batch_insert_tsdata(PGconn* conn, const SeriesRows& data,
                                 std::int64_t batch_size = kDefaultBatchSize);

// ---- compression ----------------------------------------------------------

// Compresses, one at a time, the uncompressed chunks of tsdata whose range ends
// at or before `before_time`. Never throws for a database failure: returns
// {chunks_found, chunks_compressed, chunks_failed, compressed_chunks,
// failed_chunks[, error]}.
vorn::Record compress_chunks_before_time(PGconn* conn, Instant before_time);

// ---- chunk files ----------------------------------------------------------

// Sort key of a chunk file: the first "YYYYMMDD_HHMMSS" group of its base
// name, or the whole base name when it has none.
std::string extract_timestamp_from_filename(const std::string& path);

// Loads the chunk files in time order, one transaction per file, and refreshes
// the three continuous aggregates once over the loaded span (whole UTC days).
// Returns the time-series summary {start_time, total_files, processed_files,
// total_rows, failed_files, import_details, end_time}.
vorn::Record import_tsdata_from_npz(PGconn* conn, const std::vector<std::string>& npz_files,
                                    std::int64_t batch_size = kDefaultBatchSize);

// ---- complete import ------------------------------------------------------

// Imports a whole export package: unpacks it into a private temporary
// directory (removed before returning), imports the configuration document
// (the member that validation checks), then empties tsdata when asked to and
// loads the chunk files. A run that stops before the configuration tables are
// in leaves tsdata as it was. Returns the complete-import summary {import_time,
// source_file, temp_dir, config_import, tsdata_import, status[, error]}.
// Throws std::runtime_error when `export_file` does not exist and
// std::system_error when the temporary directory cannot be made.
vorn::Record import_complete_vorn(PGconn* conn, const std::string& export_file, bool clear_config_tables = false,
                                  bool clear_tsdata = false, std::int64_t batch_size = kDefaultBatchSize);

// ---- stand-alone import ---------------------------------------------------

struct TargetDbConfig {
    std::string host = "localhost";
    int port = 5432;
    std::string user = "postgres";
    // No password here: the client library reads PGPASSWORD or the password file.
    std::string dbname = "vorn_import_test10";
};

struct ImportOptions {
    bool clear_config_tables = false;
    bool clear_tsdata = false;
    std::int64_t batch_size = kDefaultBatchSize;
    std::string import_type = "auto";  // "auto", "complete" or "config_only"
};

struct ImportSettings {
    std::string export_file = "optimized_exports/vorn_complete_export_20250803_215725.zip";
    TargetDbConfig target_db_config;
    ImportOptions import_options;
};

// Connects, runs the complete or configuration-only import, prints a short
// summary and closes the connection. True when the import succeeded.
bool main(const ImportSettings& settings = ImportSettings{});

// The stand-alone entry: checks the import file (a package, or a
// configuration document for a ".json" name) and, when it is graded
// "excellent" or "good", runs main(). Returns the process exit status: 0 when
// the import succeeded, 1 otherwise. Throws (exit 1 for the caller) when the
// import type cannot be told from the file name.
int run_standalone(const ImportSettings& settings = ImportSettings{});

// ---- interruption (stand-alone program) ----------------------------------

// Asks a running import in this process to stop at the next batch or file;
// the import then ends with status "error" and removes its temporary
// directory. Async-signal-safe.
void interrupt_import() noexcept;
bool import_interrupted() noexcept;
// Cancels the statement running on main()'s connection, if any (thread-safe,
// not for a signal handler).
void cancel_running_statement() noexcept;
// Removes the temporary directories of imports still running in this process
// (for a program that must exit at once). Not async-signal-safe.
void remove_import_temp_dirs() noexcept;

}  // namespace ingestor
