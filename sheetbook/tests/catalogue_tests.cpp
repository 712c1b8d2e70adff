// The table catalogue and the query of every load: header lists, tab list,
// order columns, limits, the fixed summary texts byte for byte, and the
// refusal of keys outside the catalogue.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sheetbook/catalogue.h"
#include "sheetbook/tabletabwidget.h"
#include "vorn/linesink.h"
#include "vorntest/logcapture.h"

using namespace sheetbook;

namespace {

// A fixed text as the server receives it, rebuilt from its lines: a line
// break, each line indented and ended by a line break, then 12 spaces.
std::string fixed_text(const std::vector<std::pair<int, std::string>>& lines) {
    // A list with one entry {2, "a"} yields "\n", then "  a\n", then 12 spaces; a blank text still
    // yields its indent before the line break, so the expected strings depend on that whitespace
    // too.
    std::string s = "\n";
    for (const auto& [indent, text] : lines) s += std::string(size_t(indent), ' ') + text + "\n";
    return s + std::string(12, ' ');
}

// Nine output columns are selected here, matching the 9 that the overview case expects from
// table_headers.
const std::string kOverview = fixed_text({
    {16, "SELECT"},
    {20, "current_database() AS database_name,"},
    {20, "pg_size_pretty(pg_database_size(current_database())) AS database_size,"},
    {20, ""},
    {20, "-- 基础统计"},
    {20, "COUNT(*) FILTER (WHERE c.relkind = 'r') AS total_tables,"},
    {20, "COUNT(*) FILTER (WHERE c.relkind = 'v') AS total_views,"},
    {20, "COUNT(*) FILTER (WHERE c.relkind = 'i') AS total_indexes,"},
    {20, "SUM(c.reltuples)::bigint AS estimated_total_rows,"},
    {20, ""},
    {20, "-- TimescaleDB 特有信息"},
    {20, "(SELECT COUNT(*) FROM timescaledb_information.hypertables) AS hypertables,"},
    {20, "(SELECT COUNT(*) FROM timescaledb_information.chunks) AS total_chunks,"},
    {20, "(SELECT COUNT(*) FROM timescaledb_information.chunks WHERE is_compressed) AS compressed_chunks"},
    {20, ""},
    {16, "FROM pg_class c"},
    {16, "JOIN pg_namespace n ON n.oid = c.relnamespace"},
    {16, "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')"},
});

// Nothing follows the trailing 12 spaces, so a limited query is this text with " LIMIT n" appended
// directly after them.
const std::string kSizes = fixed_text({
    {16, "SELECT"},
    {18, "relname AS table_name,"},
    {18, "pg_size_pretty(pg_total_relation_size(relid)) AS total_size,"},
    {18, "pg_size_pretty(pg_relation_size(relid)) AS table_only,"},
    {18, "pg_size_pretty(pg_indexes_size(relid)) AS indexes"},
    {16, "FROM pg_catalog.pg_statio_user_tables"},
    {16, "ORDER BY pg_total_relation_size(relid) DESC"},
});

const std::string kChunks = fixed_text({
    {16, "SELECT"},
    {18, "chunk_name,"},
    {18, "is_compressed,"},
    {18, "range_start,"},
    {18, "range_end,"},
    {18, "chunk_creation_time"},
    {16, "FROM timescaledb_information.chunks"},
    {16, "WHERE hypertable_name = 'tsdata'"},
    {16, "ORDER BY range_start DESC"},
});

using vorntest::LogCapture;

}  // namespace

TEST(SheetbookCatalogue, TabListMatchesHeaderCatalogue) {
    // ASSERT rather than EXPECT, so a wrong count stops the test before table_configs[7] and [8]
    // are indexed.
    ASSERT_EQ(table_configs.size(), 12u);
    EXPECT_EQ(TABLE_HEADERS.size(), 12);
    QStringList keys;
    for (const TableConfig& c : table_configs) {
        SCOPED_TRACE(c.table_name.toStdString());
        EXPECT_TRUE(TABLE_HEADERS.contains(c.table_name));
        // Checked against the keys gathered so far, so any repeated table_name fails on its second
        // occurrence.
        EXPECT_FALSE(keys.contains(c.table_name));
        keys << c.table_name;
    }
    EXPECT_EQ(keys.front(), "database_overview");
    EXPECT_EQ(keys.back(), "units");
    EXPECT_EQ(table_configs[0].tab_title, QString::fromUtf8("🗄\xEF\xB8\x8F 数据库概览"));
    EXPECT_EQ(table_configs[8].tab_title, QString::fromUtf8("🏷\xEF\xB8\x8F 标签"));
    EXPECT_EQ(table_configs[7].description, QString::fromUtf8("显示 TimescaleDB tsdata 表的数据块信息"));

    // Compared as a list, so both the members and their order must match.
    EXPECT_EQ(TIME_SERIES_TABLES, (QStringList{"tsdata", "tsdata_minutely", "tsdata_hourly", "tsdata_daily"}));
    // The chunks view is about tsdata but is not treated as a time-series table.
    EXPECT_FALSE(is_time_series("chunks"));
}

