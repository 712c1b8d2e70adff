/*
 * Unit tests for the shared pieces: float and JSON text, Record and Value printing, the line sink,
 * database-name limits, number grouping and rounding, local-time conversion and command-line
 * reading. Most tests are tables of input and expected output run in a loop, with SCOPED_TRACE
 * naming the failing case. The JSON tests hold parse, write, reformat and parse_value against each
 * other and check that oversized numbers keep their digits, deep nesting is refused and errors
 * carry byte offsets. The line-sink tests use threads and a shared object loaded from the path in
 * the macro LINESINK_PROBE.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/dbname.h"
#include "vorn/floattext.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"
#include "vorn/localtime.h"
#include "vorn/numbertext.h"
#include "vorn/options.h"
#include "vorn/record.h"
#include "vorntest/zone.h"

using namespace vorn;

// The cases mark where the layout switches: decimal exponents from -4 up to 15 print in fixed form
// (0.0001, 9999999999999998.0), while -5 and 16 use exponent form with a sign and at least two
// digits; integral values keep ".0", and the widened float shows every digit the double needs.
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
    // NaN never compares equal, so it stays out of the table; float_text and json_float_text spell
    // non-finite values differently.
    EXPECT_EQ(float_text(std::nan("")), "nan");
    EXPECT_EQ(json_float_text(std::nan("")), "NaN");
    EXPECT_EQ(json_float_text(-inf), "-Infinity");
}

// A xorshift generator from a fixed seed gives the same 20000 bit patterns each run; every finite
// one, subnormals included, must read back through strtod to an equal double.
TEST(FloatText, RoundTripsRandomBits) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        double d;
        // memcpy reinterprets the 64 bits as a double; patterns that are NaN or infinite are
        // skipped by the next line.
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
    // "it's" holds a single quote and no double quote, so its repr uses double quotes.
    r.set("names", List{Value("it's"), Value(1.0)});
    EXPECT_EQ(r.repr(), "{'status': 'success', 'count': 4, 'ratio': 0.5, 'ok': True, 'none': None, "
                        "'names': [\"it's\", 1.0]}");
    // A missing key yields the shared default value, whose int_or gives the fallback.
    EXPECT_EQ(r.get("missing").int_or(7), 7);
    EXPECT_TRUE(r.remove("ok"));
    EXPECT_FALSE(r.contains("ok"));
}

TEST(Json, KeepsMemberOrderAndNonAscii) {
    rapidjson::Document doc;
    // Non-ASCII text passes through unescaped by default, and members come back in the order they
    // were read.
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
    // Non-finite doubles are written as the bare tokens NaN and Infinity, which parse then reads
    // back.
    EXPECT_EQ(json::write(Value(r)), R"({"nan": NaN, "inf": Infinity, "big": 1e+16, "i": -5})");
    rapidjson::Document doc;
    ASSERT_TRUE(json::parse(R"([NaN, -Infinity, 0.1])", doc));
    EXPECT_TRUE(std::isnan(doc[0].GetDouble()));
    EXPECT_EQ(doc[2].GetDouble(), 0.1);
}

TEST(Json, RefusesMalformedDeepAndTrailingInput) {
    rapidjson::Document doc;
    std::string err;
    // 100000 levels of brackets must be refused with a message, while 50 levels are accepted, so
    // the depth limit lies between.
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
    // reformat is checked in three styles, including one with no spaces after ',' and ':'.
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
            // The sentinel shows that a successful reformat replaces the whole output.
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
    // Kept digits are also placed correctly inside indented output.
    ASSERT_TRUE(json::reformat(R"({"big": [123456789012345678901234567890]})", out, json::indented(2)));
    EXPECT_EQ(out, "{\n  \"big\": [\n    123456789012345678901234567890\n  ]\n}");
    // It refuses what parse() refuses, and leaves the output alone then.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // A refused input leaves the output string exactly as it was.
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
        // -0.0 equals 0.0, so the sign is checked on its own with signbit.
        EXPECT_EQ(std::signbit(v.GetDouble()), std::signbit(c.value));
    }
    rapidjson::Document doc;
    // Integers keep their integral kind: INT64_MAX reads as Int64, UINT64_MAX as Uint64, and both
    // write back unchanged.
    ASSERT_TRUE(json::parse("[9223372036854775807, -5, 18446744073709551615, 1.5]", doc));
    EXPECT_TRUE(doc[0].IsInt64());
    EXPECT_EQ(doc[1].GetInt(), -5);
    EXPECT_TRUE(doc[2].IsUint64());
    EXPECT_EQ(json::write(doc), "[9223372036854775807, -5, 18446744073709551615, 1.5]");
}

// parse_value builds a Value; each case shows what the written form keeps: digits beyond 64 bits,
// "-2.5E-400" with its capital E, "1.0" with its fraction, while "-0" reads as integer zero and
// NaN is accepted by default.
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
    // The oversized integer is held as number text, not as a number, so double_or and int_or give
    // their fallbacks for it; 42 stays an int and 2.5 a double.
    ASSERT_TRUE(json::parse_value("[12345678901234567890123, 42, 2.5]", v));
    EXPECT_TRUE(v.as_list()[0].is_number_text());
    EXPECT_FALSE(v.as_list()[0].is_number());
    EXPECT_TRUE(v.as_list()[1].is_int());
    EXPECT_TRUE(v.as_list()[2].is_double());
    EXPECT_EQ(v.repr(), "[12345678901234567890123, 42, 2.5]");
}

TEST(Json, ParseValueOrderDuplicatesAndErrors) {
    Value v;
    // The second "unit" replaces the first value but keeps the first position.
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

    // Standard JSON: the three non-finite tokens are refused where they stand.
    const struct {
        const char* text;
        size_t offset;
    } non_finite[] = {{"NaN", 0}, {"{\"max\": Infinity}", 8}, {"[1, -Infinity]", 5}};
    for (const auto& n : non_finite) {
        SCOPED_TRACE(n.text);
        json::ParseError err;
        // The default options accept the three tokens; {.nan_and_infinity = false} refuses them.
        EXPECT_TRUE(json::parse_value(n.text, v));
        EXPECT_FALSE(json::parse_value(n.text, v, &err, {.nan_and_infinity = false}));
        EXPECT_EQ(err.offset, n.offset);
    }
    // With the option off, finite numbers still parse, and 1e-400 still keeps its written form.
    ASSERT_TRUE(json::parse_value("{\"n\": [1, -2.5e-3, 1e-400]}", v, nullptr, {.nan_and_infinity = false}));
    EXPECT_EQ(json::write(v), "{\"n\": [1, -0.0025, 1e-400]}");
}

// Four threads of 100 lines each plus "one\ntwo" split in two make 402 lines; each thread line
// must arrive whole and start with "line ", though the order between threads is not checked.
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
        // Logged after the joins, so its two parts are the last entries, at 400 and 401.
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

// The limit counts bytes, not characters: 21 three-byte characters make 63 bytes and fit, 22 make
// 66 and do not, and 62 'a' plus one such character make 65.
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
    // The message names the refused value and its byte count, 64 here.
    EXPECT_EQ(database_name_error(std::string(64, 'a')),
              "数据库名称 '" + std::string(64, 'a') + "' 无效（长度须为1到63字节，现为64字节）");
}

TEST(NumberText, GroupedFixedPointAndRound2) {
    const struct {
        std::int64_t n;
        const char* text;
    } groups[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {-1000, "-1,000"}, {123456, "123,456"}, {-12, "-12"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& g : groups) EXPECT_EQ(vorn::grouped(g.n), g.text);

    // 1.25 is exact, and the tie rounds to even, giving "1.2"; a small negative value keeps its
    // minus sign as "-0.00".
    EXPECT_EQ(vorn::fixed_point(1.25, 1), "1.2");
    EXPECT_EQ(vorn::fixed_point(-0.004, 2), "-0.00");
    const std::string huge = vorn::fixed_point(1e300, 2);  // every digit, nothing cut
    // 1e300 has 301 integer digits, plus ".00" makes 304 characters.
    EXPECT_EQ(huge.size(), 304u);
    EXPECT_EQ(huge.substr(huge.size() - 3), ".00");

    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value, rounded;
    } rounds[] = {
        {0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67}, {-1.005, -1.0}, {1.0 / 3, 0.33}, {1e300, 1e300}, {inf, inf},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(vorn::round2(r.value), r.rounded);
    }
    EXPECT_TRUE(std::isnan(vorn::round2(std::nan(""))));
}

// Each case sets its own POSIX zone; fractions print as six digits and round to the microsecond, a
// negative time counts its fraction forward from the earlier second, and NaN, infinities and
// values outside time_t or the C library's year give no result.
TEST(LocalTime, EpochSecondsBrokenDownInTheLocalZone) {
    const struct {
        const char* tz;
        double seconds;
        const char* iso;  // empty: no local date-time
    } cases[] = {
        {"UTC0", 1753401600.0, "2025-07-25T00:00:00"},
        {"CST-8", 1753401600.0, "2025-07-25T08:00:00"},
        {"<-0530>5:30", 1753401600.25, "2025-07-24T18:30:00.250000"},
        // Rounding to the microsecond may carry into the next second, minute, day.
        {"UTC0", 1753401600.0000004, "2025-07-25T00:00:00"},
        {"UTC0", 1753487999.9999996, "2025-07-26T00:00:00"},
        {"UTC0", 1753401600.000005, "2025-07-25T00:00:00.000005"},
        // Before the epoch the fraction still counts forward from the second.
        {"UTC0", -0.25, "1969-12-31T23:59:59.750000"},
        {"UTC0", -62135596800.0, "0001-01-01T00:00:00"},
        {"UTC0", 253402300799.0, "9999-12-31T23:59:59"},
        {"UTC0", std::nan(""), ""},
        {"UTC0", std::numeric_limits<double>::infinity(), ""},
        {"UTC0", -std::numeric_limits<double>::infinity(), ""},
        {"UTC0", 1e300, ""},
        {"UTC0", 9.3e18, ""},  // beyond any time_t
        {"UTC0", 1e17, ""},    // a year beyond the C library's int
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.seconds));
        vorntest::ZoneScope zone(c.tz);
        const std::optional<vorn::LocalTime> t = vorn::local_from_unix(c.seconds);
        // An empty expected text means no result; the streamed t->iso() runs only when the
        // expectation fails, which is when t holds a value.
        if (!*c.iso) {
            EXPECT_FALSE(t.has_value()) << t->iso();
            continue;
        }
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->iso(), c.iso);
    }
}

TEST(LocalTime, TextAndCalendarDifferences) {
    // Fields run year, month, day, hour, minute, second, microsecond; iso drops a zero fraction,
    // prints six digits otherwise, and its argument replaces the 'T'.
    const vorn::LocalTime t{2025, 7, 5, 8, 0, 9, 0};
    EXPECT_EQ(t.iso(), "2025-07-05T08:00:09");
    EXPECT_EQ(t.iso(' '), "2025-07-05 08:00:09");
    EXPECT_EQ((vorn::LocalTime{2025, 7, 5, 8, 0, 9, 120}.iso()), "2025-07-05T08:00:09.000120");

    // Differences of calendar_us check the leap rules for years divisible by 4, by 100 and by 400,
    // and a one-microsecond carry across a year.
    const auto us = [](const vorn::LocalTime& a, const vorn::LocalTime& b) { return b.calendar_us() - a.calendar_us(); };
    constexpr std::int64_t kDay = 86'400'000'000LL;
    EXPECT_EQ(us({1970, 1, 1}, {1970, 1, 1, 0, 0, 0, 1}), 1);
    EXPECT_EQ(us({2024, 2, 28}, {2024, 3, 1}), 2 * kDay);  // leap year
    EXPECT_EQ(us({2100, 2, 28}, {2100, 3, 1}), kDay);      // not one
    EXPECT_EQ(us({2000, 2, 28}, {2000, 3, 1}), 2 * kDay);  // one again
    EXPECT_EQ(us({1, 1, 1}, {2025, 7, 25, 8}), 63889027200LL * 1'000'000);
    EXPECT_EQ(us({2025, 12, 31, 23, 59, 59, 999999}, {2026, 1, 1}), 1);

    // Now: the fields of a real date of this zone.
    vorntest::ZoneScope zone("CST-8");
    // The current time can only be checked for field ranges in the chosen zone.
    const vorn::LocalTime now = vorn::local_now();
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31) << now.iso();
    EXPECT_TRUE(now.microsecond >= 0 && now.microsecond < 1'000'000) << now.iso();
}

TEST(CommandLine, OptionsInOrderHelpAndUsageErrors) {
    // The behaviour below shows "--host" and "--port" taking values and "--clear" as a switch.
    const vorn::cli::OptionNames names{{"--host", "--port"}, {"--clear"}};
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string taken;  // name=value or name (a switch alone), one a line; "help" when help came;
                            // with an error, what was taken before it
        std::string error;
    } cases[] = {
        {"nothing", {}, "", ""},
        {"both spellings", {"--host", "h1", "--port=5432", "--host=a=b"}, "--host=h1\n--port=5432\n--host=a=b\n", ""},
        {"empty value", {"--host="}, "--host=\n", ""},
        {"a value that looks like an option", {"--host", "--port"}, "--host=--port\n", ""},
        {"switch alone and with a value", {"--clear", "--clear=no"}, "--clear\n--clear=no\n", ""},
        {"a switch takes no following word", {"--clear", "x"}, "--clear\n", "unknown option x"},
        {"help ends the reading", {"--host", "a", "-h", "--bogus"}, "--host=a\nhelp", ""},
        {"long help", {"--help"}, "help", ""},
        {"help spelled with a value", {"--help=1"}, "", "unknown option --help"},
        {"unknown before help", {"--bogus", "--help"}, "", "unknown option --bogus"},
        {"single dash keeps its =", {"-x=1"}, "", "unknown option -x=1"},
        {"a word", {"extra"}, "", "unknown option extra"},
        {"value missing at the end", {"--port"}, "", "--port needs a value"},
        {"refused value", {"--port", "bad"}, "", "refused bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string taken, error;
        try {
            const bool read = vorn::cli::read_options(
                c.args, names, [&](const std::string& name, const std::optional<std::string>& value) {
                    // Comparing the optional with "bad" is false when there is no value; the
                    // thrown UsageError leaves read_options and ends up in the same error column.
                    if (value == "bad") throw vorn::cli::UsageError("refused " + *value);
                    taken += name + (value ? "=" + *value : "") + "\n";
                });
            // A false return means help was seen; the names taken before it stay in taken.
            if (!read) taken += "help";
        } catch (const vorn::cli::UsageError& e) {
            error = e.what();
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(error, c.error);
    }
}

TEST(CommandLine, NumbersAndPorts) {
    const struct {
        const char* text;
        std::optional<std::int64_t> number;  // of 1..10000000
    } numbers[] = {
        {"1", 1},           {"10000000", 10'000'000}, {"007", 7}, {"0", std::nullopt},
        {"10000001", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"+5", std::nullopt},
        {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1e3", std::nullopt},
        {"99999999999999999999999", std::nullopt},  // would overflow 64 bits
    };
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.text);
        EXPECT_EQ(vorn::cli::number_in(n.text, 1, 10'000'000), n.number);
    }
    // INT64_MAX itself is accepted, and one more is refused by the bound check without
    // overflowing.
    EXPECT_EQ(vorn::cli::number_in("9223372036854775807", 0, std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(vorn::cli::number_in("9223372036854775808", 0, std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(vorn::cli::number_in("7", 0, 5), std::nullopt);

    EXPECT_EQ(vorn::cli::port_number("22400"), 22400);
    EXPECT_EQ(vorn::cli::port_number("65535"), 65535);
    // The message repeats the refused text, so the empty case ends in "invalid port ".
    for (const char* bad : {"0", "65536", "x", ""}) {
        SCOPED_TRACE(bad);
        try {
            vorn::cli::port_number(bad);
            ADD_FAILURE() << "accepted";
        } catch (const vorn::cli::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid port ") + bad);
        }
    }
}

// One sink per process: a library loaded on its own (private symbols, hidden
// visibility) writes to the sink this program put in place.
TEST(LineSink, OneSinkAcrossSharedObjects) {
    // RTLD_LOCAL keeps the probe's symbols out of the global namespace; the line it logs must
    // still reach the sink this program installs.
    void* probe = dlopen(LINESINK_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    using Write = void (*)(const char*);
    // Found by its unmangled extern "C" name.
    auto write = reinterpret_cast<Write>(dlsym(probe, "linesink_probe_write"));
    ASSERT_NE(write, nullptr) << dlerror();
    std::vector<std::string> lines;
    {
        ScopedLineSink guard([&](std::string_view l) { lines.emplace_back(l); });
        write("from the probe");
    }
    EXPECT_EQ(lines, std::vector<std::string>{"from the probe"});
    // Closed only after the guard has put back the previous sink.
    dlclose(probe);
}
