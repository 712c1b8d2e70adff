/*
 * Names result column types by OID and turns the server's text form of values into display texts.
 * kind_of fixes one Kind per type OID, and append_value sends each Kind to a helper in the
 * anonymous namespace that appends to the caller's string, keeping the input unchanged when it
 * lacks the expected shape. format_value handles a single value. column_kinds and append_rows
 * split a result into one kind lookup and a per-row pass, so the single-row results of one
 * statement reuse the same kinds. NULL cells become the text kNull.
 */
#include "storelink/typemap.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vorn/floattext.h"
#include "vorn/jsontext.h"
#include "vorn/pq.h"

namespace {

// Display text of SQL NULL, used for NULL cells and for a JSON null value alike.
constexpr std::string_view kNull = "[null]";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// timestamp / timestamptz in ISO style: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]][ BC]".
// The date (whatever the number of year digits) and HH:MM:SS stay; the
// fraction and the offset go. Texts without a time part ("infinity") stay.
void append_timestamp(std::string& out, std::string_view t) {
    // The first space ends the date whatever its year length; the next eight characters must read
    // HH:MM:SS, as checked by the colons at space+3 and space+6. Example: with a ten-character
    // date the space is at 10, so the first 19 characters are kept and any '.ffffff' and offset
    // after them are dropped.
    const size_t space = t.find(' ');
    if (space == std::string_view::npos || t.size() < space + 9 || t[space + 3] != ':' || t[space + 6] != ':') {
        out.append(t);
        return;
    }
    out.append(t.data(), space + 9);
    // The era suffix sits after the dropped offset, so it is appended again on its own.
    if (t.size() >= 3 && t.substr(t.size() - 3) == " BC") out.append(" BC");
}

// "HH:MM:SS[.f...]" with the fraction written as exactly six digits.
void append_time_of_day(std::string& out, std::string_view t) {
    // Example: '12:00:00.5' gives '12:00:00.500000' and '12:00:00.1234567' gives
    // '12:00:00.123456', cut rather than rounded; an all-zero fraction such as '12:00:00.000'
    // leaves just '12:00:00'.
    const size_t dot = t.find('.');
    if (dot == std::string_view::npos) {
        out.append(t);
        return;
    }
    std::string_view frac = t.substr(dot + 1);
    bool nonzero = false;
    for (char c : frac) nonzero |= c != '0';
    out.append(t.substr(0, dot));
    if (!nonzero) return;
    out.push_back('.');
    if (frac.size() >= 6) {
        out.append(frac.substr(0, 6));
    } else {
        out.append(frac);
        out.append(6 - frac.size(), '0');
    }
}

void append_timetz(std::string& out, std::string_view t) {
    size_t sign = std::string_view::npos;
    // The first '+' or '-' after index 0 splits the time from its offset; without one the text is
    // kept as sent. Example: '08:15:00.25+05' becomes '08:15:00.250000+05:00'.
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] == '+' || t[i] == '-') {
            sign = i;
            break;
        }
    if (sign == std::string_view::npos) {
        out.append(t);
        return;
    }
    append_time_of_day(out, t.substr(0, sign));
    const std::string_view off = t.substr(sign);  // "+05", "+05:30", "-03:30:15"
    out.append(off);
    // A bare hour offset gets ':00', so every offset shows at least as +HH:MM.
    if (off.size() == 3) out.append(":00");
}

// numeric: the server's text, except that a value whose first nonzero digit
// stands seven or more places after the point is written as d.ddE-n, and a
// zero with seven or more decimal places as 0E-n.
void append_numeric(std::string& out, std::string_view t) {
    size_t i = 0;
    const bool neg = !t.empty() && t[0] == '-';
    if (neg) ++i;
    // Only "0.xxx" can need the exponent form.
    if (t.size() < i + 2 || t[i] != '0' || t[i + 1] != '.') {
        out.append(t);
        return;
    }
    const std::string_view frac = t.substr(i + 2);
    // The run of leading zeros in the fraction tells how far out the first nonzero digit sits;
    // everything after that run must be digits, or the text is kept.
    size_t zeros = 0;
    while (zeros < frac.size() && frac[zeros] == '0') ++zeros;
    for (size_t k = zeros; k < frac.size(); ++k)
        if (!is_digit(frac[k])) {
            out.append(t);
            return;
        }
    // Example: '-0.00000000' has eight zero places and becomes '-0E-8', while '0.000000' has only
    // six and stays as is.
    if (zeros == frac.size()) {  // zero
        if (frac.size() >= 7) {
            if (neg) out.push_back('-');
            out.append("0E-");
            out.append(std::to_string(frac.size()));
        } else {
            out.append(t);
        }
        return;
    }
    // Example: '0.0000001234' has six leading zeros, so places is 7 and the output is '1.234E-7';
    // '0.000001' has places 6 and is kept. Trailing zeros the server sent stay in the mantissa.
    const size_t places = zeros + 1;  // position of the first nonzero digit
    if (places < 7) {
        out.append(t);
        return;
    }
    const std::string_view digits = frac.substr(zeros);
    if (neg) out.push_back('-');
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits.substr(1));
    }
    out.append("E-");
    out.append(std::to_string(places));
}

