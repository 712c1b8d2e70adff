#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "vorn/dbname.h"
#include "vorn/floattext.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"
#include "vorn/record.h"

using namespace vorn;

TEST(FloatText, LayoutTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {3.0, "3.0"},          {0.1, "0.1"},          {-2.5, "-2.5"},        {1e-4, "0.0001"},
        {1e-5, "1e-05"},       {1.5e-7, "1.5e-07"},   {1e16, "1e+16"},       {9999999999999998.0, "9999999999999998.0"},
        {1.2345e20, "1.2345e+20"}, {123456.789, "123456.789"}, {0.0, "0.0"}, {-0.0, "-0.0"},
        {1e100, "1e+100"},     {inf, "inf"},          {-inf, "-inf"},        {static_cast<double>(1.1f), "1.100000023841858"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
    EXPECT_EQ(float_text(std::nan("")), "nan");
    EXPECT_EQ(json_float_text(std::nan("")), "NaN");
    EXPECT_EQ(json_float_text(-inf), "-Infinity");
}

TEST(FloatText, RoundTripsRandomBits) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        double d;
        std::memcpy(&d, &x, sizeof d);
        if (!std::isfinite(d)) continue;
        EXPECT_EQ(std::strtod(float_text(d).c_str(), nullptr), d);
    }
}

TEST(Record, KeepsInsertionOrderAndPrintsFixedForm) {
    Record r{{"status", "success"}, {"count", 3}, {"ratio", 0.5}};
    r.set("ok", true);
    r.set("count", 4);  // existing key keeps its place
    r.set("none", nullptr);
    r.set("names", List{Value("it's"), Value(1.0)});
    EXPECT_EQ(r.repr(), "{'status': 'success', 'count': 4, 'ratio': 0.5, 'ok': True, 'none': None, "
                        "'names': [\"it's\", 1.0]}");
    EXPECT_EQ(r.get("missing").int_or(7), 7);
    EXPECT_TRUE(r.remove("ok"));
    EXPECT_FALSE(r.contains("ok"));
}

TEST(Json, KeepsMemberOrderAndNonAscii) {
    rapidjson::Document doc;
    ASSERT_TRUE(json::parse(R"({"z": 1, "a": "温度/℃", "m": [1.5, null, true], "e": {}, "l": []})", doc));
    EXPECT_EQ(json::write(doc), R"({"z": 1, "a": "温度/℃", "m": [1.5, null, true], "e": {}, "l": []})");
    EXPECT_EQ(json::write(doc, json::indented()),
              "{\n  \"z\": 1,\n  \"a\": \"温度/℃\",\n  \"m\": [\n    1.5,\n    null,\n    true\n  ],\n"
              "  \"e\": {},\n  \"l\": []\n}");
    json::Style ascii;
    ascii.ensure_ascii = true;
    EXPECT_EQ(json::write(doc["a"], ascii), "\"\\u6e29\\u5ea6/\\u2103\"");
}

TEST(Json, EscapesAndSpecialNumbers) {
    EXPECT_EQ(json::quote("a\"b\\c\n\t\x01/"), "\"a\\\"b\\\\c\\n\\t\\u0001/\"");
    Record r{{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}, {"big", 1e16}, {"i", -5}};
    EXPECT_EQ(json::write(Value(r)), R"({"nan": NaN, "inf": Infinity, "big": 1e+16, "i": -5})");
    rapidjson::Document doc;
    ASSERT_TRUE(json::parse(R"([NaN, -Infinity, 0.1])", doc));
    EXPECT_TRUE(std::isnan(doc[0].GetDouble()));
    EXPECT_EQ(doc[2].GetDouble(), 0.1);
}

TEST(Json, RefusesMalformedDeepAndTrailingInput) {
    rapidjson::Document doc;
    std::string err;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& bad : {std::string("{\"a\": }"), std::string("[1] x"), std::string("{"), deep}) {
        EXPECT_FALSE(json::parse(bad, doc, &err)) << bad.substr(0, 20);
        EXPECT_FALSE(err.empty());
    }
    EXPECT_TRUE(json::parse(std::string(50, '[') + std::string(50, ']'), doc));
}