TEST(SheetbookCatalogue, ColumnNamesCutHeadersAtTheLineBreak) {
    // Only the text before the first line break is kept; a header without a break comes back
    // whole.
    EXPECT_EQ(column_name("tag_id\n[PK] integer"), "tag_id");
    EXPECT_EQ(column_name("plain"), "plain");
    EXPECT_EQ(column_names("tsdata"), (QStringList{"time_stamp", "tag_id", "value", "value_quality"}));
    EXPECT_EQ(column_names("table_sizes"), (QStringList{"table_name", "total_size", "table_only", "indexes"}));
    const QStringList tags = column_names("tags");
    ASSERT_EQ(tags.size(), 11);
    EXPECT_EQ(tags.front(), "tag_id");
    EXPECT_EQ(tags.back(), "updated_at");
    EXPECT_EQ(column_names("sources").back(), "description");
    // The two lookups refuse differently: column_names throws UnknownTable, while table_headers
    // returns an empty optional.
    EXPECT_THROW(column_names("events"), UnknownTable);
    EXPECT_FALSE(table_headers("events").has_value());
}

TEST(SheetbookCatalogue, QueryOfEverySummaryTab) {
    // Fixed texts: no name is quoted, so no connection is needed.
    struct Case {
        const char* key;
        std::optional<int> limit;
        bool desc;
        std::string query;
        int columns;
    };
    // database_overview ignores limit and direction, so limit 7 with desc still gives kOverview. A
    // limit of 0 or none adds no LIMIT clause, and 20 gives kSizes + " LIMIT 20".
    const std::vector<Case> cases{
        {"database_overview", 1, false, kOverview, 9},
        {"database_overview", 7, true, kOverview, 9},
        {"table_sizes", 20, false, kSizes + " LIMIT 20", 4},
        {"table_sizes", 0, false, kSizes, 4},
        {"table_sizes", std::nullopt, false, kSizes, 4},
        {"chunks", 50, false, kChunks + " LIMIT 50", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " limit " + (c.limit ? std::to_string(*c.limit) : "none"));
        // Dereferenced without a check; each key here is in the catalogue, so the optional holds a
        // value.
        EXPECT_EQ(table_headers(c.key)->size(), c.columns);
        // A null connection is enough because these three texts contain no quoted names.
        EXPECT_EQ(build_query(nullptr, c.key, column_names(c.key), c.limit, c.desc), c.query);
    }
    EXPECT_EQ(std::string(kOverviewQuery), kOverview);
    EXPECT_EQ(refresh_limit("database_overview"), 1);
    EXPECT_EQ(refresh_limit("table_sizes"), 20);
    EXPECT_EQ(refresh_limit("chunks"), 50);
    // Tabs without a fixed refresh limit return an empty optional.
    EXPECT_EQ(refresh_limit("units"), std::nullopt);
}

TEST(SheetbookCatalogue, KeysOutsideTheCatalogueBuildNoSql) {
    // Lookup is exact and case-sensitive. Upper case, a schema prefix, an empty key and trailing
    // SQL all throw before any text is built, even with no connection.
    for (const char* key : {"events", "tsdata; DROP TABLE tags", "", "TSDATA", "public.tags"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(build_query(nullptr, key, {"a", "b"}, std::nullopt, false), UnknownTable);
    }
}

TEST(SheetbookCatalogue, PageTitlesInTitleCase) {
    const std::vector<std::pair<QString, QString>> cases{
        {"tsdata", "Tsdata"},
        {"global_retention_config", "Global_Retention_Config"},
        {"tsdata_minutely", "Tsdata_Minutely"},
        {"aBC1def", "Abc1Def"},
    };
    for (const auto& [key, title] : cases) {
        SCOPED_TRACE(key.toStdString());
        // A letter is upper-cased when it follows a non-letter such as an underscore or a digit,
        // and lower-cased otherwise; "aBC1def" becomes "Abc1Def", and underscores stay.
        EXPECT_EQ(TableTabWidget::title_case(key), title);
    }
}