void append_float(std::string& out, std::string_view t) {
    double d = 0;
    const char* b = t.data();
    const char* e = b + t.size();
    // from_chars reads "NaN", "Infinity" and "-Infinity" as well.
    const auto res = std::from_chars(b, e, d);
    // Only a text that is parsed in full is rewritten; any text with characters left over keeps
    // the server's form.
    if (res.ec != std::errc() || res.ptr != e) {
        out.append(t);
        return;
    }
    out.append(vorn::float_text(d));
}

void append_json(std::string& out, std::string_view t) {
    rapidjson::Document doc;
    if (!vorn::json::parse(t, doc)) {  // cannot happen for server text; keep it readable anyway
        out.append(t);
        return;
    }
    // Objects and arrays are rewritten with bare ',' and ':' separators; if reformat fails, the
    // parsed document is written in the same style instead.
    if (doc.IsObject() || doc.IsArray()) {
        // From the tokens, so that integers longer than 64 bits keep their digits.
        vorn::json::Style style;
        style.item_separator = ",";
        style.key_separator = ":";
        std::string text;
        out.append(vorn::json::reformat(t, text, style) ? text : vorn::json::write(doc, style));
    } else if (doc.IsString()) {
        // A JSON string shows its decoded content without quotes.
        out.append(doc.GetString(), doc.GetStringLength());
    } else if (doc.IsBool()) {
        out.append(doc.GetBool() ? "true" : "false");
    } else if (doc.IsNull()) {
        out.append(kNull);
    } else if (doc.IsInt64()) {
        // Int64 is tried before Uint64, so only values above the signed range take the unsigned
        // branch.
        out.append(std::to_string(doc.GetInt64()));
    } else if (doc.IsUint64()) {
        out.append(std::to_string(doc.GetUint64()));
    } else if (std::fabs(doc.GetDouble()) >= 9.2e18 && t.find_first_of(".eE") == std::string_view::npos) {
        // An integer too long for 64 bits: its own digits.
        const size_t b = t.find_first_not_of(" \t\r\n");
        // The digits come from the source text trimmed of surrounding whitespace, because the
        // double would already have lost the low digits.
        const size_t e = t.find_last_not_of(" \t\r\n");
        out.append(t.substr(b, e - b + 1));
    } else {
        // Every other number, including fractions, exponent forms and large values written with a
        // point or an exponent, is shown through float_text of its double.
        out.append(vorn::float_text(doc.GetDouble()));
    }
}

}  // namespace

const char* PostgreSQLTypeMapper::known_type_name(Oid type_code) noexcept {
    // Linear scan in table order; each OID appears once in TYPE_MAP, so at most one entry matches.
    for (const auto& [oid, name] : TYPE_MAP)
        if (oid == type_code) return name;
    return nullptr;
}

std::string PostgreSQLTypeMapper::get_type_name(Oid type_code, PGconn* connection) {
    if (const char* name = known_type_name(type_code)) return name;
    // The catalogue is queried only for OIDs outside the table and only on a connection whose
    // status is OK; the OID is sent as a text parameter.
    if (connection && PQstatus(connection) == CONNECTION_OK) {
        const std::string oid = std::to_string(type_code);
        const char* values[] = {oid.c_str()};
        vorn::pq::Result r(PQexecParams(connection, "SELECT typname FROM pg_type WHERE oid = $1", 1, nullptr, values,
                                        nullptr, nullptr, 0));
        // A failed, empty or NULL answer falls through to the generic text, for example
        // 'unknown(99999)'.
        if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0))
            return PQgetvalue(r.get(), 0, 0);
    }
    return "unknown(" + std::to_string(type_code) + ")";
}

