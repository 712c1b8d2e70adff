// The configuration-table import driver and the import of a configuration
// document file.
#include <optional>
#include <stdexcept>

#include "config/document.h"
#include "ingestor/config_import.h"
#include "package/configdocument.h"
#include "package/textforms.h"
#include "values.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace {

using vorn::List;
using vorn::Record;
using vorn::Value;

// Dependency order: metrics refer to units, tags to metrics and sources.
const char* const kTableImportOrder[] = {"units", "metrics", "sources", "tags"};

}  // namespace

// With no streamed source, each table's rows come from its own "data" list in config_data.
Record import_config_tables(PGconn* conn, const Value& config_data, bool clear_existing) {
    return config::import_tables(conn, config_data, nullptr, clear_existing);
}

Record config::import_tables(PGconn* conn, const Value& config_data, const package::StreamedConfig* streamed,
                             bool clear_existing) {
    // A missing "tables" key counts as no tables: every table is then skipped and the summary
    // reports success_count 0.
    if (!config_data.is_record()) throw std::invalid_argument("配置数据不是 JSON 对象");
    static const Record kNoTables;
    const Value* tables_value = config_data.as_record().find("tables");
    if (tables_value && !tables_value->is_record()) throw std::invalid_argument("配置数据的 'tables' 不是 JSON 对象");
    const Record& tables = tables_value ? tables_value->as_record() : kNoTables;

    vorn::log_line("开始导入配置表数据...");
    Record summary;
    summary.set("start_time", text::local_now().iso());
    summary.set("imported_tables", Record());
    summary.set("total_records", 0);
    summary.set("success_count", 0);
    summary.set("failed_tables", List());

    for (const char* name : kTableImportOrder) {
        const Value* table = tables.find(name);
        // A table that is present but malformed throws and ends the whole run, unlike an import
        // failure, which is recorded in failed_tables.
        if (table && !table->is_record())
            throw std::invalid_argument(std::string(name) + " 表对象不是 JSON 对象");
        if (table && !table->as_record().contains("data"))
            throw Error(std::string(name) + " 表对象缺少 'data'");
        TableRows rows;
        if (table) rows = streamed ? TableRows{streamed->row_count(name), [streamed, name](const RowVisitor& visit) {
                                                   streamed->each_row(name, visit);
                                               }}
                                   : listed_rows(*table);
        static const Value kNoData;
        const Value& data = table ? table->as_record().get("data") : kNoData;
        // A list's emptiness is judged by the row count (for a streamed document, the stream's
        // count); any other "data" value is judged by is_empty and, if not empty, goes to the
        // table importer.
        if (!table || (data.is_list() ? rows.count == 0 : is_empty(data))) {
            vorn::log_line(std::string("⚠ 跳过 ") + name + " 表（无数据或表不存在）");
            continue;
        }
        std::string failure;
        try {
            const Record result = import_table_rows(conn, name, *table, rows, clear_existing);
            if (result.get("success").bool_or(false)) {
                const std::int64_t count = result.get("count").int_or(0);
                summary.find("imported_tables")->as_record().set(name, count);
                summary.set("total_records", summary.get("total_records").as_int() + count);
                summary.set("success_count", summary.get("success_count").as_int() + 1);
                continue;
            }
            failure = result.get("error").text_or("");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        vorn::log_line(std::string("✗ ") + name + " - 导入异常: " + failure);
        summary.find("failed_tables")->as_list().emplace_back(Record{{"table_name", name}, {"error", failure}});
        // The first failure stops the run: the tables after it in dependency order are not
        // attempted, and the returned summary has no end_time.
        return summary;
    }
    summary.set("end_time", text::local_now().iso());
    vorn::log_line("\n配置表导入完成！成功: " + std::to_string(summary.get("success_count").as_int()) + " 个表");
    return summary;
}

Record import_config_only(PGconn* conn, const std::string& json_file, bool clear_existing) {
    vorn::log_line("=== 开始配置表导入 ===");
    std::optional<package::StreamedConfig> document;
    // A document that cannot be opened or parsed is reported as status "error" before any
    // statement reaches the database.
    try {
        document.emplace(package::JsonSource::file(json_file));
    } catch (const std::exception& e) {
        vorn::log_line(std::string("✗ 加载失败: ") + e.what());
        return Record{{"status", "error"}, {"error", e.what()}};
    }
    vorn::log_line("✓ 成功加载: " + json_file);

    Record result = config::import_tables(conn, document->skeleton(), &*document, clear_existing);
    result.set("import_type", "config_only");
    result.set("source_file", json_file);
    const List& failed = result.get("failed_tables").as_list();
    // Only the first failed table is named in "error"; a run in which every table was skipped is
    // also an error.
    if (!failed.empty()) {
        const Record& entry = failed.front().as_record();
        result.set("status", "error");
        result.set("error", "配置表导入失败: " + entry.get("table_name").as_text() + " - " +
                                entry.get("error").as_text());
    } else if (result.get("success_count").as_int() == 0) {
        result.set("status", "error");
        result.set("error", "配置文件中没有可导入的配置表数据");
    } else {
        result.set("status", "success");
    }
    return result;
}

}  // namespace ingestor
