// Package validation: grades and recommendations, the steps' findings, the
// log, packages written by NumPy, and import type detection.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "ingestor/package.h"
#include "packager/packager.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using ingesttest::Member;
using vorn::List;
using vorn::Record;
using vorn::Value;

// The configuration document's member path inside the package.
const char* const kConfigName = "config/vorn_config_export_20250801_080000.json";

// The default tables' row_count values add up to 1 + 2 + 3 + 4 = 10, which matches metadata_doc's
// default total_records. Only row_count is counted: tags lists one data row but is reported with
// 4.
std::string config_doc(const std::string& tables_json = R"({"units": {"columns": ["unit_id"], "data": [], "row_count": 1},
  "metrics": {"data": [], "row_count": 2}, "sources": {"data": [], "row_count": 3},
  "tags": {"data": [{"tag_id": 1}], "row_count": 4}})") {
    // Wraps the tables text in a document with an empty export_info.
    return R"({"export_info": {}, "tables": )" + tables_json + "}";
}

// total_records is spliced in as raw JSON, so "10.0" gives a float and "\"10\"" gives a string.
// The total_rows of 6 matches the two three-row chunks.
std::string metadata_doc(const std::string& total_records = "10") {
    return R"({"export_info": {"export_time": "2025-08-01T08:00:00", "time_range": {"start": "2025-07-21T00:00:00", "end": "2025-08-01T00:00:00"}},
  "config_summary": {"total_records": )" + total_records + R"(}, "tsdata_summary": {"total_rows": 6}})";
}

// An array file of n rows starting at t0, one row a second.
std::string chunk(double t0, size_t n = 3) {
    // Tags alternate 1, 2, so any chunk of two or more rows has two unique tags. Values run
    // 0..n-1.
    packager::ChunkRows rows;
    for (size_t i = 0; i < n; ++i) {
        rows.time_stamp.push_back(t0 + static_cast<double>(i));
        rows.tag_id.push_back(static_cast<std::int32_t>(i % 2 + 1));
        rows.value.push_back(static_cast<double>(i));
    }
    return packager::encode_npz(rows);
}

// 2025-07-21 00:00:00 UTC
constexpr double kT0 = 1753056000.0;

std::vector<Member> complete_package() {
    return {{kConfigName, config_doc()},
            {"tsdata/hyper_1_1_chunk_20250721_000000.npz", chunk(kT0)},
            {"tsdata/hyper_1_2_chunk_20250728_000000.npz", chunk(kT0 + 7 * 86400)},
            {"export_metadata.json", metadata_doc()}};
}

// Drops every member whose name contains the text. "metadata" removes only export_metadata.json,
// and "tsdata/" removes both chunks.
std::vector<Member> without(std::vector<Member> members, std::string_view name_part) {
    std::erase_if(members, [&](const Member& m) { return m.name.find(name_part) != std::string::npos; });
    return members;
}

// Replaces the bytes of every member whose name contains the text. "tsdata/" therefore corrupts
// both chunks at once.
std::vector<Member> replaced(std::vector<Member> members, std::string_view name_part, std::string bytes) {
    for (Member& m : members)
        if (m.name.find(name_part) != std::string::npos) m.bytes = bytes;
    return members;
}

std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    for (const Value& v : list.as_list()) out.push_back(v.as_text());
    return out;
}

const Record& rec(const Record& r, std::string_view key) { return r.get(key).as_record(); }

struct Validated {
    Record result;
    std::string log;
};

// Zips the members into a temporary folder and validates the archive. Log lines are captured only
// while validation runs.
Validated validate(const std::vector<Member>& members, bool detailed = false) {
    ingestor::TempFolder dir("ingestor_pkg_");
    const std::string path = (dir.path() / "p.zip").string();
    ingesttest::write_zip(path, members);
    packtest::LogCapture lines;
    Record r = ingestor::validate_export_package(path, detailed);
    return {std::move(r), lines.text()};
}

// The recommendation texts the validator returns, compared whole and in order by the grade tests.
const char* const kExcellent = "导出包完整无误，可以正常导入";
const char* const kGood = "导出包基本完整，存在少量问题但可以导入";
const char* const kWarning = "导出包存在多个问题，建议检查后再导入";
const char* const kBadConfig = "配置数据无效，无法导入";
const char* const kNoMetadata = "缺少元数据文件，无法验证导出完整性";
const char* const kNoConfig = "缺少配置数据，无法导入配置表";
const char* const kNoSeries = "缺少时间序列数据文件";
const char* const kMismatch = "元数据与配置数据记录数不一致，可能数据不完整";

