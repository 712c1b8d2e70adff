// The configuration document read as a stream: rows handed on one at a time
// per table, the skeleton kept, and the caps' refusals.
#include <gtest/gtest.h>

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

TEST(StreamedConfig, CapsAndMalformedDocumentsAreRefusedInChinese) {
    auto row_doc = [](const std::string& row) { return R"({"tables": {"tags": {"data": [{"tag_id": 1}, )" + row + "]}}}"; };
    auto zeros = [](size_t n) {
        std::string s = "[";
        for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
        return s + "]";
    };
    const std::string long_string(ingestor::kMaxJsonStringBytes + 1, 'a');
    const std::string six_mib(6 << 20, 'b');
    struct Case {
        const char* what;
        std::string text;
        std::string refusal;  // the whole text, or from "字节: " on for a refusal with an offset
    };
    const Case cases[] = {
        {"one string past the cap", row_doc(R"({"tag_name": ")" + long_string + "\"}"), "字节: 字符串超过 8388608 字节"},
        {"one key past the cap", "{\"" + long_string + "\": 1}", "字节: 字符串超过 8388608 字节"},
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
        {"a row list of many small rows", row_doc(zeros(10) + std::string(",{}").append(20, ' ')), ""},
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
