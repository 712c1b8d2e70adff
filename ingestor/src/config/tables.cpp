// The four table importers: one row-importer procedure with each table's
// statement, record class, defaults and texts.
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/document.h"
#include "ingestor/config_import.h"
#include "pipeline.h"
#include "plexan/records.h"
#include "values.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace {

using config::Params;
using config::RowError;
using vorn::List;
using vorn::Record;
using vorn::Value;

// The value of `key` in the row, or `fallback` when the key is absent (a
// key present with null gives null).
Value field(const Record& row, std::string_view key, Value fallback = Value()) {
    const Value* v = row.find(key);
    return v ? *v : std::move(fallback);
}

// One statement parameter: the column, where its value comes from and how it
// is bound.
template <class Info>
struct Column {
    const char* name;
    vorn::Value Info::*field = nullptr;  // the record's field; none: the row's value as it stands
    std::optional<std::string> (*bind)(std::string_view, const Value&) = config::param;
};

// The statement parameters of a row: each column's value read back from the
// record (or the row), in the statement's order.
template <class Info, size_t N>
Params bind(const Column<Info> (&columns)[N], const Info& record, const Record& row) {
    Params params;
    params.reserve(N);
    for (const Column<Info>& c : columns) {
        params.push_back(c.bind(c.name, c.field ? record.*(c.field) : field(row, c.name)));
    }
    return params;
}

struct TableRules {
    std::string_view table;      // table name in the document and in the database
    std::string_view noun;       // what one row is, in the progress and row-failure lines
    size_t progress_every;       // a progress line after every this many rows
    const char* insert_sql;
    size_t param_count;
    // The statement parameters of row n (counted from 1); throws on a row
    // that cannot be imported.
    Params (*build)(const Record& row, size_t n);
};

const Column<plexan::UnitInfo> kUnitColumns[] = {
    {"unit_id", &plexan::UnitInfo::unit_id},
    {"unit_name", &plexan::UnitInfo::unit_name},
    {"unit_symbol", &plexan::UnitInfo::unit_symbol},
    {"unit_type", &plexan::UnitInfo::unit_type},
    {"description", &plexan::UnitInfo::description, config::json_param},
    {"created_at"},
    {"updated_at"},
};

Params build_unit(const Record& row, size_t) {
    const plexan::UnitInfo unit{
        .unit_id = field(row, "unit_id"),
        .unit_name = field(row, "unit_name", ""),
        .unit_symbol = field(row, "unit_symbol", ""),
        .unit_type = field(row, "unit_type", ""),
        .description = field(row, "description"),
    };
    config::check_id("unit_id", unit.unit_id, unit.unit_name);
    return bind(kUnitColumns, unit, row);
}

// A label given as null takes the label an absent key would give.
Value label_field(const Record& row, std::string_view key, const char* fallback) {
    Value v = field(row, key, fallback);
    return v.is_null() ? Value(fallback) : v;
}

const Column<plexan::MetricsInfo> kMetricColumns[] = {
    {"metric_id", &plexan::MetricsInfo::metric_id},
    {"metric_name", &plexan::MetricsInfo::metric_name},
    {"unit_id", &plexan::MetricsInfo::unit_id},
    {"data_type", &plexan::MetricsInfo::data_type, config::label_param},
    {"aggregation_method", &plexan::MetricsInfo::aggregation_method, config::label_param},
    {"retention_policy", &plexan::MetricsInfo::retention_policy, config::json_param},
    {"description", &plexan::MetricsInfo::description, config::json_param},
    {"created_at"},
    {"updated_at"},
};

Params build_metric(const Record& row, size_t) {
    const plexan::MetricsInfo metric{
        .metric_id = field(row, "metric_id"),
        .metric_name = field(row, "metric_name", ""),
        .unit_id = field(row, "unit_id"),
        .data_type = label_field(row, "data_type", "REAL"),
        .aggregation_method = label_field(row, "aggregation_method", "NONE"),
        .retention_policy = field(row, "retention_policy"),
        .description = field(row, "description"),
    };
    config::check_id("metric_id", metric.metric_id, metric.metric_name);
    return bind(kMetricColumns, metric, row);
}

const Column<plexan::SourceInfo> kSourceColumns[] = {
    {"source_id", &plexan::SourceInfo::source_id},
    {"source_name", &plexan::SourceInfo::source_name},
    {"source_type", &plexan::SourceInfo::source_type},
    {"interval_msec", &plexan::SourceInfo::interval_msec},
    {"status", &plexan::SourceInfo::status, config::label_param},
    {"protocol", &plexan::SourceInfo::protocol, config::label_param},
    {"endpoint", &plexan::SourceInfo::endpoint},
    {"auth_config", &plexan::SourceInfo::auth_config, config::json_param},
    {"conn_policy", &plexan::SourceInfo::conn_policy, config::json_param},
    {"description", &plexan::SourceInfo::description, config::json_param},
    {"created_at"},
    {"updated_at"},
};

