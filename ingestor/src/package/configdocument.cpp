// The configuration document: the one choice of it in a package, the reading
// of a configuration file, and the check of its tables.
#include "package/configdocument.h"

#include "ingestor/package.h"
#include "package/textforms.h"
#include "vorn/linesink.h"

namespace ingestor::package {

namespace {

using vorn::List;
using vorn::Record;
using vorn::Value;

// The tables are checked, and entered in the result, in this order.
constexpr const char* kExpectedTables[] = {"units", "metrics", "sources", "tags"};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Adds a row count to the running total as numbers add: integers stay
// integers (a sum beyond 64 bits goes on as a decimal number).
Value add_count(const Value& total, const Value& count, std::string_view table) {
    if (!count.is_number()) throw Error(std::string(table) + " row_count is not a number: " + count.repr());
    // Two integers add exactly unless the int64 sum overflows; for example, INT64_MAX plus 1
    // overflows and falls through.
    if (total.is_int() && count.is_int()) {
        std::int64_t sum = 0;
        if (!__builtin_add_overflow(total.as_int(), count.as_int(), &sum)) return Value(static_cast<long long>(sum));
    }
    // Once the total is a double it stays one, so every later count is also added as a double.
    return Value(total.as_double() + count.as_double());
}

}  // namespace

std::optional<std::string> choose_config_document(const std::vector<std::string>& member_names) {
    for (const std::string& name : member_names)
        if (name.find("config") != std::string::npos && ends_with(name, ".json") &&
            name.find("metadata") == std::string::npos)
            return name;
    return std::nullopt;
}

void check_config_tables(Record& cd, const Value& doc) {
    using vorn::log_line;
    // Appends to the "errors" list that cd must already hold; "valid" is set only when that list
    // ends empty.
    auto error = [&](std::string text) { cd.find("errors")->as_list().push_back(std::move(text)); };
    const Value* tables = doc.is_record() ? doc.as_record().find("tables") : nullptr;
    // Without "tables", neither "tables" nor "total_records" is set on cd.
    if (!tables) {
        error("配置文件缺少tables字段");
        log_line("✗ 配置文件结构异常");
        return;
    }
    cd.set("tables", Record{});
    Value total = 0;
    for (const char* name : kExpectedTables) {
        Record& entries = cd.find("tables")->as_record();
        // A "tables" value that is not an object reports every table as missing.
        const Value* table = tables->is_record() ? tables->as_record().find(name) : nullptr;
        if (!table) {
            entries.set(name, Record{{"exists", false}});
            error(std::string("缺少") + name + "表");
            log_line(std::string("  ⚠ 缺少") + name + "表");
            continue;
        }
        const Record* t = table->is_record() ? &table->as_record() : nullptr;
        // Only the presence of the two keys is checked here: "data" may be any value, and
        // "row_count" is checked only when add_count adds it.
        if (!t || !t->contains("data") || !t->contains("row_count")) {
            entries.set(name, Record{{"exists", true}, {"error", "表数据结构异常"}});
            error(std::string(name) + "表数据结构异常");
            log_line(std::string("  ✗ ") + name + ": 数据结构异常");
            continue;
        }
        const Value& count = t->get("row_count");
        const Value* columns = t->find("columns");
        // A missing "columns" is reported as an empty list.
        entries.set(name, Record{{"exists", true}, {"record_count", count}, {"columns", columns ? *columns : Value(List{})}});
        // add_count throws on a non-number count, leaving cd holding the entries of the tables
        // before this one and no total.
        total = add_count(total, count, name);
        log_line(std::string("  ✓ ") + name + ": " + text::plain(count) + " 条记录");
    }
    cd.set("total_records", total);
    // "valid" is only ever set to true here; on errors it keeps whatever the caller gave it.
    if (cd.get("errors").as_list().empty()) {
        cd.set("valid", true);
        log_line("✓ 配置数据验证通过，总计 " + text::plain(total) + " 条记录");
    } else {
        log_line("⚠ 配置数据验证存在问题");
    }
}

}  // namespace ingestor::package
