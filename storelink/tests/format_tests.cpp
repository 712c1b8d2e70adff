/*
 * Tests how PostgreSQLDataFormatter turns a type OID and the server's text (or SQL NULL) into
 * display text, what PostgreSQLTypeMapper's fixed table holds and what it falls back to, and the
 * storelink version and description strings. Each formatter Case goes through fmt into
 * format_value and is compared with its expected display. The mapper test pins the table size and
 * three names. It also checks that an OID outside the table yields "unknown(N)", both with no
 * connection and with one that cannot connect.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storelink/about.h"
#include "storelink/typemap.h"

namespace {

using F = PostgreSQLDataFormatter;

struct Case {
    Oid type;
    // A null pointer here stands for SQL NULL and is shown as "[null]". The text "[null]" is also
    // shown as "[null]", so the display cannot tell the two apart.
    const char* server_text;  // nullptr: SQL NULL
    const char* display;
};

std::string fmt(const Case& c) {
    // One branch must be an explicit std::optional, because std::nullopt and a const char* have no
    // common type for the conditional operator.
    return F::format_value(c.type, c.server_text ? std::optional<std::string_view>(c.server_text) : std::nullopt);
}

}  // namespace

TEST(StoreFormatter, DisplayTextsByType) {
    const Case cases[] = {
        // NULL and text that reads like it
        {25, nullptr, "[null]"},
        {3802, nullptr, "[null]"},
        {25, "[null]", "[null]"},
        {25, "  text  kept ", "  text  kept "},
        {1042, "ab   ", "ab   "},
        {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        // booleans
        {16, "t", "true"},
        {16, "f", "false"},
        // integers
        {23, "-42", "-42"},
        {20, "9223372036854775807", "9223372036854775807"},
        {26, "16384", "16384"},
        // real and double precision: shortest round-trip text
        {700, "3", "3.0"},
        {700, "0.1", "0.1"},
        {700, "1e-05", "1e-05"},
        {700, "-2.5", "-2.5"},
        {701, "1e+16", "1e+16"},
        {701, "9999999999999998", "9999999999999998.0"},
        {701, "0.0001", "0.0001"},
        {701, "123456.789", "123456.789"},
        {701, "-0", "-0.0"},
        {701, "NaN", "nan"},
        {701, "Infinity", "inf"},
        {700, "-Infinity", "-inf"},
        {701, "1e+100", "1e+100"},
        // numeric: the server's digits, exponent form for tiny values
        {1700, "1.50", "1.50"},
        {1700, "-123456789012345678901234567890.000", "-123456789012345678901234567890.000"},
        {1700, "0.000001", "0.000001"},
        {1700, "0.00000012", "1.2E-7"},
        {1700, "-0.000000120", "-1.20E-7"},
        {1700, "0.0000001", "1E-7"},
        {1700, "0.0000000", "0E-7"},
        {1700, "0.000000", "0.000000"},
        {1700, "0", "0"},
        {1700, "NaN", "NaN"},
        {1700, "-Infinity", "-Infinity"},
        // dates
        {1082, "2024-02-29", "2024-02-29"},
        {1082, "0099-01-01 BC", "0099-01-01 BC"},
        {1082, "infinity", "infinity"},
        // timestamps: whole seconds, no zone, nothing rounded
        {1114, "2024-03-01 12:34:56.999999", "2024-03-01 12:34:56"},
        {1114, "2024-03-01 00:00:00", "2024-03-01 00:00:00"},
        {1184, "2024-03-01 12:34:56.5+08", "2024-03-01 12:34:56"},
        {1184, "2024-03-01 12:34:56+05:30", "2024-03-01 12:34:56"},
        {1184, "1887-03-01 12:34:56+00:53:28", "1887-03-01 12:34:56"},
        {1114, "0044-03-15 12:00:00 BC", "0044-03-15 12:00:00 BC"},
        {1184, "0044-03-15 12:00:00.25+00:19:32 BC", "0044-03-15 12:00:00 BC"},
        {1114, "12345-01-01 01:02:03", "12345-01-01 01:02:03"},
        {1114, "infinity", "infinity"},
        {1184, "-infinity", "-infinity"},
        // times
        {1083, "12:34:56", "12:34:56"},
        {1083, "12:34:56.5", "12:34:56.500000"},
        {1083, "00:00:00.000001", "00:00:00.000001"},
        {1266, "12:34:56+08", "12:34:56+08:00"},
        {1266, "12:34:56.25-03:30", "12:34:56.250000-03:30"},
        {1266, "01:02:03+00:19:32", "01:02:03+00:19:32"},
        // json and jsonb
        {3802, "{\"b\": 1, \"a\": [1, 2.0, \"x\"], \"名称\": \"温度\"}", "{\"b\":1,\"a\":[1,2.0,\"x\"],\"名称\":\"温度\"}"},
        {114, "{ \"z\" : 1.50 , \"y\" : {\"k\": null, \"t\": true} }", "{\"z\":1.5,\"y\":{\"k\":null,\"t\":true}}"},
        {3802, "{\"s\": \"a\\\"b\\\\c\\n\\u0001\"}", "{\"s\":\"a\\\"b\\\\c\\n\\u0001\"}"},
        {3802, "{}", "{}"},
        {3802, "null", "[null]"},
        {3802, "true", "true"},
        {3802, "false", "false"},
        {3802, "\"温度 \\\"x\\\"\"", "温度 \"x\""},
        {3802, "12", "12"},
        {3802, "2.50", "2.5"},
        {3802, "1e-7", "1e-07"},
        {114, "[1, {\"a\": null}]", "[1,{\"a\":null}]"},
        {3802, "[null]", "[null]"},
        // integers longer than 64 bits keep their digits
        {3802, "{\"big\": 123456789012345678901234567890, \"neg\": [-98765432109876543210, 1.50, \"9\"]}",
         "{\"big\":123456789012345678901234567890,\"neg\":[-98765432109876543210,1.5,\"9\"]}"},
        {3802, "123456789012345678901234567890", "123456789012345678901234567890"},
        {114, "18446744073709551615", "18446744073709551615"},
        {114, "1e300", "1e+300"},
        // structured kinds: the server's readable text
        {17, "\\x0102ff", "\\x0102ff"},
        {1186, "1 day 02:00:00", "1 day 02:00:00"},
        {1007, "{1,NULL,3}", "{1,NULL,3}"},
        {1007, "{NULL}", "{NULL}"},
    };
    // The message names the type and the input so a failing row can be found. A null server_text
    // is printed as "NULL" because streaming a null char pointer is undefined.
    for (const Case& c : cases) EXPECT_EQ(fmt(c), c.display) << "type " << c.type << " text " << (c.server_text ? c.server_text : "NULL");
}

TEST(StoreTypeMapper, FixedTableAndFallback) {
    // Pins the number of fixed entries at 23, so this count must change whenever an entry is added
    // to or removed from TYPE_MAP.
    EXPECT_EQ(PostgreSQLTypeMapper::TYPE_MAP.size(), 23u);
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(3802), "jsonb");
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(701), "double precision");
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(1042), "char");
    // Outside the table, without a usable connection: never throws.
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(1186), "unknown(1186)");
    // PQconnectStart returns at once without waiting. The socket directory does not exist, so this
    // connection can never complete, and get_type_name must still return its fallback instead of
    // throwing.
    PGconn* dead = PQconnectStart("host=/nonexistent-dir port=1");
    // 4294967295 is the largest 32-bit unsigned value. Expecting it in full checks that the
    // fallback prints the OID as unsigned and not as a negative number.
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(4294967295u, dead), "unknown(4294967295)");
    // PQfinish is still needed to free the PGconn even though it never connected.
    PQfinish(dead);
}

TEST(StoreAbout, Texts) {
    // This literal must match whatever storelink::version() returns, so a version bump must update
    // it too.
    EXPECT_STREQ(storelink::version(), "2.0.0");
    EXPECT_STREQ(storelink::description(), "PostgreSQL数据库工具模块");
}
