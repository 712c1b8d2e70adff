/*
 * Defines the browser's table catalogue as constant data, with the lookups and query building over
 * it. Each key's header list in TABLE_HEADERS drives column_names, which build_query turns into a
 * quoted select list. primary_key and refresh_limit give the order column and the row limit by
 * key. The three summary keys skip that path and return fixed query texts. Nothing here holds
 * state beyond the constants, and only build_query touches a connection, and only to quote names.
 */
#include "sheetbook/catalogue.h"

#include "vorn/linesink.h"
#include "vorn/pq.h"

namespace sheetbook {

namespace {

// Converts the UTF-8 literals of one header list, keeping their order, which is the tab's column
// order.
QStringList headers(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* h : items) out << QString::fromUtf8(h);
    return out;
}

}  // namespace

// A QMap iterates in key order, not tab order; the tab order comes from table_configs, whose
// twelve keys are the same as these.
const QMap<QString, QStringList> TABLE_HEADERS{
    {QStringLiteral("database_overview"),
     headers({"database_name\ntext", "database_size\ntext", "total_tables\nbigint", "total_views\nbigint",
              "total_indexes\nbigint", "estimated_total_rows\nbigint", "hypertables\nbigint", "total_chunks\nbigint",
              "compressed_chunks\nbigint"})},
    {QStringLiteral("table_sizes"),
     headers({"table_name\ntext", "total_size\ntext", "table_only\ntext", "indexes\ntext"})},
    {QStringLiteral("tsdata"),
     headers({"time_stamp\n[PK] timestamptz", "tag_id\n[PK] integer", "value\nreal", "value_quality\nsmallint"})},
    {QStringLiteral("chunks"),
     headers({"chunk_name\ntext", "is_compressed\nboolean", "range_start\ntimestamptz", "range_end\ntimestamptz",
              "chunk_creation_time\ntimestamptz"})},
    {QStringLiteral("tags"),
     headers({"tag_id\n[PK] integer", "tag_name\ntext", "description\njsonb", "is_deleted\nboolean",
              "metric_id\ninteger", "positive_error\ndouble precision", "negative_error\ndouble precision",
              "source_id\ninteger", "source_tagname\ntext", "created_at\ntimestamptz", "updated_at\ntimestamptz"})},
    {QStringLiteral("sources"),
     headers({"source_id\n[PK] integer", "source_name\ntext", "source_type\ntext", "interval_msec\ninteger",
              "status\nstatus_enum", "protocol\nprotocol_enum", "endpoint\ntext", "auth_config\njsonb",
              "conn_policy\njsonb", "created_at\ntimestamptz", "updated_at\ntimestamptz", "description\njsonb"})},
    {QStringLiteral("metrics"),
     headers({"metric_id\n[PK] integer", "metric_name\ntext", "metric_name_zh\ntext", "unit_id\ninteger",
              "description\njsonb", "created_at\ntimestamptz", "updated_at\ntimestamptz"})},
    {QStringLiteral("units"),
     headers({"unit_id\n[PK] integer", "unit_name\ntext", "unit_name_zh\ntext", "description\njsonb",
              "created_at\ntimestamptz", "updated_at\ntimestamptz"})},
    {QStringLiteral("global_retention_config"),
     headers({"id\n[PK] boolean", "retention_months\ninteger", "retention_days\ninteger", "updated_at\ntimestamptz"})},
    {QStringLiteral("tsdata_minutely"),
     headers({"bucket_minute\n[PK] timestamptz", "tag_id\n[PK] integer", "first_value\nreal", "avg_value\nreal",
              "max_value\nreal", "min_value\nreal"})},
    {QStringLiteral("tsdata_hourly"),
     headers({"bucket_hour\n[PK] timestamptz", "tag_id\n[PK] integer", "first_value\nreal", "avg_value\nreal",
              "max_value\nreal", "min_value\nreal"})},
    {QStringLiteral("tsdata_daily"),
     headers({"bucket_day\n[PK] timestamptz", "tag_id\n[PK] integer", "first_value\nreal", "avg_value\nreal",
              "max_value\nreal", "min_value\nreal"})},
};

// is_time_series reads this list; the four keys also have entries in TABLE_HEADERS and in
// primary_key's mapping.
const QStringList TIME_SERIES_TABLES{QStringLiteral("tsdata"), QStringLiteral("tsdata_minutely"),
                                     QStringLiteral("tsdata_hourly"), QStringLiteral("tsdata_daily")};

