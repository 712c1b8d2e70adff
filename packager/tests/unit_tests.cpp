// Tests of the packager that need no server: array files, names, time texts,
// JSON text form, self-tests and input checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "../src/internal.h"
#include "packager/packager.h"
#include "testutil.h"
#include "vorn/jsontext.h"

namespace fs = std::filesystem;
using namespace packager;
using packtest::LogCapture;
using packtest::TempDir;
using vorn::List;
using vorn::Record;
using vorn::Value;

TEST(SafeFilename, CleansNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"_hyper_1_2_chunk", "hyper_1_2_chunk"},
        {"chunk.name", "chunk.name"},
        {"chunk/name", "chunk_name"},
        {"chunk\\name", "chunk_name"},
        {"chunk:name", "chunk_name"},
        {"chunk*name", "chunk_name"},
        {"a<>b", "a_b"},
        {"a_/b", "a_b"},
        {"a__b", "a_b"},
        {"._.?_.", ""},
        {"..x..", "x"},
        {"温度|传感器 1", "温度_传感器 1"},
        {"a\"b?c", "a_b_c"},
    };
    // The input is streamed into the failure message so that a failing case names itself.
    for (const auto& [in, out] : cases) EXPECT_EQ(create_safe_filename(in), out) << in;
}

TEST(NpyFormat, HeaderIsAlignedVersionOneDict) {
    // 123456789012 lies past the 32-bit range, so the shape text must print the full count, and
    // the padding must still reach a multiple of 64 whatever the number of digits.
    for (size_t n : {size_t{1}, size_t{7}, size_t{5000000}, size_t{123456789012}}) {
        const std::string h = npy_header("<f8", n);
        EXPECT_EQ(h.size() % 64, 0u) << n;
        // Built with an explicit length of 8 because the version bytes include a zero byte, where
        // a plain C string would end.
        EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        EXPECT_EQ(h.back(), '\n');
        // Bytes 8 and 9 hold the header length as a little-endian 16-bit number that counts
        // everything after the 10-byte preamble, so it plus 10 must equal the whole header.
        const size_t hlen = static_cast<unsigned char>(h[8]) | (static_cast<unsigned char>(h[9]) << 8);
        EXPECT_EQ(hlen + 10, h.size());
        // The length find('}') - 9 spans index 10 up to and including the brace: with '}' at index
        // 80 it takes 71 characters.
        EXPECT_EQ(h.substr(10, h.find('}') - 9),
                  "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }");
    }
}

TEST(NpzFormat, RoundTripsThreeArraysInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    ChunkRows rows;
    // The .5 and .000001 fractions check that stamps keep their fractions, the tag ids hit both
    // int32 limits, and -2147483647 - 1 avoids the literal 2147483648, which is out of int range
    // before negation.
    rows.time_stamp = {1753401600.0, 1753401600.5, 1753401601.000001, 1753488000.0};
    rows.tag_id = {1, -7, 2147483647, -2147483647 - 1};
    rows.value = {0.1, nan, inf, -inf};
    const auto members = packtest::read_zip_bytes(encode_npz(rows));
    ASSERT_EQ(members.size(), 3u);
    const char* names[] = {"time_stamp.npy", "tag_id.npy", "value.npy"};
    const char* descrs[] = {"<f8", "<i4", "<f8"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(members[i].name, names[i]);
        // Each member must be deflated, not stored.
        EXPECT_EQ(members[i].method, ZIP_CM_DEFLATE);
        const auto a = packtest::parse_npy(members[i].bytes);
        EXPECT_EQ(a.descr, descrs[i]);
        EXPECT_FALSE(a.fortran_order);
        EXPECT_EQ(a.shape, std::vector<size_t>{4});
        // A header that is a multiple of 64 bytes long makes the element data start on a 64-byte
        // boundary.
        EXPECT_EQ(a.header_size % 64, 0u);
    }
    EXPECT_EQ(packtest::npy_values<double>(packtest::parse_npy(members[0].bytes)), rows.time_stamp);
    EXPECT_EQ(packtest::npy_values<std::int32_t>(packtest::parse_npy(members[1].bytes)), rows.tag_id);
    // NaN never equals itself, so the value column is checked element by element with isnan
    // instead of by vector equality.
    const auto values = packtest::npy_values<double>(packtest::parse_npy(members[2].bytes));
    ASSERT_EQ(values.size(), 4u);
    // An exact comparison holds because the element bytes are copied, with no text conversion in
    // between.
    EXPECT_EQ(values[0], 0.1);
    EXPECT_TRUE(std::isnan(values[1]));
    EXPECT_EQ(values[2], inf);
    EXPECT_EQ(values[3], -inf);
}

