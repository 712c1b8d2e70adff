// The configuration document read as a stream: rows handed on one at a time
// per table, the skeleton kept, and the caps' refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingestor/package.h"
#include "package/jsonstream.h"
#include "test_files.h"
#include "vorn/jsontext.h"

namespace {

using ingestor::package::JsonSource;
using ingestor::package::StreamedConfig;
using vorn::Value;

// The rows of one table as their repr, read through each_row().
std::vector<std::string> rows_of(const StreamedConfig& doc, std::string_view table, size_t stop_after = 0) {
    std::vector<std::string> out;
    doc.each_row(table, [&](const Value& row) {
        out.push_back(row.repr());
        return stop_after == 0 || out.size() < stop_after;
    });
    return out;
}

// The refusal of a document as a configuration document ("" when it is read).
std::string refusal(const std::string& text) {
    try {
        StreamedConfig doc{JsonSource::text(text)};
    } catch (const ingestor::Error& e) {
        return e.what();
    }
    return "";
}

TEST(StreamedConfig, RowsInOrderPerTableWhateverTheTablesOrder) {
    const std::string text = R"({"tables": {
        "tags": {"columns": ["tag_id"], "data": [{"tag_id": 1, "description": {"a": 1, "a": 2, "b": [NaN]}},
                                                  {"tag_id": 18446744073709551616, "x": 1.5}, 7], "row_count": 3},
        "units": {"data": [{"unit_id": 2}, {"unit_id": 1}], "row_count": 2},
        "sources": {"data": null, "row_count": 0},
        "metrics": {"data": [{"metric_id": 1}], "data": [{"metric_id": 2}, {"metric_id": 3}], "row_count": 2}},
      "export_info": {"export_time": "2025-08-01T08:00:00"}})";
    // The same rows from a file and from a package member as from a text.
    packtest::TempDir dir;
    const std::string file = dir.path + "/c.json";
    ingesttest::write_file(file, text);
    ingesttest::write_zip(dir.path + "/p.zip", {{"config/c.json", text}});
    const ingestor::ZipReader zip(dir.path + "/p.zip");
    struct Case {
        const char* what;
        JsonSource source;
    } cases[] = {
        {"text", JsonSource::text(text)},
        {"file", JsonSource::file(file)},
        {"package member", JsonSource::member(zip, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StreamedConfig doc(c.source);
        EXPECT_EQ(doc.skeleton().repr(),
                  "{'tables': {'tags': {'columns': ['tag_id'], 'data': [], 'row_count': 3}, "
                  "'units': {'data': [], 'row_count': 2}, 'sources': {'data': None, 'row_count': 0}, "
                  "'metrics': {'data': [], 'row_count': 2}}, 'export_info': {'export_time': '2025-08-01T08:00:00'}}");
        EXPECT_EQ(doc.row_count("tags"), 3u);
        EXPECT_EQ(doc.row_count("sources"), 0u);
        EXPECT_EQ(doc.row_count("metrics"), 2u);  // the last "data" holds
        EXPECT_EQ(rows_of(doc, "units"), (std::vector<std::string>{"{'unit_id': 2}", "{'unit_id': 1}"}));
        EXPECT_EQ(rows_of(doc, "metrics"), (std::vector<std::string>{"{'metric_id': 2}", "{'metric_id': 3}"}));
        // A repeated key: first place, last value; an integer beyond int64
        // kept as its text; a row that is no object handed on as it is.
        const std::vector<std::string> tags = rows_of(doc, "tags");
        ASSERT_EQ(tags.size(), 3u);
        EXPECT_EQ(tags[0], "{'tag_id': 1, 'description': {'a': 2, 'b': [nan]}}");
        EXPECT_EQ(tags[2], "7");
        Value second;
        doc.each_row("tags", [&](const Value& row) {
            second = row;
            return !row.is_record() || row.as_record().get("tag_id").is_int();
        });
        EXPECT_EQ(vorn::json::write(second), R"({"tag_id": 18446744073709551616, "x": 1.5})");
        EXPECT_TRUE(second.as_record().get("tag_id").is_number_text());
        EXPECT_EQ(rows_of(doc, "tags", 1).size(), 1u);  // the receiver stops the reading
        EXPECT_TRUE(rows_of(doc, "sources").empty());
        EXPECT_TRUE(rows_of(doc, "absent").empty());
    }
}

TEST(StreamedConfig, EveryPassOverAFileReadsTheDocumentOfTheFirst) {
    packtest::TempDir dir;
    const std::string path = dir.path + "/c.json";
    // The same size for all: white space after the document.
    auto units = [](int rows) {
        std::string text = R"({"tables": {"units": {"data": [)";
        for (int i = 1; i <= rows; ++i)
            text += (i > 1 ? ", " : "") + std::string(R"({"unit_id": )") + std::to_string(i) + "}";
        text += "]}}}";
        return text.append(200 - text.size(), ' ');
    };
    enum class Change { none, rename, rewrite, rewrite_keeping_size_and_time };
    struct Case {
        const char* what;
        Change change;
        int rows_now;
        const char* refusal;  // "": the checked rows are read
    };
    const Case cases[] = {
        {"unchanged", Change::none, 2, ""},
        {"another file renamed into its place", Change::rename, 1, ""},
        {"rewritten in place", Change::rewrite, 2, "文件在检查后已被修改: "},
        {"same size and time, fewer rows", Change::rewrite_keeping_size_and_time, 1,
         "文件在检查后已被修改: units 表的行数与检查时的 2 行不符"},
        {"same size and time, more rows", Change::rewrite_keeping_size_and_time, 3,
         "文件在检查后已被修改: units 表的行数与检查时的 2 行不符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ingesttest::write_file(path, units(2));
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        const StreamedConfig doc{JsonSource::file(path)};
        ASSERT_EQ(doc.row_count("units"), 2u);
        if (c.change == Change::rename) {
            ingesttest::write_file(path + ".new", units(c.rows_now));
            std::filesystem::rename(path + ".new", path);
        } else if (c.change != Change::none) {
            ingesttest::write_file(path, units(c.rows_now));
            // A later modification time, whatever the clock's tick; or the
            // time it had, as a rewrite of the same size within one tick has.
            struct timespec times[2] = {was.st_atim, was.st_mtim};
            if (c.change == Change::rewrite) ++times[1].tv_sec;
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        std::vector<std::string> rows;
        std::string refusal;
        try {
            rows = rows_of(doc, "units");
        } catch (const ingestor::package::DocumentChanged& e) {
            refusal = e.what();
        }
        if (*c.refusal) {
            EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
        } else {
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(rows, (std::vector<std::string>{"{'unit_id': 1}", "{'unit_id': 2}"}));
        }
    }
}

TEST(StreamedConfig, CapsAndMalformedDocumentsAreRefusedInChinese) {
    auto row_doc = [](const std::string& row) { return R"({"tables": {"tags": {"data": [{"tag_id": 1}, )" + row + "]}}}"; };
    auto zeros = [](size_t n) {
        std::string s = "[";
        for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
        return s + "]";
    };
    const size_t cap = ingestor::kMaxJsonStringBytes;
    const std::string long_string(cap + 1, 'a');
    const std::string cap_string(cap, 'a');
    const std::string six_mib(6 << 20, 'b');
    // White space of every kind, more of it than the string cap.
    const std::string white = [&] {
        std::string w;
        while (w.size() <= cap + (1 << 20)) w += "  \n\t\r ";
        return w;
    }();
    // Many rows of a few values each: more values than the cap of what lies
    // outside the rows, which the rows do not count towards.
    const std::string many_rows = [] {
        std::string rows = R"({"tag_id": 0})";
        for (size_t i = 1; i <= ingestor::kMaxJsonOtherValues; ++i)
            rows += R"(, {"tag_id": )" + std::to_string(i) + R"(, "tag_name": "t"})";
        return rows;
    }();
    struct Case {
        const char* what;
        std::string text;
        std::string refusal;  // the whole text, or from "字节: " on for a refusal with an offset
    };
    const Case cases[] = {
        {"one string past the cap", row_doc(R"({"tag_name": ")" + long_string + "\"}"), "字节: 字符串超过 8388608 字节"},
        {"one key past the cap", "{\"" + long_string + "\": 1}", "字节: 字符串超过 8388608 字节"},
        {"one string at the cap", row_doc(R"({"tag_name": ")" + cap_string + "\"}"), ""},
        {"one key at the cap", "{\"" + cap_string + "\": 1}", ""},
        {"white space past the cap between two tokens", row_doc(R"({"tag_id":)" + white + "2}"), ""},
        {"white space past the cap between two rows", row_doc("{}," + white + "{}"), ""},
        {"white space past the cap around the document", white + R"({"tables": {}})" + white, ""},
        {"one string at the cap after white space past the cap",
         row_doc(R"({"tag_name":)" + white + "\"" + cap_string + "\"}"), ""},
        {"one key at the cap after white space past the cap", "{" + white + "\"" + cap_string + "\": 1}", ""},
        {"one string past the cap after white space",
         row_doc(R"({"tag_name": )" + white + "\"" + long_string + "\"}"), "字节: 字符串超过 8388608 字节"},
        {"one string of white space past the cap", row_doc(R"({"tag_name": ")" + std::string(cap + 1, ' ') + "\"}"),
         "字节: 字符串超过 8388608 字节"},
        {"one string at the cap ending in an escaped backslash",
         row_doc(R"({"tag_name": ")" + std::string(cap - 2, 'a') + R"(\\"})"), ""},
        {"one string whose escaped quote passes the cap",
         row_doc(R"({"tag_name": ")" + std::string(cap - 1, 'a') + R"(\""})"), "字节: 字符串超过 8388608 字节"},
        // The digits after the point: hundreds before it are refused as too large ("数字过大").
        {"one number at the cap", row_doc("[0." + std::string(cap - 2, '7') + "]"), ""},
        {"one number past the cap", row_doc("[" + white + "0." + std::string(cap - 1, '7') + "]"),
         "字节: 数字超过 8388608 字节"},
        {"a row of too many values", row_doc(zeros(ingestor::kMaxJsonRowValues)), "字节: 一行超过 10000 个值"},
        {"a row of too many bytes",
         row_doc("[\"" + six_mib + "\", \"" + six_mib + "\", \"" + six_mib + "\"]"),
         "字节: 一行的字符串超过 16777216 字节"},
        {"too many values outside the rows", R"({"export_info": )" + zeros(ingestor::kMaxJsonOtherValues) + "}",
         "字节: 行以外的内容超过 100000 个值"},
        {"nesting in a row", row_doc(std::string(300, '[') + std::string(300, ']')), "字节: 嵌套超过 256 层"},
        {"nesting outside the rows", std::string(300, '[') + std::string(300, ']'), "第 256 字节: 嵌套超过 256 层"},
        {"byte-order mark", "\xEF\xBB\xBF{\"tables\": {}}", "文件以 UTF-8 字节顺序标记开头"},
        {"invalid UTF-8", row_doc("{\"tag_name\": \"\xC3\x28\"}"), "文件不是有效的 UTF-8 文本"},
        {"a missing value", row_doc("1,"), "字节: 无效的值"},
        {"an unterminated string", R"({"tables": {"tags)", "第 17 字节: 字符串缺少结束引号"},
        {"text after the document", R"({"tables": {}} x)", "第 15 字节: 文档在第一个值之后还有内容"},
        {"nothing", "", "第 0 字节: 文档为空"},
        {"a row list of many small rows", row_doc(many_rows), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = refusal(c.text);
        if (c.refusal.empty()) {
            EXPECT_EQ(got, "");
        } else if (c.refusal.find("字节: ") == 0 || c.refusal.starts_with("第 ")) {
            EXPECT_TRUE(got.starts_with("JSON 解析失败: 第 ")) << got;
            EXPECT_TRUE(got.ends_with(c.refusal)) << got;
        } else {
            EXPECT_EQ(got, c.refusal);
        }
    }
    // A whole document (the metadata) has no rows: the document's caps hold.
    EXPECT_THROW(
        {
            try {
                ingestor::parse_json_document(zeros(ingestor::kMaxJsonOtherValues));
            } catch (const ingestor::Error& e) {
                EXPECT_TRUE(std::string(e.what()).ends_with("字节: 文档超过 100000 个值")) << e.what();
                throw;
            }
        },
        ingestor::Error);
    EXPECT_EQ(ingestor::parse_json_document("[NaN, -Infinity, 1]").repr(), "[nan, -inf, 1]");
}

}  // namespace