// The keys convert from the literals to QString; the titles and tool tips go through fromUtf8 for
// their non-ASCII text.
const std::vector<TableConfig> table_configs{
    {"database_overview", QString::fromUtf8("🗄️ 数据库概览"),
     QString::fromUtf8("显示数据库整体统计信息和TimescaleDB相关信息")},
    {"global_retention_config", QString::fromUtf8("🗑️ 保留策略"), QString::fromUtf8("配置数据自动过期删除的时间策略")},
    {"table_sizes", QString::fromUtf8("📊 表大小"), QString::fromUtf8("显示数据库中各表的存储空间使用情况")},
    {"tsdata", QString::fromUtf8("📈 原始数据"), QString::fromUtf8("原始时序数据")},
    {"tsdata_minutely", QString::fromUtf8("⏱️ 分聚合"), QString::fromUtf8("分钟级连续聚合视图")},
    {"tsdata_hourly", QString::fromUtf8("⏱️ 时聚合"), QString::fromUtf8("小时级连续聚合视图")},
    {"tsdata_daily", QString::fromUtf8("📅 天聚合"), QString::fromUtf8("天级连续聚合视图")},
    {"chunks", QString::fromUtf8("🧊 数据块"), QString::fromUtf8("显示 TimescaleDB tsdata 表的数据块信息")},
    {"tags", QString::fromUtf8("🏷️ 标签"), QString::fromUtf8("显示所有标签记录")},
    {"sources", QString::fromUtf8("🔌 数据源"), QString::fromUtf8("显示所有数据源记录")},
    {"metrics", QString::fromUtf8("🪟 指标"), QString::fromUtf8("显示所有指标记录")},
    {"units", QString::fromUtf8("📏 单位"), QString::fromUtf8("显示所有单位记录")},
};

// Each fixed text: a line break, its lines (indented, each ending in a line
// break), then 12 spaces; an appended limit follows those spaces.
const char* const kOverviewQuery =
    "\n"
    "                SELECT\n"
    "                    current_database() AS database_name,\n"
    "                    pg_size_pretty(pg_database_size(current_database())) AS database_size,\n"
    "                    \n"
    "                    -- 基础统计\n"
    "                    COUNT(*) FILTER (WHERE c.relkind = 'r') AS total_tables,\n"
    "                    COUNT(*) FILTER (WHERE c.relkind = 'v') AS total_views,\n"
    "                    COUNT(*) FILTER (WHERE c.relkind = 'i') AS total_indexes,\n"
    "                    SUM(c.reltuples)::bigint AS estimated_total_rows,\n"
    "                    \n"
    "                    -- TimescaleDB 特有信息\n"
    "                    (SELECT COUNT(*) FROM timescaledb_information.hypertables) AS hypertables,\n"
    "                    (SELECT COUNT(*) FROM timescaledb_information.chunks) AS total_chunks,\n"
    "                    (SELECT COUNT(*) FROM timescaledb_information.chunks WHERE is_compressed) AS "
    "compressed_chunks\n"
    "                    \n"
    "                FROM pg_class c\n"
    "                JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "                WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')\n"
    "            ";

// Has no limit of its own; build_query appends one, 20 rows under refresh_limit.
const char* const kTableSizesQuery =
    "\n"
    "                SELECT\n"
    "                  relname AS table_name,\n"
    "                  pg_size_pretty(pg_total_relation_size(relid)) AS total_size,\n"
    "                  pg_size_pretty(pg_relation_size(relid)) AS table_only,\n"
    "                  pg_size_pretty(pg_indexes_size(relid)) AS indexes\n"
    "                FROM pg_catalog.pg_statio_user_tables\n"
    "                ORDER BY pg_total_relation_size(relid) DESC\n"
    "            ";

// Fixes the hypertable name and a newest-first order; build_query appends the limit, 50 under
// refresh_limit.
const char* const kChunksQuery =
    "\n"
    "                SELECT\n"
    "                  chunk_name,\n"
    "                  is_compressed,\n"
    "                  range_start,\n"
    "                  range_end,\n"
    "                  chunk_creation_time\n"
    "                FROM timescaledb_information.chunks\n"
    "                WHERE hypertable_name = 'tsdata'\n"
    "                ORDER BY range_start DESC\n"
    "            ";

// The message is a fixed prefix followed by the key, converted with toStdString.
UnknownTable::UnknownTable(const QString& table_name)
    : std::invalid_argument("未知的表: " + table_name.toStdString()) {}