// Only tag_id is short, and that alone must make the encoder throw.
TEST(NpzFormat, RefusesColumnsOfDifferentLength) {
    ChunkRows rows;
    rows.time_stamp = {1.0, 2.0};
    rows.tag_id = {1};
    rows.value = {1.0, 2.0};
    EXPECT_THROW(encode_npz(rows), Error);
}

TEST(TimeTexts, IsoStampAndSqlForms) {
    // With zero microseconds and no offset, the ISO forms leave out both, while sql_text always
    // prints six fraction digits.
    DateTime d{2025, 7, 25, 8, 0, 0, 0, std::nullopt};
    EXPECT_EQ(d.iso_text(), "2025-07-25T08:00:00");
    EXPECT_EQ(d.iso_text(' '), "2025-07-25 08:00:00");
    EXPECT_EQ(d.stamp(), "20250725_080000");
    EXPECT_EQ(d.sql_text(), "2025-07-25 08:00:00.000000");
    d.microsecond = 250000;
    d.utc_offset_seconds = 8 * 3600;
    EXPECT_EQ(d.iso_text(), "2025-07-25T08:00:00.250000+08:00");
    // The stamp form ignores both the fraction and the offset.
    EXPECT_EQ(d.stamp(), "20250725_080000");
    EXPECT_EQ(d.sql_text(), "2025-07-25 08:00:00.250000+08:00");
    // An offset of -19815 s has a seconds part and so prints as -05:30:15; microsecond 5 is
    // zero-padded to six digits.
    d.utc_offset_seconds = -(5 * 3600 + 30 * 60 + 15);
    d.microsecond = 5;
    EXPECT_EQ(d.iso_text(' '), "2025-07-25 08:00:00.000005-05:30:15");
}

// Accepted: hour-only offsets widened to hh:mm, 1 to 6 fraction digits padded to six, and offsets
// with seconds. Rejected: words, other date orders, a missing offset, a dot with no digits after
// it and seven fraction digits.
TEST(TimeTexts, ParsesTheServersTimestamptzText) {
    const struct {
        const char* text;
        const char* iso;
    } good[] = {
        {"2025-07-25 08:00:00+08", "2025-07-25 08:00:00+08:00"},
        {"2025-07-25 08:00:00.25+08", "2025-07-25 08:00:00.250000+08:00"},
        {"2025-07-25 08:00:00.123456-03:30", "2025-07-25 08:00:00.123456-03:30"},
        {"1890-01-01 00:00:00+00:17:30", "1890-01-01 00:00:00+00:17:30"},
        {"2025-07-25 08:00:00+00", "2025-07-25 08:00:00+00:00"},
    };
    for (const auto& c : good) {
        DateTime d;
        // ASSERT stops the test at the first failed parse, since d would be unset.
        ASSERT_TRUE(detail::parse_server_timestamptz(c.text, d)) << c.text;
        EXPECT_EQ(d.iso_text(' '), c.iso);
    }
    for (const char* bad : {"infinity", "07/25/2025 08:00:00 CST", "2025-07-25 08:00:00", "2025-07-25 08:00:00.+08",
                            "2025-07-25 08:00:00.1234567+08"}) {
        DateTime d;
        EXPECT_FALSE(detail::parse_server_timestamptz(bad, d)) << bad;
    }
}

