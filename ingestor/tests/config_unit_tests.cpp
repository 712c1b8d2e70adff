// Configuration-table import without a server: value conversion by column
// type, refused arguments, documents without rows, and configuration files
// that cannot be loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../packager/tests/testutil.h"
#include "ingestor/config_import.h"
#include "test_files.h"

using ingestor::convert_value_by_type;
using ingesttest::without_blank;
using ingesttest::write_file;
using packtest::LogCapture;
using packtest::TempDir;
using vorn::List;
using vorn::Record;
using vorn::Value;

// Each case pairs an input value with a column type name and the exact Value expected back. Null
// markers ("NULL", "", "[null]", "null" and a null Value) give null for every type listed, but
// "Null" stays text. Only the exact lower-case names "boolean" and those listed for integers and
// floats convert; "bool", "INTEGER" and "numeric(10,2)" fall through to the text form.
TEST(ConvertValueByType, ConvertsByTypeName) {
    // inf serves both as an expected float result and, at the end, as an integer input that must
    // throw rather than turn into null.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value value;
        const char* type;
        Value expected;
    };
    // Worked examples: 4.9 as smallint gives 4 and -3.9 gives -3, so floats are cut toward zero.
    // Text "4.2" or "1e3" under an integer name gives null, while " 42 \t" gives 42, so only
    // signed digits with surrounding white space parse. A digit string beyond int64 comes back as
    // its own text. NumberText "1e-400" underflows to 0 and "-1e400" as float8 to -inf. For
    // booleans 0 gives false but 1.0 gives null.
    const Case cases[] = {
        // null markers win over every type
        {"NULL", "integer", Value()}, {"", "boolean", Value()}, {"[null]", "text", Value()},
        {Value(), "jsonb", Value()}, {"null", "real", Value()}, {"Null", "text", "Null"},
        // integers
        {"42", "int4", 42}, {" 42 \t", "bigint", 42}, {"-7", "int2", -7}, {"+7", "int8", 7},
        {"4.2", "integer", Value()}, {"1e3", "integer", Value()}, {"abc", "integer", Value()},
        {4.9, "smallint", 4}, {-3.9, "integer", -3}, {true, "integer", 1}, {12, "int8", 12},
        {std::nan(""), "integer", Value()}, {List{}, "integer", Value()},
        {"123456789012345678901234567890", "bigint", "123456789012345678901234567890"},
        {vorn::NumberText{"123456789012345678901234567890"}, "int8", "123456789012345678901234567890"},
        {vorn::NumberText{"1e-400"}, "integer", 0}, {vorn::NumberText{"-1e400"}, "float8", -inf},
        {vorn::NumberText{"18446744073709551616"}, "text", "18446744073709551616"},
        // floating numbers
        {"1.5e3", "double precision", 1500.0}, {"abc", "real", Value()}, {"inf", "real", inf},
        {"-Infinity", "float8", -inf}, {7, "numeric", 7.0}, {true, "float4", 1.0}, {" .5 ", "real", 0.5},
        {"1e400", "float8", inf}, {Record{}, "real", Value()},
        // booleans
        {"T", "boolean", true}, {"no", "boolean", false}, {"YES", "boolean", true}, {"maybe", "boolean", Value()},
        {false, "boolean", false}, {0, "boolean", false}, {1.0, "boolean", Value()}, {List{}, "boolean", Value()},
        // any other name: the text form
        {"1", "bool", "1"}, {"5", "INTEGER", "5"}, {12, "text", "12"}, {true, "varchar", "True"},
        {2.0, "text", "2.0"}, {"x", "numeric(10,2)", "x"}, {List{Value(1), Value("a")}, "text", "[1, \"a\"]"},
    };
    // The trace names the input and type of a failing case, since the table carries no case names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.repr() + " as " + c.type);
        EXPECT_EQ(convert_value_by_type(c.value, c.type), c.expected);
    }
    // NaN never compares equal, so "NaN" as real is checked as a double holding NaN rather than
    // through the table; as an integer NaN gives null instead.
    const Value nan_float = convert_value_by_type("NaN", "real");
    ASSERT_TRUE(nan_float.is_double());
    EXPECT_TRUE(std::isnan(nan_float.as_double()));
    // Unlike unparsable text, which becomes null, an infinite or out-of-double-range number under
    // an integer name throws domain_error.
    EXPECT_THROW(convert_value_by_type(inf, "integer"), std::domain_error);
    EXPECT_THROW(convert_value_by_type(vorn::NumberText{"1e400"}, "int4"), std::domain_error);
}

// Every import entry point refuses a document that is not a record (null, list, text, number) with
// invalid_argument. The null connection shows the check comes before any database use, and the
// empty log shows it comes before the first printed line.
TEST(ConfigImportArguments, NonObjectsAreRefusedBeforeAnythingIsPrinted) {
    LogCapture log;
    for (const Value& v : {Value(), Value(List{}), Value("text"), Value(3)}) {
        SCOPED_TRACE(v.repr());
        EXPECT_THROW(ingestor::import_config_tables(nullptr, v), std::invalid_argument);
        EXPECT_THROW(ingestor::import_units_table(nullptr, v), std::invalid_argument);
        EXPECT_THROW(ingestor::import_metrics_table(nullptr, v), std::invalid_argument);
        EXPECT_THROW(ingestor::import_sources_table(nullptr, v), std::invalid_argument);
        EXPECT_THROW(ingestor::import_tags_table(nullptr, v), std::invalid_argument);
    }
    // A "tables" member that is a list instead of a record is refused the same way.
    EXPECT_THROW(ingestor::import_config_tables(nullptr, Record{{"tables", List{}}}), std::invalid_argument);
    EXPECT_TRUE(log.lines().empty());
}