Params build_source(const Record& row, size_t n) {
    const std::string unknown_name = "UNKNOWN" + std::to_string(n);
    plexan::SourceInfo source{
        .source_id = field(row, "source_id"),
        .source_name = field(row, "source_name", unknown_name),
        .source_type = field(row, "source_type", "UNKNOWN"),
        .interval_msec = field(row, "interval_msec", 1000),
        .status = field(row, "status", "ACTIVE"),
        .protocol = field(row, "protocol", "OPC-UA"),
        .endpoint = field(row, "endpoint", "UNKNOWN"),
        .auth_config = field(row, "auth_config"),
        .conn_policy = field(row, "conn_policy"),
        .description = field(row, "description"),
    };
    config::check_id("source_id", source.source_id, source.source_name);
    // Empty values take the defaults of absent keys.
    auto fill = [](Value& v, Value fallback) {
        if (config::is_empty(v)) v = std::move(fallback);
    };
    fill(source.source_name, unknown_name);
    fill(source.source_type, "UNKNOWN");
    fill(source.interval_msec, 1000);
    fill(source.status, "ACTIVE");
    fill(source.protocol, "OPC-UA");
    fill(source.endpoint, "UNKNOWN");
    return bind(kSourceColumns, source, row);
}

const Column<plexan::TagInfo> kTagColumns[] = {
    {"tag_id", &plexan::TagInfo::tag_id},
    {"tag_name", &plexan::TagInfo::tag_name},
    {"metric_id", &plexan::TagInfo::metric_id},
    {"positive_error", &plexan::TagInfo::positive_error},
    {"negative_error", &plexan::TagInfo::negative_error},
    {"source_id", &plexan::TagInfo::source_id},
    {"source_tagname", &plexan::TagInfo::source_tagname},
    {"description", &plexan::TagInfo::description, config::json_param},
    {"created_at"},
    {"updated_at"},
    {"is_deleted", &plexan::TagInfo::is_deleted},
};

Params build_tag(const Record& row, size_t) {
    const plexan::TagInfo tag{
        .tag_id = field(row, "tag_id"),
        .tag_name = field(row, "tag_name", ""),
        .metric_id = field(row, "metric_id"),
        .positive_error = field(row, "positive_error"),
        .negative_error = field(row, "negative_error"),
        .source_id = field(row, "source_id"),
        .source_tagname = field(row, "source_tagname"),
        .description = field(row, "description"),
        .is_deleted = field(row, "is_deleted", false),
    };
    config::check_id("tag_id", tag.tag_id, tag.tag_name);
    return bind(kTagColumns, tag, row);
}

const TableRules kUnits{
    "units", "单位", 20,
    "INSERT INTO units (unit_id, unit_name, unit_symbol, unit_type, description, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4, $5, COALESCE($6, NOW()), COALESCE($7, NOW()))",
    std::size(kUnitColumns), build_unit};

const TableRules kMetrics{
    "metrics", "指标", 20,
    "INSERT INTO metrics (metric_id, metric_name, unit_id, data_type, aggregation_method,\n"
    "retention_policy, description, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, COALESCE($8, NOW()), COALESCE($9, NOW()))",
    std::size(kMetricColumns), build_metric};

const TableRules kSources{
    "sources", "数据源", 10,
    "INSERT INTO sources (source_id, source_name, source_type, interval_msec, status, protocol, endpoint,\n"
    "auth_config, conn_policy, description, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, COALESCE($11, NOW()), COALESCE($12, NOW()))",
    std::size(kSourceColumns), build_source};

const TableRules kTags{
    "tags", "标签", 50,
    "INSERT INTO tags (tag_id, tag_name, metric_id, positive_error, negative_error, source_id,\n"
    "source_tagname, description, created_at, updated_at, is_deleted)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, COALESCE($9, NOW()), COALESCE($10, NOW()), $11)",
    std::size(kTagColumns), build_tag};