TEST(Json, ReformatWritesWhatParseAndWriteWriteButKeepsEveryNumbersDigits) {
    json::Style tight;
    tight.item_separator = ",";
    tight.key_separator = ":";
    const std::vector<json::Style> styles = {json::compact(), json::indented(2), tight};
    // Where a double holds the number, the token writer and the tree writer agree.
    for (const std::string& text :
         {std::string(R"({"z": 1, "a": "温度/℃", "m": [1.5, null, true, -0, 1e5, 0.1], "e": {}, "l": [[], {}]})"),
          std::string(R"([NaN, -Infinity, 9223372036854775807, -9223372036854775808, 18446744073709551615])"),
          std::string(R"("just text")"), std::string("  42  "), std::string(R"({"k\"q": "a\nb"})")}) {
        for (const json::Style& style : styles) {
            SCOPED_TRACE(text + " / indent " + std::to_string(style.indent));
            rapidjson::Document doc;
            ASSERT_TRUE(json::parse(text, doc));
            std::string out = "untouched";
            ASSERT_TRUE(json::reformat(text, out, style));
            EXPECT_EQ(out, json::write(doc, style));
        }
    }
    // Where it does not, the digits stay.
    const struct {
        const char* text;
        const char* expected;
    } exact[] = {
        {R"({"u": 18446744073709551616, "n": -123456789012345678901234567890})",
         R"({"u": 18446744073709551616, "n": -123456789012345678901234567890})"},
        {"[123456789012345678901234567890.5, 1e-400]", "[1.2345678901234568e+29, 1e-400]"},
    };
    for (const auto& c : exact) {
        SCOPED_TRACE(c.text);
        std::string out;
        ASSERT_TRUE(json::reformat(c.text, out));
        EXPECT_EQ(out, c.expected);
    }
    std::string out;
    ASSERT_TRUE(json::reformat(R"({"big": [123456789012345678901234567890]})", out, json::indented(2)));
    EXPECT_EQ(out, "{\n  \"big\": [\n    123456789012345678901234567890\n  ]\n}");
    // It refuses what parse() refuses, and leaves the output alone then.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& bad : {std::string("{\"a\": }"), std::string("[1] x"), std::string("{"), deep}) {
        out = "untouched";
        EXPECT_FALSE(json::reformat(bad, out)) << bad.substr(0, 20);
        EXPECT_EQ(out, "untouched");
    }
    EXPECT_TRUE(json::reformat(std::string(50, '[') + std::string(50, ']'), out));
}

TEST(Json, ParseConvertsNumbersExactlyAndSurvivesLongFractions) {
    const std::string long_fraction = "0." + std::string(399, '0') + "1";  // how jsonb prints 1e-400
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {long_fraction, 0.0},
        {"[-" + long_fraction + "]", -0.0},
        {"1e-400", 0.0},
        {"0.1", 0.1},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"18446744073709551615", 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        rapidjson::Document doc;
        ASSERT_TRUE(json::parse(c.text, doc));
        const rapidjson::Value& v = doc.IsArray() ? doc[0] : doc;
        EXPECT_EQ(v.GetDouble(), c.value);
        EXPECT_EQ(std::signbit(v.GetDouble()), std::signbit(c.value));
    }
    rapidjson::Document doc;
    ASSERT_TRUE(json::parse("[9223372036854775807, -5, 18446744073709551615, 1.5]", doc));
    EXPECT_TRUE(doc[0].IsInt64());
    EXPECT_EQ(doc[1].GetInt(), -5);
    EXPECT_TRUE(doc[2].IsUint64());
    EXPECT_EQ(json::write(doc), "[9223372036854775807, -5, 18446744073709551615, 1.5]");
}

