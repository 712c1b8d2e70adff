// Configuration-table import: loads the units, metrics, sources and tags rows
// of a configuration document (the "config/" member of an export package, or
// the same document as a file of its own) into a family database.
//
// Every function blocks on its caller's thread and works on the caller's
// libpq connection, which must be open, idle and in autocommit mode; nothing
// here opens or closes it. Each table is cleared (on request) and filled in
// one transaction of its own: a row that fails rolls its table back to what
// it held before, and the run stops at that table. Log lines go through
// vorn::log_line.
#pragma once
#include <libpq-fe.h>

#include <string>

#include "ingestor/error.h"
#include "vorn/record.h"

namespace ingestor {

// Imports the tables of a parsed configuration document (a JSON object whose
// member "tables" maps table names to table objects) in the order units,
// metrics, sources, tags; a table that is missing or has no rows is skipped
// (and not cleared). Returns the summary {start_time, imported_tables,
// total_records, success_count, failed_tables[, end_time]}: end_time only when
// no table failed; failed_tables holds at most one {table_name, error}.
//
// Throws std::invalid_argument when config_data is not an object, "tables"
// is not an object or a table object is not an object, and ingestor::Error
// when a table object has no "data"; tables before it stay imported.
vorn::Record import_config_tables(PGconn* conn, const vorn::Value& config_data, bool clear_existing = false);

// Reads the configuration document file `json_file` (UTF-8 without byte-order
// mark) and imports it as import_config_tables() does. The file is opened
// once: its check and every table's pass read that one descriptor, and a
// table whose pass finds the file changed since the check (its size or
// modification time, or the table's row count) fails and is rolled back.
// A table's count is the rows committed. Returns the summary
// followed by import_type "config_only", source_file and status: "success"
// when at least one table was imported and none failed, otherwise "error"
// with an `error` text. A file that cannot be read or parsed gives
// {status: "error", error} and touches nothing. The errors of
// import_config_tables() are passed on.
vorn::Record import_config_only(PGconn* conn, const std::string& json_file, bool clear_existing = false);

// The table importers. Each takes the table object ({data: [rows...], ...})
// and returns {success: true, count, total} or {success: false, error,
// count: 0}. Throws std::invalid_argument when table_data is not an object.
vorn::Record import_units_table(PGconn* conn, const vorn::Value& units_data, bool clear_existing = false);
vorn::Record import_metrics_table(PGconn* conn, const vorn::Value& metrics_data, bool clear_existing = false);
vorn::Record import_sources_table(PGconn* conn, const vorn::Value& sources_data, bool clear_existing = false);
vorn::Record import_tags_table(PGconn* conn, const vorn::Value& tags_data, bool clear_existing = false);

// Converts one cell value of a JSON document for a column of the given
// PostgreSQL type name ("integer"/"int4"/..., "real"/"float8"/"numeric"/...,
// "boolean", anything else as text). Null markers (null, "", "NULL", "[null]",
// "null") give null; values that do not fit give null. Throws
// std::domain_error for an infinite number with an integer type.
vorn::Value convert_value_by_type(const vorn::Value& value, const std::string& column_type);

}  // namespace ingestor