// No "tables", an empty "tables", and tables whose "data" is an empty list or null all import
// nothing. So do a differently cased name ("Sources") and a name outside the four. Each document
// yields the same four skip lines.
TEST(ConfigImportArguments, TablesWithoutRowsAreSkippedAndNothingIsCleared) {
    // No importer runs, so no connection is needed even with clearing on.
    const Value documents[] = {
        Record{},
        Record{{"tables", Record{}}},
        Record{{"tables", Record{{"units", Record{{"data", List{}}}},
                                 {"metrics", Record{{"data", Value()}, {"row_count", 0}}},
                                 {"Sources", Record{{"data", List{Value(Record{{"source_id", 1}})}}}},
                                 {"global_retention_config", Record{{"data", List{Value(Record{})}}}}}}},
    };
    for (const auto& doc : documents) {
        SCOPED_TRACE(doc.repr());
        LogCapture log;
        const Record summary = ingestor::import_config_tables(nullptr, doc, true);
        // Blank lines are dropped so only the messages are compared: the start line, one skip line
        // per table in the fixed order units, metrics, sources, tags, then the closing count.
        EXPECT_EQ(without_blank(log.lines()),
                  (std::vector<std::string>{"开始导入配置表数据...", "⚠ 跳过 units 表（无数据或表不存在）",
                                            "⚠ 跳过 metrics 表（无数据或表不存在）",
                                            "⚠ 跳过 sources 表（无数据或表不存在）",
                                            "⚠ 跳过 tags 表（无数据或表不存在）", "配置表导入完成！成功: 0 个表"}));
        EXPECT_EQ(log.lines().end()[-2], "");  // the empty line before the closing line
        EXPECT_EQ(summary.get("imported_tables"), Value(Record{}));
        EXPECT_EQ(summary.get("total_records").as_int(), 0);
        EXPECT_EQ(summary.get("success_count").as_int(), 0);
        EXPECT_TRUE(summary.get("failed_tables").as_list().empty());
        // end_time is filled even when nothing was imported; only its type is checked because its
        // value follows the clock.
        EXPECT_TRUE(summary.get("end_time").is_text());
    }
}

// A table entry that is a record without "data" is a runtime_error, while an entry that is not a
// record at all (a list under "tags") is an invalid_argument.
TEST(ConfigImportArguments, TableObjectWithoutDataIsAnError) {
    LogCapture log;
    EXPECT_THROW(ingestor::import_config_tables(nullptr, Record{{"tables", Record{{"units", Record{{"rows", 1}}}}}}),
                 std::runtime_error);
    EXPECT_THROW(ingestor::import_config_tables(nullptr, Record{{"tables", Record{{"tags", List{}}}}}),
                 std::invalid_argument);
}

// For every unloadable file import_config_only returns instead of throwing: a record of exactly
// status "error" and the error text. The log then holds only the start line and a failure line
// quoting that same text.
TEST(ConfigImportOnly, FilesThatCannotBeLoaded) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;  // written to the file unless empty-named
        const char* error_part;
    };
    const std::string valid = R"({"tables": {}})";
    const Case cases[] = {
        {"missing file", "", "No such file"},
        {"empty file", "", "JSON"},
        {"not JSON", "tables: units", "JSON"},
        {"byte-order mark", "\xEF\xBB\xBF" + valid, "字节顺序标记"},
        {"not UTF-8", "{\"tables\": {\"units\": \"\xC3\x28\"}}", "UTF-8"},
        {"trailing text", valid + " x", "JSON"},
        {"a zip archive", std::string("PK\x03\x04\x14\x00", 6), "JSON"},
        {"a directory", "", "Is a directory"},
    };
    // A fresh file name per case keeps one case's file from affecting the next.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.path + "/f" + std::to_string(i++) + ".json";
        // Only the directory case and the missing-file case get no written file; "empty file"
        // writes zero bytes.
        if (std::string(c.what) == "a directory") path = dir.path;
        else if (std::string(c.what) != "missing file") write_file(path, c.bytes);
        LogCapture log;
        const Record result = ingestor::import_config_only(nullptr, path, true);
        ASSERT_EQ(result.size(), 2u) << result.repr();
        EXPECT_EQ(result.get("status").as_text(), "error");
        const std::string error = result.get("error").as_text();
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"=== 开始配置表导入 ===", "✗ 加载失败: " + error}));
    }
}

// A document that loads but imports no rows still ends in status "error". Unlike a load failure,
// the result also carries import_type and source_file, and the log's second line reports the load.
TEST(ConfigImportOnly, DocumentsThatLoadButImportNothing) {
    TempDir dir;
    const std::string path = dir.path + "/config.zip";  // the name does not matter
    write_file(path, R"({"export_info": {}, "tables": {"units": {"data": [], "row_count": 0}}})");
    LogCapture log;
    const Record result = ingestor::import_config_only(nullptr, path);
    EXPECT_EQ(log.lines()[1], "✓ 成功加载: " + path);
    EXPECT_EQ(result.get("status").as_text(), "error");
    EXPECT_FALSE(result.get("error").as_text().empty());
    EXPECT_EQ(result.get("import_type").as_text(), "config_only");
    EXPECT_EQ(result.get("source_file").as_text(), path);

    // A top-level array parses as JSON but is not an object, so it throws invalid_argument instead
    // of returning an error record.
    write_file(path, "[1, 2]");
    EXPECT_THROW(ingestor::import_config_only(nullptr, path), std::invalid_argument);
}