// The row-importer procedure shared by the four tables. The table's clearing
// and its rows form one transaction: the first row that fails ends the
// import and leaves the table as it was before. So does a pass over the rows
// that cannot be read to its end (a document changed since its check), or
// that gives other rows than the check counted. What it reports is what it
// committed.
Record import_table(PGconn* conn, const Value& table_data, const config::TableRows& rows, bool clear_existing,
                    const TableRules& rules) {
    const std::string table(rules.table);
    if (!table_data.is_record()) throw std::invalid_argument(table + " 表对象不是 JSON 对象");
    vorn::log_line("\n--- 导入 " + table + " 表 ---");
    try {
        if (!conn || PQstatus(conn) != CONNECTION_OK) throw std::runtime_error("数据库未连接");
        config::TableTransaction transaction(conn);
        if (clear_existing) {
            config::run_statement(conn, ("DELETE FROM " + table).c_str());
            vorn::log_line("  已清空" + table + "表现有数据");
        }
        const Value* data = table_data.as_record().find("data");
        if (!data) throw std::runtime_error(table + " 表对象缺少 'data'");
        if (!data->is_list()) throw std::runtime_error(table + " 表的 'data' 不是列表");
        const size_t total = rows.count;
        const std::string of_total = "/" + std::to_string(total) + " 个" + std::string(rules.noun);

        size_t written = 0;  // rows the server has inserted
        config::RowPipeline pipeline(conn, rules.insert_sql, static_cast<int>(rules.param_count), [&](size_t n) {
            written = n;
            if (n % rules.progress_every == 0) vorn::log_line("    已处理 " + std::to_string(n) + of_total);
        });
        size_t failed_row = 0;
        std::string error;
        size_t n = 0;
        auto send_row = [&](const Value& row) {
            ++n;
            Params params;
            try {
                if (!row.is_record()) throw RowError("第 " + std::to_string(n) + " 行不是 JSON 对象");
                params = rules.build(row.as_record(), n);
            } catch (const std::exception& e) {
                failed_row = n;
                error = e.what();
                return false;
            }
            return pipeline.send(params);
        };
        // Every failure rolls the table back. When its rows could not be
        // read to their end (a document changed since its check), or are
        // not as many as the check counted, the text says so.
        const std::string nothing_written = table + " 表未写入任何数据: ";
        try {
            rows.each(send_row);
        } catch (const std::exception& e) {
            throw std::runtime_error(nothing_written + e.what());
        }
        // A row the server refused comes before a row that could not be built.
        if (!pipeline.finish()) {
            failed_row = pipeline.failed_row();
            error = pipeline.error();
        }
        if (failed_row != 0) {
            vorn::log_line("    " + std::string(rules.noun) + "导入失败 [" + std::to_string(failed_row) + "]: " + error);
            throw RowError(error);
        }
        if (n != total || written != total)
            throw std::runtime_error(nothing_written + "读到 " + std::to_string(n) + " 行、写入 " +
                                     std::to_string(written) + " 行，与检查时的 " + std::to_string(total) + " 行不符");
        transaction.commit();
        vorn::log_line("✓ " + table + " - 导入成功，" + std::to_string(written) + "/" + std::to_string(total) +
                       " 条记录");
        return Record{{"success", true}, {"count", written}, {"total", total}};
    } catch (const std::exception& e) {
        vorn::log_line("✗ " + table + " - 导入失败: " + e.what());
        return Record{{"success", false}, {"error", e.what()}, {"count", 0}};
    }
}

const TableRules* const kAllRules[] = {&kUnits, &kMetrics, &kSources, &kTags};

}  // namespace

namespace config {

TableRows listed_rows(const Value& table_data) {
    const Value* data = table_data.is_record() ? table_data.as_record().find("data") : nullptr;
    if (!data || !data->is_list()) return TableRows{0, [](const RowVisitor&) {}};
    const List& list = data->as_list();
    return TableRows{list.size(), [&list](const RowVisitor& visit) {
                         for (const Value& row : list)
                             if (!visit(row)) return;
                     }};
}

Record import_table_rows(PGconn* conn, std::string_view table, const Value& table_data, const TableRows& rows,
                         bool clear_existing) {
    for (const TableRules* rules : kAllRules)
        if (rules->table == table) return import_table(conn, table_data, rows, clear_existing, *rules);
    throw std::invalid_argument("unknown configuration table: " + std::string(table));
}

}  // namespace config

Record import_units_table(PGconn* conn, const Value& units_data, bool clear_existing) {
    return import_table(conn, units_data, config::listed_rows(units_data), clear_existing, kUnits);
}

Record import_metrics_table(PGconn* conn, const Value& metrics_data, bool clear_existing) {
    return import_table(conn, metrics_data, config::listed_rows(metrics_data), clear_existing, kMetrics);
}

Record import_sources_table(PGconn* conn, const Value& sources_data, bool clear_existing) {
    return import_table(conn, sources_data, config::listed_rows(sources_data), clear_existing, kSources);
}

Record import_tags_table(PGconn* conn, const Value& tags_data, bool clear_existing) {
    return import_table(conn, tags_data, config::listed_rows(tags_data), clear_existing, kTags);
}

}  // namespace ingestor
