// The browser's fixed table catalogue: the twelve table keys with their
// header lists, the time-series keys, the tab list, and the query text of a
// load. This is the only place that knows the keys; nothing of it is read
// from the server.
//
// A header is "column_name\n[PK] type" (the type line is display only). A
// key's header list is at once the column order of its tab, the select list
// of its query and the value order of every loaded row.
#pragma once
#include <libpq-fe.h>

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sheetbook {

struct TableConfig {
    QString table_name;
    QString tab_title;
    QString description;  // the tab's tool tip
};

// Key -> header list, twelve entries.
extern const QMap<QString, QStringList> TABLE_HEADERS;
// "tsdata" and its three aggregates, in this order.
extern const QStringList TIME_SERIES_TABLES;
// The twelve tabs in tab order.
extern const std::vector<TableConfig> table_configs;

// Raised for a key that is not in the catalogue.
class UnknownTable : public std::invalid_argument {
public:
    explicit UnknownTable(const QString& table_name);
};

bool is_known_table(const QString& table_name);
bool is_time_series(const QString& table_name);

// The header list of a key, or none.
std::optional<QStringList> table_headers(const QString& table_name);
// The column name of a header: the text before its first line break.
QString column_name(const QString& header);
// The column names of a key's header list; throws UnknownTable.
QStringList column_names(const QString& table_name);

// The order column of the generic query: the key column of the nine family
// tables and views, "<key>_id" for any other key.
QString primary_key(const QString& table_name);

// Row limits of the plain refreshes (1 for the overview, 20 for the table
// sizes, 50 for the chunks, none for the rest) and of a time-series load.
std::optional<int> refresh_limit(const QString& table_name);
constexpr int kTimeSeriesRows = 100;

// The query of one load. The overview, table-size and chunk summaries are
// fixed texts (a limit is appended to the last two); every other key reads
// its columns from public.<key> ordered by its key column. The key must be
// in the catalogue (UnknownTable otherwise); the table and column names are
// quoted as identifiers through the connection `conn` (its encoding), which
// raises for a name it cannot quote. An empty column list selects "*" and
// logs a warning line.
std::string build_query(PGconn* conn, const QString& table_name, const QStringList& column_names,
                        std::optional<int> limit_rows, bool order_desc);

// The three fixed summary texts, as the server receives them.
extern const char* const kOverviewQuery;
extern const char* const kTableSizesQuery;
extern const char* const kChunksQuery;

}  // namespace sheetbook