bool is_known_table(const QString& table_name) { return TABLE_HEADERS.contains(table_name); }

bool is_time_series(const QString& table_name) { return TIME_SERIES_TABLES.contains(table_name); }

// Returns a copy of the list; an unknown key gives nullopt rather than an empty list, so callers
// can tell the two apart.
std::optional<QStringList> table_headers(const QString& table_name) {
    const auto it = TABLE_HEADERS.constFind(table_name);
    if (it == TABLE_HEADERS.constEnd()) return std::nullopt;
    return *it;
}

// For example, "tag_id\n[PK] integer" gives "tag_id", and a header without a line break comes back
// whole.
QString column_name(const QString& header) {
    const qsizetype nl = header.indexOf(QLatin1Char('\n'));
    return nl < 0 ? header : header.left(nl);
}

// Throws for an unknown key, unlike table_headers; the result keeps the header order, so the
// select list matches the row value order.
QStringList column_names(const QString& table_name) {
    const auto headers = table_headers(table_name);
    if (!headers) throw UnknownTable(table_name);
    QStringList out;
    out.reserve(headers->size());
    for (const QString& h : *headers) out << column_name(h);
    return out;
}

QString primary_key(const QString& table_name) {
    static const QMap<QString, QString> primary_key_mapping{
        {"tsdata", "time_stamp"},   {"tsdata_minutely", "bucket_minute"}, {"tsdata_hourly", "bucket_hour"},
        {"tsdata_daily", "bucket_day"}, {"tags", "tag_id"},               {"sources", "source_id"},
        {"metrics", "metric_id"},   {"units", "unit_id"},                 {"global_retention_config", "id"},
    };
    // A key outside the map gets its own name plus _id: chunks gives chunks_id. No query uses
    // that, because chunks, table_sizes and database_overview return fixed texts first.
    return primary_key_mapping.value(table_name, table_name + QStringLiteral("_id"));
}

// Keys not named here, including the four time-series ones, get nullopt, which limit_clause turns
// into no LIMIT.
std::optional<int> refresh_limit(const QString& table_name) {
    if (table_name == QLatin1String("database_overview")) return 1;
    if (table_name == QLatin1String("table_sizes")) return 20;
    if (table_name == QLatin1String("chunks")) return 50;
    return std::nullopt;
}

namespace {

std::string limit_clause(std::optional<int> limit_rows) {
    // Both none and 0 mean no limit; 50 gives " LIMIT 50", with the leading space that joins it to
    // the text before.
    if (!limit_rows || *limit_rows == 0) return {};
    return " LIMIT " + std::to_string(*limit_rows);
}

}  // namespace

std::string build_query(PGconn* conn, const QString& table_name, const QStringList& columns,
                        std::optional<int> limit_rows, bool order_desc) {
    // The key check comes first, so an unknown key throws even when it has no columns to quote.
    if (!is_known_table(table_name)) throw UnknownTable(table_name);
    // The overview never gets a limit, even though refresh_limit gives it 1; its aggregate query
    // yields one row.
    if (table_name == QLatin1String("database_overview")) return kOverviewQuery;
    if (table_name == QLatin1String("table_sizes")) return kTableSizesQuery + limit_clause(limit_rows);
    if (table_name == QLatin1String("chunks")) return kChunksQuery + limit_clause(limit_rows);

    // Every name as a quoted identifier, as the connection's encoding requires.
    auto identifier = [conn](const QString& name) { return vorn::pq::quote_identifier(conn, name.toStdString()); };
    std::string select_list;
    // Every catalogue header list is non-empty, so only a caller that passes no names gets the
    // star list and the warning line.
    if (columns.isEmpty()) {
        vorn::log_line("警告：" + table_name.toStdString() + " 表没有预定义列名，使用 SELECT *");
        select_list = "*";
    } else {
        // Names are joined with ", " after quoting, in the order given.
        for (const QString& c : columns) {
            if (!select_list.empty()) select_list += ", ";
            select_list += identifier(c);
        }
    }
    // For tags with order_desc and no limit, this gives SELECT with the eleven quoted tag column
    // names, FROM public. with quoted tags, and ORDER BY quoted tag_id DESC. Only the first key
    // column orders the rows, so tsdata sorts by time_stamp alone, not by tag_id.
    return "SELECT " + select_list + " FROM public." + identifier(table_name) + " ORDER BY " +
           identifier(primary_key(table_name)) + (order_desc ? " DESC" : " ASC") + limit_clause(limit_rows);
}

}  // namespace sheetbook
