// Column type names and display texts of query results. No Qt here.
#pragma once
#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Names a result column's type from the OID the server reports for it.
class PostgreSQLTypeMapper {
public:
    PostgreSQLTypeMapper() = delete;

    // The fixed table of the common types, in the order it is written.
    static constexpr std::array<std::pair<Oid, const char*>, 23> TYPE_MAP{{
        {23, "integer"},   {20, "bigint"},  {21, "smallint"},    {700, "real"},     {701, "double precision"},
        {1043, "varchar"}, {25, "text"},    {1082, "date"},      {1114, "timestamp"}, {1184, "timestamptz"},
        {16, "boolean"},   {114, "json"},   {3802, "jsonb"},     {1700, "numeric"}, {17, "bytea"},
        {3343, "ltree"},   {1042, "char"},  {1083, "time"},      {1266, "timetz"},  {869, "inet"},
        {650, "cidr"},     {829, "macaddr"}, {2950, "uuid"},
    }};

    // The table's name for the OID, or nullptr when the table does not hold it.
    static const char* known_type_name(Oid type_code) noexcept;

    // The table's name; else the catalogue's name (one bound-parameter query on
    // the given connection, errors swallowed); else "unknown(<oid>)".
    // Never throws. The caller holds the connection's statement lock.
    static std::string get_type_name(Oid type_code, PGconn* connection = nullptr);
};

// Turns result values (the server's text form) into display texts.
class PostgreSQLDataFormatter {
public:
    PostgreSQLDataFormatter() = delete;

    // How a column's values are read, fixed per type OID.
    enum class Kind : std::uint8_t {
        Text,       // the server's text as sent (text, varchar, char, uuid, enums, arrays, bytea, ...)
        Boolean,    // "t"/"f" -> "true"/"false"
        Integer,    // smallint, integer, bigint, oid
        Float,      // real, double precision: shortest round-trip text
        Numeric,    // the server's digits; exponent form for tiny values
        Timestamp,  // timestamp, timestamptz: cut to whole seconds, no zone
        Time,       // time: six-digit microseconds when there is a fraction
        TimeTz,     // timetz: as time, with the offset as +HH:MM[:SS]
        Json,       // json, jsonb
    };
    static Kind kind_of(Oid type_code) noexcept;

    // Display text of one value; std::nullopt is SQL NULL.
    static std::string format_value(Oid type_code, std::optional<std::string_view> text);
    // Appends the display text of one non-null value of the given kind.
    static void append_value(std::string& out, Kind kind, std::string_view text);

    // Display texts of every row of a tuples result, in result order.
    static std::vector<std::vector<std::string>> format_rows(const PGresult* result);
    // The same in steps: the kinds of a result's columns, then the rows of
    // each (single-row) result appended to rows.
    static std::vector<Kind> column_kinds(const PGresult* result);
    static void append_rows(const PGresult* result, const std::vector<Kind>& kinds,
                            std::vector<std::vector<std::string>>& rows);
};