// 0.0000004 s rounds down to microsecond 0, while 0.9999996 s rounds up into the next whole
// second; the % 60 lets the check hold when that carries over a minute.
TEST(TimeTexts, LocalTimeOfEpochSecondsRoundsToTheMicrosecond) {
    const DateTime a = DateTime::from_unix_local(1753401600.0000004);
    const DateTime b = DateTime::from_unix_local(1753401600.9999996);
    EXPECT_EQ(a.microsecond, 0);
    EXPECT_EQ(b.microsecond, 0);
    EXPECT_EQ(b.second, (a.second + 1) % 60);
    EXPECT_FALSE(a.utc_offset_seconds.has_value());
}

// grouped puts a comma every three digits behind a leading sign, and two_decimals always prints
// two places: 1572864 / 1048576 is 1.5 and prints as "1.50".
TEST(NumberTexts, GroupedAndTwoDecimals) {
    EXPECT_EQ(detail::grouped(0), "0");
    EXPECT_EQ(detail::grouped(1234), "1,234");
    EXPECT_EQ(detail::grouped(1200000), "1,200,000");
    EXPECT_EQ(detail::grouped(-1234567), "-1,234,567");
    EXPECT_EQ(detail::two_decimals(0.004), "0.00");
    EXPECT_EQ(detail::two_decimals(12.5), "12.50");
    EXPECT_EQ(detail::two_decimals(1572864.0 / 1048576), "1.50");
    // 3072 / 1024 is exactly 3.0, so rounding must leave it unchanged.
    EXPECT_EQ(detail::round2(3072.0 / 1024), 3.0);
    EXPECT_EQ(detail::round2(0.125), 0.12);  // ties to even
    EXPECT_EQ(detail::round2(2.675), 2.67);  // the binary value lies below the tie
}

// The documents of a package are written by the common JSON writer in the
// two-space form: one member per line, ": " after keys, "," ending every line
// but the last, {} and [] for empty containers, no line end at the end.
TEST(JsonTextForm, IndentedTwoSpacesExactly) {
    Record doc;
    doc.set("export_info", Record{{"export_time", "2025-07-25T14:03:07.512345"},
                                  {"tables", List{Value("tags"), Value("metrics")}}});
    // 3.0 keeps ".0" to mark a real, very small and very large reals take exponent form with at
    // least two exponent digits, NaN is written bare, and -1 stays an integer.
    doc.set("values", List{Value(3.0), Value(1e-05), Value(1.5e16), Value(std::nan("")), Value(-1), Value(nullptr),
                           Value(true)});
    doc.set("text", "line\nfeed\ttab \"q\" back\\slash /温度\x01");
    doc.set("empty_object", Record{});
    doc.set("empty_list", List{});
    const std::string expected =
        "{\n"
        "  \"export_info\": {\n"
        "    \"export_time\": \"2025-07-25T14:03:07.512345\",\n"
        "    \"tables\": [\n"
        "      \"tags\",\n"
        "      \"metrics\"\n"
        "    ]\n"
        "  },\n"
        "  \"values\": [\n"
        "    3.0,\n"
        "    1e-05,\n"
        "    1.5e+16,\n"
        "    NaN,\n"
        "    -1,\n"
        "    null,\n"
        "    true\n"
        "  ],\n"
        "  \"text\": \"line\\nfeed\\ttab \\\"q\\\" back\\\\slash /温度\\u0001\",\n"
        "  \"empty_object\": {},\n"
        "  \"empty_list\": []\n"
        "}";
    EXPECT_EQ(vorn::json::write(Value(doc), vorn::json::indented(2)), expected);
}

// Even with a null connection the nested directory a/b is created first, and then left empty while
// an error record is returned.
TEST(ConfigExport, WithoutConnectionCreatesTheDirectoryAndFails) {
    TempDir tmp;
    const std::string dir = tmp.path + "/a/b";
    LogCapture log;
    const Record r = export_vorn_config(nullptr, dir);
    EXPECT_EQ(r, (Record{{"status", "error"}, {"message", "无效的数据库连接对象"}}));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    // The directory line must come before the failure line, which is logged with a ✗ prefix.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"创建输出目录: " + dir, "✗ 无效的数据库连接对象"}));
}