TEST(PackageGrades, GradesAndRecommendations) {
    struct Case {
        const char* name;
        std::vector<Member> members;
        bool detailed;
        const char* status;
        std::vector<std::string> recommendations;
        size_t errors;  // metadata + configuration + time series
    };
    // An array file with zero rows. Only detailed validation opens it and reports it.
    const std::string empty_chunk = chunk(kT0, 0);
    // "three problems" gives one metadata error plus one error for each of the two broken chunks.
    // "configuration lacks a table" gives three errors, one for each missing table. A count
    // mismatch adds a recommendation but not an error. "10.0" counts as equal to 10, while the
    // text "10" does not.
    const Case cases[] = {
        {"complete", complete_package(), false, "excellent", {kExcellent}, 0},
        {"complete, detailed", complete_package(), true, "excellent", {kExcellent}, 0},
        {"no metadata", without(complete_package(), "metadata"), false, "good", {kGood, kNoMetadata}, 1},
        {"no array files", without(complete_package(), "tsdata/"), false, "good", {kGood, kNoSeries}, 1},
        {"no metadata, no array files", without(without(complete_package(), "tsdata/"), "metadata"), false, "good",
         {kGood, kNoMetadata, kNoSeries}, 2},
        {"three problems", replaced(replaced(complete_package(), "metadata", "{not json"), "tsdata/", "not an npz"),
         true, "warning", {kWarning}, 3},
        {"empty archive", {}, false, "error", {kBadConfig, kNoMetadata, kNoConfig, kNoSeries}, 3},
        {"no configuration document", without(complete_package(), "config/"), false, "error",
         {kBadConfig, kNoConfig}, 1},
        {"configuration lacks a table",
         replaced(complete_package(), "config/", config_doc(R"({"units": {"data": [], "row_count": 10}})")), false,
         "error", {kBadConfig}, 3},
        {"counts differ", replaced(complete_package(), "metadata", metadata_doc("12")), false, "excellent",
         {kMismatch, kExcellent}, 0},
        {"counts equal as numbers", replaced(complete_package(), "metadata", metadata_doc("10.0")), false,
         "excellent", {kExcellent}, 0},
        {"count as text", replaced(complete_package(), "metadata", metadata_doc("\"10\"")), false, "excellent",
         {kMismatch, kExcellent}, 0},
        {"empty array file, detailed", replaced(complete_package(), "hyper_1_2", empty_chunk), true, "good", {kGood},
         1},
        {"empty array file, quick", replaced(complete_package(), "hyper_1_2", empty_chunk), false, "excellent",
         {kExcellent}, 0},
        {"summary without total_records", replaced(complete_package(), "metadata",
                                                   R"({"export_info": {}, "config_summary": {}, "tsdata_summary": {}})"),
         false, "error", {"验证过程中发生错误: 'total_records'"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Validated v = validate(c.members, c.detailed);
        EXPECT_EQ(v.result.get("overall_status"), Value(c.status)) << v.log;
        EXPECT_EQ(texts(v.result.get("recommendations")), c.recommendations) << v.log;
        // Sums the error lists of the three sections. Only those three are counted, so errors
        // elsewhere in the result do not add to the total.
        const size_t errors = rec(v.result, "metadata").get("errors").as_list().size() +
                              rec(v.result, "config_data").get("errors").as_list().size() +
                              rec(v.result, "tsdata_files").get("errors").as_list().size();
        EXPECT_EQ(errors, c.errors) << v.result.repr();
    }
}

TEST(PackageGrades, DamagedMemberGradesError) {
    std::vector<Member> members = complete_package();
    // The first member, the configuration document, is stored uncompressed, so its text appears
    // raw in the archive bytes.
    members[0].stored = true;
    ingestor::TempFolder dir("ingestor_pkg_");
    const std::string path = (dir.path() / "p.zip").string();
    ingesttest::write_zip(path, members);
    std::string bytes = packtest::read_file(path);
    // Flips bit 0x20 of the byte two after the first "tables", turning 'b' into 'B'. The member's
    // bytes then no longer match its stored checksum.
    bytes[bytes.find("tables") + 2] ^= 0x20;
    ingesttest::write_file(path, bytes);
    packtest::LogCapture lines;
    // The damaged member is named in zip_structure. The log then goes straight on to the structure
    // analysis, and validation still reaches its end.
    const Record r = ingestor::validate_export_package(path);
    EXPECT_EQ(r.get("overall_status"), Value("error"));
    EXPECT_EQ(texts(r.get("recommendations")), std::vector<std::string>{"ZIP文件损坏，无法导入"});
    EXPECT_EQ(rec(r, "zip_structure").get("errors"), Value(List{std::string("ZIP文件损坏: ") + kConfigName}));
    EXPECT_EQ(rec(r, "zip_structure").get("is_valid_zip"), Value(false));
    const std::string log = lines.text();
    EXPECT_NE(log.find(std::string("✗ ZIP文件损坏: ") + kConfigName + "\n✓ ZIP结构分析:"), std::string::npos) << log;
    EXPECT_NE(log.find("✓ 验证完成"), std::string::npos);
}

// A missing path, a JSON file, an empty file and a directory each end with "error" before metadata
// validation (step 3) begins. Only the missing path and the directory get a recommendation.
TEST(PackageGrades, EarlyEnds) {
    ingestor::TempFolder dir("ingestor_pkg_");
    const std::string missing = (dir.path() / "missing.zip").string();
    const std::string json = (dir.path() / "c.json").string();
    const std::string empty = (dir.path() / "empty.zip").string();
    ingesttest::write_file(json, config_doc());
    ingesttest::write_file(empty, "");
    struct Case {
        std::string path;
        std::vector<std::string> recommendations;
        bool exists;
        std::string last_line;
    };
    const Case cases[] = {
        {missing, {"导出文件不存在，请检查文件路径"}, false, "✗ 文件不存在: " + missing},
        {json, {}, true, "✗ 无效的ZIP文件: Not a zip archive"},
        {empty, {}, true, "✗ 无效的ZIP文件: Not a zip archive"},
        {dir.path().string(),
         {"验证过程中发生错误: Is a directory: " + dir.path().string()},
         true,
         "✗ 验证过程中发生错误: Is a directory: " + dir.path().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        packtest::LogCapture lines;
        const Record r = ingestor::validate_export_package(c.path);
        EXPECT_EQ(r.get("overall_status"), Value("error"));
        EXPECT_EQ(texts(r.get("recommendations")), c.recommendations);
        EXPECT_EQ(r.get("file_exists"), Value(c.exists));
        EXPECT_EQ(lines.lines().back(), c.last_line);
        // No log line from step 3 onward may appear in these early ends.
        EXPECT_EQ(lines.text().find("步骤3"), std::string::npos);
    }
    packtest::LogCapture lines;
    const Record r = ingestor::validate_export_package(empty);
    // An empty file still reports a size, as 0.0, and a hash of its bytes.
    EXPECT_EQ(r.get("file_size_mb"), Value(0.0));
    EXPECT_EQ(r.get("file_hash"), Value("d41d8cd98f00b204e9800998ecf8427e"));
    // A missing file's size is compared with the integer 0, not 0.0.
    EXPECT_EQ(ingestor::validate_export_package(missing).get("file_size_mb"), Value(0));
}

TEST(PackageSteps, LogOfACompletePackage) {
    const Validated v = validate(complete_package(), true);
    // The exact log of steps 2 to 5. Members at the archive root are grouped under "_files", and
    // each table line shows its row_count.
    const std::string expected_tail = R"(
--- 步骤2: ZIP文件结构检查 ---
✓ ZIP文件结构完整
✓ ZIP结构分析:
  总文件数: 4
  顶级目录: ['config', 'tsdata', '_files']

--- 步骤3: 元数据验证 ---
✓ 元数据结构完整
  导出时间: 2025-08-01T08:00:00
  时间范围: 2025-07-21T00:00:00 ~ 2025-08-01T00:00:00
  配置表: 10 条记录
  时间序列: 6 行数据

--- 步骤4: 配置数据验证 ---
  ✓ units: 1 条记录
  ✓ metrics: 2 条记录
  ✓ sources: 3 条记录
  ✓ tags: 4 条记录
✓ 配置数据验证通过，总计 10 条记录

--- 步骤5: 时间序列数据验证 ---
  找到 2 个NPZ文件
    ✓ hyper_1_1_chunk_20250721_000000.npz: 3 行, 2 个标签
    ✓ hyper_1_2_chunk_20250728_000000.npz: 3 行, 2 个标签
)";
    EXPECT_NE(v.log.find(expected_tail), std::string::npos) << v.log;
    // The consistency and continuity lines appear in detailed mode. The continuity line requires
    // two or more chunks that were read.
    EXPECT_NE(v.log.find("  ✓ 元数据与配置数据一致 (10 条记录)\n  ✓ 时间连续性检查通过\n"), std::string::npos) << v.log;
    const Record& zs = rec(v.result, "zip_structure");
    // Each folder maps to a record of its subfolders, with its own files listed under "_files".
    EXPECT_EQ(zs.get("directory_structure").repr(),
              "{'config': {'_files': ['vorn_config_export_20250801_080000.json']}, 'tsdata': {'_files': "
              "['hyper_1_1_chunk_20250721_000000.npz', 'hyper_1_2_chunk_20250728_000000.npz']}, "
              "'_files': ['export_metadata.json']}");
    const Record& cd = rec(v.result, "config_data");
    // record_count comes from row_count. columns comes from the table's "columns" list, or is
    // empty when the table has none.
    EXPECT_EQ(cd.get("tables").repr(),
              "{'units': {'exists': True, 'record_count': 1, 'columns': ['unit_id']}, 'metrics': {'exists': True, "
              "'record_count': 2, 'columns': []}, 'sources': {'exists': True, 'record_count': 3, 'columns': []}, "
              "'tags': {'exists': True, 'record_count': 4, 'columns': []}}");
    const Record& ts = rec(v.result, "tsdata_files");
    const Record& first = ts.get("files").as_list()[0].as_record();
    EXPECT_EQ(first.get("row_count"), Value(3));
    EXPECT_EQ(first.get("unique_tags"), Value(2));
    const Record& range = ts.get("time_range").as_record();
    // The span of 604802 s is 168.0006 hours, reported as 168.0.
    EXPECT_EQ(range.get("duration_hours"), Value(168.0));
}

// Continuity is only judged in detailed mode with two or more files. When it is judged and fails,
// a warning line is logged. When it is not judged, time_continuity stays false and no line
// appears.
TEST(PackageSteps, TimeContinuityOnlyFromCheckedFiles) {
    struct Case {
        const char* name;
        std::vector<Member> members;
        bool detailed;
        bool continuity;
        const char* line;  // nullptr: no continuity line
    };
    std::vector<Member> overlapping = complete_package();
    // Index 2 is the second chunk. Starting it at kT0 + 1 overlaps the first chunk's kT0..kT0 + 2.
    overlapping[2].bytes = chunk(kT0 + 1);
    const Case cases[] = {
        {"quick", complete_package(), false, false, nullptr},
        {"detailed", complete_package(), true, true, "  ✓ 时间连续性检查通过"},
        {"one file", without(complete_package(), "hyper_1_2"), true, false, nullptr},
        {"overlapping files", overlapping, true, false, "  ⚠ 时间连续性检查未通过"},
        {"an unreadable file", replaced(complete_package(), "hyper_1_1", "junk"), true, false,
         "  ⚠ 时间连续性检查未通过"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Validated v = validate(c.members, c.detailed);
        EXPECT_EQ(rec(v.result, "integrity_checks").get("time_continuity"), Value(c.continuity));
        // The continuity phrase must appear exactly when the case expects a line.
        EXPECT_EQ(v.log.find("时间连续性检查") != std::string::npos, c.line != nullptr) << v.log;
        if (c.line) {
            EXPECT_NE(v.log.find(c.line), std::string::npos) << v.log;
        }
    }
}

TEST(PackageSteps, ArrayFileFindings) {
    // Five array files, the second empty and the third broken: only the first
    // three are opened, each problem named with its full member name.
    std::vector<Member> members = {{kConfigName, config_doc()}};
    // 1,500 rows, one a second, span 1,499 s, which is 0.4164 hours. The report rounds this to
    // 0.42, and only this file contributes to the time range.
    members.push_back({"tsdata/a_20250721_000000.npz", chunk(kT0, 1500)});
    members.push_back({"tsdata/b_20250722_000000.npz", chunk(kT0, 0)});
    // An inner archive holding only time_stamp.npy. It is refused for the fields it lacks,
    // whatever time_stamp.npy holds.
    members.push_back({"tsdata/c_20250723_000000.npz", ingesttest::zip_bytes({{"time_stamp.npy", "x"}})});
    members.push_back({"tsdata/d_20250724_000000.npz", "never opened"});
    members.push_back({"e.npz", "never opened"});
    // The uppercase ".NPZ" suffix keeps this member out of the count of five.
    members.push_back({"tsdata/f.NPZ", "not an array file"});
    members.push_back({"export_metadata.json", metadata_doc()});
    const Validated v = validate(members, true);
    const Record& ts = rec(v.result, "tsdata_files");
    EXPECT_EQ(ts.get("count"), Value(5));
    EXPECT_EQ(texts(ts.get("errors")),
              (std::vector<std::string>{"tsdata/b_20250722_000000.npz: 文件为空",
                                        "tsdata/c_20250723_000000.npz: npz文件缺少必需字段: ['tag_id', 'value']"}));
    const List& files = ts.get("files").as_list();
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[1].as_record().get("error"), Value("文件为空"));
    EXPECT_EQ(files[2].as_record().get("error"), Value("加载NPZ失败: npz文件缺少必需字段: ['tag_id', 'value']"));
    // The fourth file was listed but not opened, so its record holds only three fields.
    EXPECT_EQ(files[3].as_record().size(), 3u);
    EXPECT_EQ(files[4].as_record().get("filename"), Value("e.npz"));
    EXPECT_NE(v.log.find("    ✓ a_20250721_000000.npz: 1,500 行, 2 个标签\n    ⚠ b_20250722_000000.npz: 文件为空\n"),
              std::string::npos)
        << v.log;
    // Only the first file's rows are read: 1499 / 3600 rounds to 0.42.
    EXPECT_EQ(ts.get("time_range").as_record().get("duration_hours"), Value(0.42));
}

TEST(PackageSteps, MetadataAndConfigurationFindings) {
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::vector<std::string> metadata_errors;
        std::vector<std::string> config_errors;
        const char* log_part;
    };
    // "row count as text" lists only the read failure, not the missing sources and tags tables.
    // Nesting 5000 brackets deep is refused at the limit of 256 levels.
    const Case cases[] = {
        {"metadata in a folder", replaced(without(complete_package(), "export_metadata"), "tsdata/hyper_1_2", ""), {}, {}, nullptr},
        {"sections missing",
         replaced(complete_package(), "metadata", R"({"export_info": {}})"),
         {"缺少必需字段: ['config_summary', 'tsdata_summary']"},
         {},
         "⚠ 元数据缺少字段: ['config_summary', 'tsdata_summary']"},
        {"details absent",
         replaced(complete_package(), "metadata",
                  R"({"export_info": {"export_time": null}, "config_summary": {"total_records": 10}, "tsdata_summary": {}})"),
         {},
         {},
         "  导出时间: None\n  时间范围: N/A ~ N/A\n  配置表: 10 条记录\n  时间序列: 0 行数据\n"},
        {"no tables", replaced(complete_package(), "config/", "{}"), {}, {"配置文件缺少tables字段"}, "✗ 配置文件结构异常"},
        {"malformed table",
         replaced(complete_package(), "config/",
                  config_doc(R"({"units": {"data": []}, "metrics": {"data": [], "row_count": 0},
                                 "sources": {"data": [], "row_count": 0}, "tags": {"data": [], "row_count": 0}})")),
         {},
         {"units表数据结构异常"},
         "  ✗ units: 数据结构异常"},
        {"row count as text",
         replaced(complete_package(), "config/",
                  config_doc(R"({"units": {"data": [], "row_count": 1}, "metrics": {"data": [], "row_count": "2"}})")),
         {},
         {"配置数据读取失败: metrics row_count is not a number: '2'"},
         nullptr},
        {"deep metadata", replaced(complete_package(), "metadata",
                                   std::string(5000, '[') + std::string(5000, ']')),
         {"元数据读取失败: JSON 解析失败: 第 256 字节: 嵌套超过 256 层"}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so the folder case can add its nested metadata member.
        std::vector<Member> members = c.members;
        // The metadata document is only looked for at the archive root, so a copy under "meta/"
        // leaves it reported as not found.
        if (std::string(c.name) == "metadata in a folder") members.push_back({"meta/export_metadata.json", metadata_doc()});
        const Validated v = validate(members);
        std::vector<std::string> md = texts(rec(v.result, "metadata").get("errors"));
        if (std::string(c.name) == "metadata in a folder") {
            EXPECT_EQ(md, std::vector<std::string>{"未找到元数据文件"});
            continue;
        }
        EXPECT_EQ(md, c.metadata_errors) << v.log;
        EXPECT_EQ(texts(rec(v.result, "config_data").get("errors")), c.config_errors) << v.log;
        if (c.log_part) {
            EXPECT_NE(v.log.find(c.log_part), std::string::npos) << v.log;
        }
    }
}

// A package written by NumPy and Python's zipfile, an independent writer.
TEST(PackageNumPy, PackageWrittenByNumPyIsExcellent) {
    ingestor::TempFolder dir("ingestor_pkg_");
    const std::string path = (dir.path() / "numpy.zip").string();
    // The script is given the output path, a total of 30000 rows, 4 files and 50 tags, which makes
    // 7500 rows per file.
    ingesttest::run_python("numpy_package.py", path + " 30000 4 50");
    packtest::LogCapture lines;
    const Record r = ingestor::validate_export_package(path, true);
    EXPECT_EQ(r.get("overall_status"), Value("excellent")) << lines.text();
    const Record& ts = rec(r, "tsdata_files");
    EXPECT_EQ(ts.get("count"), Value(4));
    // Only the first three files are checked, because detailed validation opens only that many.
    for (int i = 0; i < 3; ++i) {
        const Record& f = ts.get("files").as_list()[static_cast<size_t>(i)].as_record();
        EXPECT_EQ(f.get("row_count"), Value(7500));
        EXPECT_EQ(f.get("unique_tags"), Value(50));
    }
    // Every array file loads through the reader the importer uses.
    const ingestor::ZipReader zip(path);
    size_t total = 0;
    ingestor::TempFolder out("ingestor_unpack_");
    for (const auto& m : zip.members()) {
        if (!m.name.ends_with(".npz")) continue;
        const ingestor::SeriesRows rows = ingestor::load_npz_file(zip.extract(m.index, out.path()).string());
        for (size_t i = 0; i < rows.size(); ++i) {
            // The row index runs on across files in member order, so file two starts at row 7500.
            const auto row = static_cast<std::int64_t>(total + i);
            ASSERT_EQ(rows.time_stamp[i], kT0 + static_cast<double>(row));
            ASSERT_EQ(rows.tag_id[i], row % 50 + 1);
            // Every 1000th row is NaN. The others hold row / 4, and their time stamps are kT0 plus
            // the row index.
            ASSERT_TRUE(row % 1000 == 0 ? std::isnan(rows.value[i]) : rows.value[i] == static_cast<double>(row) / 4);
        }
        total += rows.size();
    }
    EXPECT_EQ(total, 30000u);
}

// Counts reach the report as the configuration document holds them; other
// tools write 5.0 or numbers beyond 64 bits, and the report prints them
// instead of stopping.
TEST(PackageReport, CountsPrintedAsTheDocumentHoldsThem) {
    struct Case {
        const char* tags_count;  // the tags table's row_count, as JSON
        const char* status;
        const char* tags_line;
        const char* total_line;
    };
    // Totals are units 1, metrics 2 and sources 3 plus tags. With tags at 5.0 the total is 11.0,
    // and with 1234 it is 1,240. A count beyond 64 bits, a string or null makes the status "error"
    // and the total 0, but the count is still printed.
    const Case cases[] = {
        {"5.0", "excellent", "    tags: 5.0 条记录", "  总记录数: 11.0"},
        {"1234", "excellent", "    tags: 1,234 条记录", "  总记录数: 1,240"},
        {"2.5", "excellent", "    tags: 2.5 条记录", "  总记录数: 8.5"},
        {"1e20", "excellent", "    tags: 1e+20 条记录", "  总记录数: 1e+20"},
        {"99999999999999999999", "error", "    tags: 99999999999999999999 条记录", "  总记录数: 0"},
        {"\"7\"", "error", "    tags: 7 条记录", "  总记录数: 0"},
        {"null", "error", "    tags: None 条记录", "  总记录数: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags_count);
        // Splices the tags row_count into the tables as raw JSON.
        const std::string tables = std::string(R"({"units": {"data": [], "row_count": 1},
  "metrics": {"data": [], "row_count": 2}, "sources": {"data": [], "row_count": 3},
  "tags": {"data": [{"tag_id": 1}], "row_count": )") + c.tags_count + "}}";
        const Validated v = validate(replaced(complete_package(), "config/", config_doc(tables)));
        EXPECT_EQ(v.result.get("overall_status"), Value(c.status)) << v.log;
        packtest::LogCapture lines;
        // Printing must not throw, whatever type or size each count has.
        ASSERT_NO_THROW(ingestor::print_validation_report(v.result));
        const std::string report = lines.text();
        EXPECT_NE(report.find(std::string("\n") + c.tags_line + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find(std::string("\n") + c.total_line + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("    units: 1 条记录\n"), std::string::npos) << report;
    }
}

// Only the final suffix decides the import type, and it is case sensitive. "a.zip.json" counts as
// configuration only. The path does not have to exist. A trailing space or an empty path raises an
// error that quotes the path.
TEST(ImportType, BySuffixOnly) {
    struct Case {
        std::string path;
        std::string expected;  // empty: an error
    };
    const Case cases[] = {
        {"a.zip", "complete"},       {"a.json", "config_only"},    {"a.zip.json", "config_only"},
        {"a.json.zip", "complete"},  {"/no/such/dir.json", "config_only"},
        {"a.ZIP", ""},               {"a.zip ", ""},                {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.expected.empty()) {
            try {
                ingestor::detect_import_type(c.path);
                ADD_FAILURE() << "no error";
            } catch (const ingestor::Error& e) {
                EXPECT_EQ(e.what(), "不支持的文件格式: " + c.path);
            }
        } else {
            EXPECT_EQ(ingestor::detect_import_type(c.path), c.expected);
        }
    }
}

// A ".json" import file is checked as a configuration document, as step 4
// checks a package's document; any other name as a package.
TEST(ImportFileCheck, ConfigurationDocumentsByName) {
    // A name ending ".json" is validated as a configuration document. Any other name is validated
    // as a package.
    ingestor::TempFolder dir("ingestor_doc_");
    struct Case {
        const char* what;
        std::string name, bytes;
        const char* status;
        std::string error;  // the beginning of the first config_data error; "" for none
    };
    const Case cases[] = {
        {"the package's document", "c.json", config_doc(), "excellent", ""},
        {"a table missing", "c.json",
         config_doc(R"({"units": {"data": [], "row_count": 1}, "metrics": {"data": [], "row_count": 2},
           "sources": {"data": [], "row_count": 3}})"),
         "error", "缺少tags表"},
        {"no tables", "c.json", R"({"units": {"data": []}})", "error", "配置文件缺少tables字段"},
        {"not JSON", "c.json", "{\"tables\": ", "error", "配置数据读取失败: JSON 解析失败: "},
        {"byte-order mark", "c.json", "\xEF\xBB\xBF" + config_doc(), "error",
         "配置数据读取失败: 文件以 UTF-8 字节顺序标记开头"},
        {"a document named as a package", "c.zip", config_doc(), "error", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir.path() / c.name).string();
        ingesttest::write_file(path, c.bytes);
        packtest::LogCapture lines;
        const Record r = ingestor::validate_import_file(path);
        EXPECT_EQ(r.get("overall_status"), Value(c.status)) << lines.text();
        // zip_structure is present exactly when the path is not treated as a configuration
        // document.
        EXPECT_EQ(r.contains("zip_structure"), !ingestor::is_config_document(path));
        const List& errors = rec(r, "config_data").get("errors").as_list();
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << lines.text();
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_TRUE(errors[0].as_text().starts_with(c.error)) << errors[0].as_text();
        }
        // An excellent result also needs a total of 10 records and a final log line reporting zero
        // errors.
        if (std::string_view(c.status) == "excellent") {
            EXPECT_EQ(rec(r, "config_data").get("total_records"), Value(10));
            EXPECT_EQ(lines.lines().back(), "  错误数量: 0");
        }
    }
}

}  // namespace