TEST(Json, ParseValueKeepsEveryNumbersDigits) {
    const struct {
        const char* text;
        const char* written;  // compact form after reading
    } cases[] = {
        {"12345678901234567890123", "12345678901234567890123"},        // beyond 64 bits
        {"-98765432109876543210", "-98765432109876543210"},
        {"18446744073709551615", "18446744073709551615"},              // uint64, beyond int64
        {"9223372036854775807", "9223372036854775807"},                // int64 maximum
        {"-9223372036854775808", "-9223372036854775808"},
        {"-2.5E-400", "-2.5E-400"},
        {"0.1", "0.1"},
        {"1.0", "1.0"},
        {"-0", "0"},
        {"NaN", "NaN"},
        {"[1, 123456789012345678901234567890, {\"x\": -1e-999}]", "[1, 123456789012345678901234567890, {\"x\": -1e-999}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v;
        json::ParseError err;
        ASSERT_TRUE(json::parse_value(c.text, v, &err)) << err.message;
        EXPECT_EQ(json::write(v), c.written);
    }
    Value v;
    ASSERT_TRUE(json::parse_value("[12345678901234567890123, 42, 2.5]", v));
    EXPECT_TRUE(v.as_list()[0].is_number_text());
    EXPECT_FALSE(v.as_list()[0].is_number());
    EXPECT_TRUE(v.as_list()[1].is_int());
    EXPECT_TRUE(v.as_list()[2].is_double());
    EXPECT_EQ(v.repr(), "[12345678901234567890123, 42, 2.5]");
}

TEST(Json, ParseValueOrderDuplicatesAndErrors) {
    Value v;
    ASSERT_TRUE(json::parse_value(R"( {"unit": "℃", "desc": "a", "unit": "K", "n": {"b": 1, "a": [true, null]}} )", v));
    EXPECT_EQ(json::write(v), R"({"unit": "K", "desc": "a", "n": {"b": 1, "a": [true, null]}})");
    EXPECT_EQ(json::write(v, json::indented()),
              "{\n  \"unit\": \"K\",\n  \"desc\": \"a\",\n  \"n\": {\n    \"b\": 1,\n    \"a\": [\n      true,\n"
              "      null\n    ]\n  }\n}");

    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        std::string text;
        size_t offset;
    } bad[] = {{"{\"a\": }", 6}, {"[1] x", 4}, {"{", 1}, {"", 0}, {"{\"a\": 1,}", 8}, {deep, 256}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text.substr(0, 20));
        json::ParseError err;
        EXPECT_FALSE(json::parse_value(b.text, v, &err));
        EXPECT_FALSE(err.message.empty());
        EXPECT_EQ(err.offset, b.offset);
    }
    EXPECT_TRUE(json::parse_value(std::string(50, '[') + std::string(50, ']'), v));
}

TEST(LineSink, ReplacedSinkGetsWholeLinesAndIsPutBack) {
    std::vector<std::string> lines;
    {
        ScopedLineSink guard([&](std::string_view l) { lines.emplace_back(l); });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 100; ++i) log_line("line " + std::to_string(t) + "-" + std::to_string(i));
            });
        for (auto& th : threads) th.join();
        log_line("one\ntwo");
    }
    ASSERT_EQ(lines.size(), 402u);
    EXPECT_EQ(lines[400], "one");
    EXPECT_EQ(lines[401], "two");
    for (size_t i = 0; i < 400; ++i) EXPECT_EQ(lines[i].rfind("line ", 0), 0u);
    // previous sink (standard output) is back: nothing more reaches the vector
    log_line("to stdout");
    EXPECT_EQ(lines.size(), 402u);
}

TEST(DatabaseName, LongerThan63BytesOfUtf8OrHoldingNulIsRefused) {
    const std::string wen = "温";  // three bytes in UTF-8
    std::string twenty_one, twenty_two;
    for (int i = 0; i < 21; ++i) twenty_one += wen;
    twenty_two = twenty_one + wen;
    const struct {
        std::string name;
        bool fits;
    } cases[] = {
        {"", true},  // names nothing else; left to the operation
        {"vorn_default", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {twenty_one, true},   // 21 characters, 63 bytes
        {twenty_two, false},  // 22 characters, 66 bytes
        {std::string(62, 'a') + wen, false},
        {std::string("vorn\0x", 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string error = database_name_error(c.name);
        EXPECT_EQ(error.empty(), c.fits) << error;
    }
    EXPECT_EQ(database_name_error(std::string(64, 'a')),
              "数据库名称 '" + std::string(64, 'a') + "' 无效（长度须为1到63字节，现为64字节）");
}

// One sink per process: a library loaded on its own (private symbols, hidden
// visibility) writes to the sink this program put in place.
TEST(LineSink, OneSinkAcrossSharedObjects) {
    void* probe = dlopen(LINESINK_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    using Write = void (*)(const char*);
    auto write = reinterpret_cast<Write>(dlsym(probe, "linesink_probe_write"));
    ASSERT_NE(write, nullptr) << dlerror();
    std::vector<std::string> lines;
    {
        ScopedLineSink guard([&](std::string_view l) { lines.emplace_back(l); });
        write("from the probe");
    }
    EXPECT_EQ(lines, std::vector<std::string>{"from the probe"});
    dlclose(probe);
}