TEST(PlatformSelfTest, PrintsThirteenLinesAndLeavesNothing) {
    // This counts entries in the temp directory whose names start with "vorn_test_" (rfind at 0
    // tests for a prefix); comparing the count before and after tolerates leftovers from other
    // runs.
    auto leftovers = [] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            if (e.path().filename().string().rfind("vorn_test_", 0) == 0) ++n;
        return n;
    };
    const int before = leftovers();
    LogCapture log;
    EXPECT_TRUE(test_platform_compatibility());
    const auto lines = log.lines();
    // On a wrong count the captured log text is printed to show what was logged.
    ASSERT_EQ(lines.size(), 13u) << log.text();
    EXPECT_EQ(lines[0], "=== 平台兼容性测试 ===");
    EXPECT_EQ(lines[6], "✓ 文件名转换: 'chunk.name' -> 'chunk.name'");
    EXPECT_EQ(lines[8], "✓ 文件名转换: 'chunk\\name' -> 'chunk_name'");
    EXPECT_EQ(lines[12], "✓ 临时目录清理成功");
    EXPECT_EQ(leftovers(), before);
    // Three entries with "system" first, the architecture taken from the pointer width (e.g. 8
    // bytes gives "64bit"), and the same content on a second call.
    const Record info = get_platform_info();
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info.entries()[0].first, "system");
    EXPECT_EQ(info.get("architecture"), Value(std::to_string(sizeof(void*) * 8) + "bit"));
    EXPECT_EQ(info, get_platform_info());
}

TEST(ExportInputs, RefusedBeforeAnythingIsWritten) {
    TempDir tmp;
    const DateTime a{2025, 7, 25, 8, 0, 0, 0, std::nullopt}, b{2025, 8, 1, 8, 0, 0, 0, std::nullopt};
    const std::string dir = tmp.path + "/out";
    // The length argument keeps the embedded NUL, which a const char* would cut off; each name
    // with a separator, dot-dot or NUL must throw before the directory is made or anything is
    // logged.
    for (const std::string& name : std::vector<std::string>{"a/b", "..", "x..y", "../evil", std::string("nul\0x", 5), "back\\slash"}) {
        LogCapture log;
        EXPECT_THROW(export_vorn_optimized(nullptr, a, b, dir, name), std::invalid_argument) << name;
        EXPECT_FALSE(fs::exists(dir)) << name;
        EXPECT_TRUE(log.lines().empty());
    }
    // An output directory under a regular file cannot be created.
    const std::string file = tmp.path + "/file";
    { std::ofstream(file) << "x"; }
    // This uses the default name; creating a directory under a regular file throws
    // filesystem_error out of the call instead of yielding a status record.
    EXPECT_THROW(export_vorn_optimized(nullptr, a, b, file + "/out"), fs::filesystem_error);
}

// With valid inputs and no connection, the status carries the same connection error as the config
// export, behind a prefix; tmp.path stays empty, and the progress callback sees "start" first and
// "error" last.
TEST(ExportInputs, NoConnectionFailsWithoutLeavingFiles) {
    TempDir tmp;
    const DateTime a{2025, 7, 25, 8, 0, 0, 0, std::nullopt}, b{2025, 8, 1, 8, 0, 0, 0, std::nullopt};
    std::vector<Record> progress;
    LogCapture log;
    const Record s = export_vorn_optimized(nullptr, a, b, tmp.path, std::string("pkg"),
                                           [&](const Record& r) { progress.push_back(r); });
    EXPECT_EQ(s, (Record{{"status", "error"}, {"message", "配置表导出失败: 无效的数据库连接对象"}}));
    EXPECT_TRUE(fs::is_empty(tmp.path));
    EXPECT_TRUE(log.contains("✗ 配置表导出失败: 无效的数据库连接对象"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().get("stage"), Value("start"));
    EXPECT_EQ(progress.back().get("stage"), Value("error"));
}
