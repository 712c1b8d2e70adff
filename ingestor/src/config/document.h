// Where the configuration import takes a table's rows from: the "data" list
// of a parsed document, or the rows of a document streamed from its file,
// read once more for each table (through the descriptor of its check, and
// only the rows the check counted). Both go through the one row importer.
#pragma once
#include <libpq-fe.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "package/jsonstream.h"
#include "vorn/record.h"

namespace ingestor::config {

using RowVisitor = std::function<bool(const vorn::Value& row)>;

// The rows of one table's "data" list.
struct TableRows {
    size_t count = 0;
    // Calls the visitor with each row in order until it returns false.
    std::function<void(const RowVisitor&)> each;
};

// The rows of a parsed table object's "data" list (none when it has no list).
TableRows listed_rows(const vorn::Value& table_data);

// The table importer of one table, by name (units, metrics, sources, tags):
// its rows come from `rows`, the rest (the "data" key that must be there) from
// the table object. Returns what import_units_table() and the others return.
vorn::Record import_table_rows(PGconn* conn, std::string_view table, const vorn::Value& table_data,
                               const TableRows& rows, bool clear_existing);

// import_config_tables() over a document whose rows are read through
// `streamed` (its skeleton is `config_data`), or through each table's "data"
// list when `streamed` is null.
vorn::Record import_tables(PGconn* conn, const vorn::Value& config_data, const package::StreamedConfig* streamed,
                           bool clear_existing);

}  // namespace ingestor::config
