// The validation report.
#include <gtest/gtest.h>

#include "ingestor/package.h"
#include "test_files.h"

namespace {

using vorn::List;
using vorn::Record;

// Builds a result that fills every section the report prints, with values picked to show its
// formatting. 1234567 total records print as "1,234,567" and 1234 as "1,234". The integer
// completeness 87 prints as "87.0%". A start time with microseconds is cut to whole seconds, while
// a bare date end prints as given. The four tables cover a record count, an entry with neither
// count nor error, an error text and a table that does not exist.
Record good_result() {
    return Record{
        {"validation_time", "2025-08-01T08:00:00.123456"},
        {"file_path", "/data/p.zip"},
        {"file_exists", true},
        {"file_size_mb", 12.5},
        {"file_hash", "0123456789abcdef0123456789abcdef"},
        {"zip_structure", Record{{"is_valid_zip", true}, {"total_files", 4}}},
        {"metadata", Record{{"exists", true}, {"valid", true}, {"content", nullptr}, {"errors", List{}}}},
        {"config_data", Record{{"exists", true},
                               {"valid", true},
                               {"tables", Record{{"units", Record{{"exists", true}, {"record_count", 1234}}},
                                                 {"metrics", Record{{"exists", true}}},
                                                 {"sources", Record{{"exists", true}, {"error", "表数据结构异常"}}},
                                                 {"tags", Record{{"exists", false}}}}},
                               {"total_records", 1234567},
                               {"errors", List{}}}},
        {"tsdata_files", Record{{"count", 2},
                                {"total_size_mb", 3.0},
                                {"files", List{}},
                                {"time_range", Record{{"start", "2025-07-21T08:00:00.250000"},
                                                      {"end", "2025-07-21"},
                                                      {"duration_hours", 2.5}}},
                                {"errors", List{"a.npz: 文件为空", "b.npz: bad"}}}},
        {"integrity_checks", Record{{"metadata_config_consistency", true},
                                    {"time_continuity", false},
                                    {"tag_id_validity", false},
                                    {"data_completeness", 87}}},
        {"overall_status", "good"},
        {"recommendations", List{"第一", "第二"}},
    };
}

// The whole captured text is compared, so any change of order, spacing or sign breaks it. The
// leading newline means the report opens with an empty line. Only two integrity checks appear:
// tag_id_validity is absent from the expected text. The null metadata content and the empty error
// lists print nothing.
TEST(ValidationReport, TextOfAGoodPackage) {
    // The capture is created before printing so that it takes every line the printer writes.
    packtest::LogCapture lines;
    ingestor::print_validation_report(good_result());
    EXPECT_EQ(lines.text(), R"(
============================================================
导出包验证报告
============================================================

📁 基础信息:
  文件路径: /data/p.zip
  文件大小: 12.5 MB
  文件哈希: 0123456789abcdef0123456789abcdef
  验证时间: 2025-08-01T08:00:00.123456

🟡 总体状态: GOOD

📦 ZIP结构:
  有效性: ✓
  文件总数: 4

📄 元数据:
  存在: ✓
  有效: ✓

⚙️  配置数据:
  存在: ✓
  有效: ✓
  总记录数: 1,234,567
  配置表详情:
    units: 1,234 条记录
    metrics: ✗ 未知错误
    sources: ✗ 表数据结构异常
    tags: ✗ 不存在

📈 时间序列数据:
  NPZ文件数: 2
  总大小: 3.0 MB
  时间范围: 2025-07-21T08:00:00 ~ 2025-07-21
  持续时间: 2.5 小时
  错误: a.npz: 文件为空; b.npz: bad

🔍 完整性检查:
  元数据一致性: ✓
  时间连续性: ✗
  数据完整度: 87.0%

💡 建议:
  1. 第一
  2. 第二

============================================================
)");
}

// The report of a real failing validation: a missing file.
TEST(ValidationReport, TextOfAMissingPackage) {
    Record r;
    {
        // The validator's own log lines go to this inner capture, which ends with its scope, so
        // only the report's lines reach the capture below.
        packtest::LogCapture quiet;
        r = ingestor::validate_export_package("/no/such/package.zip");
    }
    // Overwriting the validation time keeps the expected text independent of when the test runs.
    r.set("validation_time", "2025-08-01T08:00:00");
    packtest::LogCapture lines;
    ingestor::print_validation_report(r);
    const std::string text = lines.text();
    // For the missing file the size prints as a bare "0 MB" and the hash as "None". No table
    // details or time range appear, completeness reads 100.0%, and there is a single
    // recommendation.
    EXPECT_EQ(text, R"(
============================================================
导出包验证报告
============================================================

📁 基础信息:
  文件路径: /no/such/package.zip
  文件大小: 0 MB
  文件哈希: None
  验证时间: 2025-08-01T08:00:00

🔴 总体状态: ERROR

📦 ZIP结构:
  有效性: ✗
  文件总数: 0

📄 元数据:
  存在: ✗
  有效: ✗

⚙️  配置数据:
  存在: ✗
  有效: ✗
  总记录数: 0

📈 时间序列数据:
  NPZ文件数: 0
  总大小: 0 MB

🔍 完整性检查:
  元数据一致性: ✗
  时间连续性: ✗
  数据完整度: 100.0%

💡 建议:
  1. 导出文件不存在，请检查文件路径

============================================================
)");
}

TEST(ValidationReport, StatusSignsAndMissingKeys) {
    // The sign comes from an exact, case-sensitive match on the status, while the label is the
    // status in capitals. So "Excellent" gets the same sign as an unknown status but still prints
    // as EXCELLENT.
    for (const auto& [status, line] : std::vector<std::pair<std::string, std::string>>{
             {"excellent", "🟢 总体状态: EXCELLENT"},
             {"warning", "🟠 总体状态: WARNING"},
             {"unknown", "⚪ 总体状态: UNKNOWN"},
             {"Excellent", "⚪ 总体状态: EXCELLENT"}}) {
        SCOPED_TRACE(status);
        Record r = good_result();
        r.set("overall_status", status);
        packtest::LogCapture lines;
        ingestor::print_validation_report(r);
        // The newlines on both sides make the pattern match one whole line only.
        EXPECT_NE(lines.text().find("\n" + line + "\n"), std::string::npos);
    }
    Record r = good_result();
    // Removing a key the printer reads makes it throw ingestor::Error naming the key in quotes,
    // rather than print a default.
    r.find("config_data")->as_record().remove("total_records");
    packtest::LogCapture lines;
    try {
        ingestor::print_validation_report(r);
        // Reached only when the printer returned without throwing.
        ADD_FAILURE() << "printed";
    } catch (const ingestor::Error& e) {
        EXPECT_NE(std::string(e.what()).find("'total_records'"), std::string::npos);
    }
    // Lines written before the missing key stay captured, because the printer writes as it goes.
    // The last of them is the configuration's validity line, which comes just before the total
    // records.
    EXPECT_EQ(lines.lines().back(), "  有效: ✓");
}

}  // namespace