PostgreSQLDataFormatter::Kind PostgreSQLDataFormatter::kind_of(Oid type_code) noexcept {
    // Any OID not listed here falls to Text, so its value is shown exactly as the server sent it.
    switch (type_code) {
        case 16: return Kind::Boolean;
        case 20:
        case 21:
        case 23:
        case 26: return Kind::Integer;
        case 700:
        case 701: return Kind::Float;
        case 1700: return Kind::Numeric;
        case 1114:
        case 1184: return Kind::Timestamp;
        case 1083: return Kind::Time;
        case 1266: return Kind::TimeTz;
        case 114:
        case 3802: return Kind::Json;
        default: return Kind::Text;
    }
}

void PostgreSQLDataFormatter::append_value(std::string& out, Kind kind, std::string_view text) {
    switch (kind) {
        case Kind::Text:
        // Integer values are shown as sent, with no parsing.
        case Kind::Integer: out.append(text); break;
        case Kind::Boolean:
            // Only the exact texts 't' and 'f' are translated; anything else passes through
            // unchanged.
            if (text == "t") out.append("true");
            else if (text == "f") out.append("false");
            else out.append(text);
            break;
        case Kind::Float: append_float(out, text); break;
        case Kind::Numeric: append_numeric(out, text); break;
        case Kind::Timestamp: append_timestamp(out, text); break;
        case Kind::Time: append_time_of_day(out, text); break;
        case Kind::TimeTz: append_timetz(out, text); break;
        case Kind::Json: append_json(out, text); break;
    }
}

std::string PostgreSQLDataFormatter::format_value(Oid type_code, std::optional<std::string_view> text) {
    // A missing value returns kNull before any kind lookup.
    if (!text) return std::string(kNull);
    std::string out;
    append_value(out, kind_of(type_code), *text);
    return out;
}

std::vector<PostgreSQLDataFormatter::Kind> PostgreSQLDataFormatter::column_kinds(const PGresult* result) {
    // A null result yields an empty vector instead of reading its fields.
    std::vector<Kind> kinds(static_cast<size_t>(result ? PQnfields(result) : 0));
    for (size_t c = 0; c < kinds.size(); ++c) kinds[c] = kind_of(PQftype(result, static_cast<int>(c)));
    return kinds;
}

void PostgreSQLDataFormatter::append_rows(const PGresult* result, const std::vector<Kind>& kinds,
                                          std::vector<std::vector<std::string>>& rows) {
    const int nrows = PQntuples(result);
    // Columns beyond kinds.size() are left out, so the kinds taken from a statement's first result
    // must cover the later single-row results of that statement.
    const int ncols = std::min(PQnfields(result), static_cast<int>(kinds.size()));
    if (rows.empty()) rows.reserve(static_cast<size_t>(nrows));  // never per row: keep the growth geometric
    for (int r = 0; r < nrows; ++r) {
        // Each new row starts with ncols empty strings that are filled in place, so every helper
        // appends into an empty cell.
        auto& row = rows.emplace_back(static_cast<size_t>(ncols));
        for (int c = 0; c < ncols; ++c) {
            std::string& cell = row[static_cast<size_t>(c)];
            if (PQgetisnull(result, r, c)) {
                cell.assign(kNull);
                continue;
            }
            const std::string_view text(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c)));
            const Kind kind = kinds[static_cast<size_t>(c)];
            // Text, Integer and Timestamp skip append_value's switch and give the same text it
            // would give.
            if (kind == Kind::Text || kind == Kind::Integer) {
                cell.assign(text);
            } else if (kind == Kind::Timestamp) {
                cell.reserve(text.size());
                append_timestamp(cell, text);
            } else {
                append_value(cell, kind, text);
            }
        }
    }
}

std::vector<std::vector<std::string>> PostgreSQLDataFormatter::format_rows(const PGresult* result) {
    std::vector<std::vector<std::string>> rows;
    // A null result returns no rows; otherwise every row goes through a single kinds lookup.
    if (result) append_rows(result, column_kinds(result), rows);
    return rows;
}
