// Configuration tables: the table reader and the configuration document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"

namespace packager {

namespace fs = std::filesystem;
using vorn::List;
using vorn::Record;
using vorn::Value;

namespace {

// Type oids of the built-in types the reader decodes.
enum : Oid {
    // These are the server's fixed pg_type oids. A column of any other type falls through to text
    // in decode().
    kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kJson = 114,
    kFloat4 = 700, kFloat8 = 701, kTimestamptz = 1184, kJsonb = 3802,
};

Value placeholder_rule(Value v) {
    if (v.is_text()) {
        const std::string& t = v.as_text();
        // Only text values are checked, and the comparison is case-sensitive: "NULL", "[null]",
        // "null" and "" become null, while "Null" stays text.
        if (t == "NULL" || t == "[null]" || t == "null" || t.empty()) return Value();
    }
    return v;
}

// Marks a number read as a string by decode_json(), as written in JSON text
// and as read back.
constexpr std::string_view kNumberMarkJson = "\\u0001vorn-number:";
constexpr std::string_view kNumberMark = "\x01vorn-number:";

// The value is rebuilt recursively. Any text beginning with the mark becomes a NumberText holding
// the digits after it, and lists and records are copied with their members converted.
Value unmark_numbers(const Value& v) {
    if (v.is_text() && v.as_text().starts_with(kNumberMark))
        return Value(vorn::NumberText{v.as_text().substr(kNumberMark.size())});
    if (v.is_list()) {
        List l;
        for (const auto& e : v.as_list()) l.push_back(unmark_numbers(e));
        return Value(std::move(l));
    }
    if (v.is_record()) {
        Record r;
        for (const auto& [name, e] : v.as_record()) r.set(name, unmark_numbers(e));
        return Value(std::move(r));
    }
    return v;
}

// A json or jsonb value as the server wrote it, every number with its own
// digits. The JSON reader stops at a number whose exponent lies beyond the
// double range (json keeps 1e400 as it is, jsonb writes it out in 401
// digits), so then every number with an exponent or of more than 300
// characters is read as a marked string and turned back into its text.
Value decode_json(std::string_view s) {
    Value v;
    vorn::json::ParseError perr;
    if (vorn::json::parse_value(s, v, &perr)) return v;
    // Only a number-too-big failure triggers the rewrite. Input that already contains the mark
    // (searched without its leading backslash, so the escaped form is found too) is refused,
    // because unmarking would otherwise turn such a string into a number.
    if (perr.code != rapidjson::kParseErrorNumberTooBig || s.find(kNumberMarkJson.substr(1)) != std::string_view::npos)
        throw Error("JSON value cannot be decoded: " + perr.message);
    std::string text;
    text.reserve(s.size() + 64);
    bool in_string = false;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\' && i + 1 < s.size()) {
                text.append(s.substr(i, 2));
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            text += c;
            ++i;
        } else if (c == '"') {
            in_string = true;
            text += c;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i;
            while (j < s.size() && std::string_view("+-.eE0123456789").find(s[j]) != std::string_view::npos) ++j;
            const std::string_view number = s.substr(i, j - i);
            if (number.find_first_of("eE") != std::string_view::npos || number.size() > 300) {
                text += '"';
                text += kNumberMarkJson;
                text += number;
                text += '"';
            } else {
                text += number;
            }
            i = j;
        } else {
            text += c;
            ++i;
        }
    }
    // The rewritten text parses, because no number with an exponent or of more than 300 characters
    // remains. Marked strings are then turned back into number text.
    if (!vorn::json::parse_value(text, v, &perr)) throw Error("JSON value cannot be decoded: " + perr.message);
    return unmark_numbers(v);
}

Value decode(Oid type, const char* text, int len) {
    const std::string_view s(text, static_cast<size_t>(len));
    switch (type) {
        case kInt2: case kInt4: case kInt8: case kOid: {
            long long v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            // Only text that is wholly an integer in long long range becomes a number; anything
            // else is kept as its text.
            if (ec == std::errc() && p == s.data() + s.size()) return Value(v);
            return Value(s);
        }
        case kFloat4: case kFloat8: {
            double v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            // The whole text must be consumed, with a range error tolerated; from_chars reads the
            // server's "NaN" and "Infinity" spellings as well. Other text stays as it is.
            if (p == s.data() + s.size() && (ec == std::errc() || ec == std::errc::result_out_of_range))
                return Value(v);
            return Value(s);
        }
        // A boolean in text form reads "t" or "f".
        case kBool: return Value(s == "t");
        case kJson: case kJsonb: {
            return decode_json(s);
        }
        case kTimestamptz: {
            DateTime d;
            // A time stamp the parser accepts is rewritten through iso_text with a space
            // separator. Text it rejects is kept unchanged.
            if (detail::parse_server_timestamptz(s, d)) return Value(d.iso_text(' '));
            return Value(s);
        }
        default: return Value(s);  // text, enumeration labels, and every other type as its text
    }
}

// Writes `text` to `path` (created or truncated) readable by the user alone.
void write_private_file(const std::string& path, const std::string& text) {
    // Mode 0600 applies only when the file is created; O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0;  // an earlier file of that name keeps its mode otherwise
    // The loop writes until every byte is out, retrying on EINTR. A zero-byte write counts as
    // failure, so the loop cannot spin.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // errno is saved here because close() may overwrite it before the write error is reported.
    const int err = errno;
    // A close error is reported only if the writes succeeded; otherwise the write's own errno is
    // used.
    if (::close(fd) != 0 && ok) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    if (!ok) throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
}

}  // namespace

std::optional<Record> export_table_data(PGconn* conn, const std::string& table_name, const std::string& order_column) {
    try {
        if (!conn) throw Error("no connection");
        // Values are read in their ISO text forms whatever the session was given.
        vorn::pq::fix_session(conn);
        // Both identifiers are quoted, and the table is always looked up in schema public. Without
        // an order column, rows come in whatever order the server returns them.
        std::string sql = "SELECT * FROM public." + vorn::pq::quote_identifier(conn, table_name);
        if (!order_column.empty()) sql += " ORDER BY " + vorn::pq::quote_identifier(conn, order_column) + " ASC";
        vorn::pq::Result res(PQexec(conn, sql.c_str()));
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) throw Error(vorn::pq::primary_message(res.get(), conn));
        const int ncols = PQnfields(res.get());
        const int nrows = PQntuples(res.get());
        List columns;
        std::vector<Oid> types;
        // Column names and type oids are read once, and each row indexes them by column position.
        for (int c = 0; c < ncols; ++c) {
            columns.emplace_back(PQfname(res.get(), c));
            types.push_back(PQftype(res.get(), c));
        }
        List data;
        data.reserve(static_cast<size_t>(nrows));
        for (int r = 0; r < nrows; ++r) {
            Record row;
            for (int c = 0; c < ncols; ++c) {
                Value v;
                // A NULL stays a null Value without decoding. Non-null values are decoded by type,
                // then the placeholder texts are turned into null.
                if (!PQgetisnull(res.get(), r, c))
                    v = decode(types[static_cast<size_t>(c)], PQgetvalue(res.get(), r, c), PQgetlength(res.get(), r, c));
                row.set(columns[static_cast<size_t>(c)].as_text(), placeholder_rule(std::move(v)));
            }
            data.emplace_back(std::move(row));
        }
        Record table;
        table.set("columns", std::move(columns));
        table.set("data", std::move(data));
        // The row count saves callers from measuring the data list.
        table.set("row_count", nrows);
        return table;
    } catch (const std::exception& e) {
        // Every failure is logged here and returned as nullopt, so one table cannot stop the
        // export of the others.
        vorn::log_line("✗ " + table_name + " 表导出失败: " + e.what());
        return std::nullopt;
    }
}

Record export_vorn_config(PGconn* conn, const std::string& output_dir) {
    // A directory that cannot be created is thrown to the caller.
    if (!fs::exists(output_dir)) {
        fs::create_directories(output_dir);
        vorn::log_line("创建输出目录: " + output_dir);
    }
    if (!conn) {
        vorn::log_line("✗ 无效的数据库连接对象");
        return Record{{"status", "error"}, {"message", "无效的数据库连接对象"}};
    }
    std::string database_name = "unknown", host_name = "unknown";
    Value port_number("unknown");
    if (const char* db = PQdb(conn); db && *db) database_name = db;
    if (const char* host = PQhost(conn); host && *host) host_name = host;
    if (const char* port = PQport(conn); port && *port) {
        long long p = 0;
        const char* end = port + std::strlen(port);
        auto [ptr, ec] = std::from_chars(port, end, p);
        // The port becomes an integer only when the whole text parses. For example, "5432" gives
        // 5432, while anything else leaves "unknown" as text.
        if (ec == std::errc() && ptr == end) port_number = Value(p);
    }
    vorn::log_line("✓ 使用已有的数据库连接");

    // The four names here must match the table list at "tables", the "/4" in the summary and
    // `total_tables`, all of which are written separately.
    static const std::pair<const char*, const char*> tables_to_export[] = {
        {"tags", "tag_id"}, {"metrics", "metric_id"}, {"units", "unit_id"}, {"sources", "source_id"}};
    try {
        Record info;
        info.set("export_time", DateTime::now_local().iso_text());
        info.set("source_database", database_name);
        info.set("source_host", host_name);
        info.set("source_port", port_number);
        info.set("tables", List{Value("tags"), Value("metrics"), Value("units"), Value("sources")});
        Record tables;

        vorn::log_line("开始导出配置表数据...");
        int successful = 0;
        std::vector<std::string> failed;
        for (const auto& [t, key] : tables_to_export) {
            vorn::log_line(std::string("正在导出 ") + t + " 表...");
            // A table that is exported is moved into `tables` and counted. A failed one is left
            // out of the document and remembered by name.
            if (auto table = export_table_data(conn, t, key)) {
                const auto rows = table->get("row_count").as_int();
                tables.set(t, std::move(*table));
                ++successful;
                vorn::log_line(std::string("✓ ") + t + " 表导出完成，共 " + std::to_string(rows) + " 条记录");
            } else {
                vorn::log_line(std::string("✗ ") + t + " 表导出失败");
                failed.emplace_back(t);
            }
        }
        // The time is copied before `info` is moved into the document.
        const std::string export_time = info.get("export_time").as_text();
        Record doc;
        doc.set("export_info", std::move(info));
        doc.set("tables", std::move(tables));

        const std::string filename = "vorn_config_export_" + DateTime::now_local().stamp() + ".json";
        const std::string path = (fs::path(output_dir) / filename).string();
        double size_kb = 0;
        try {
            const std::string text = vorn::json::write(Value(doc), vorn::json::indented(2));
            write_private_file(path, text);
            // The size is taken from the file on disk, not from the text length.
            size_kb = static_cast<double>(fs::file_size(path)) / 1024.0;
            // Without a single table the document holds nothing worth a success mark.
            if (successful > 0)
                vorn::log_line("✓ 配置数据已保存到: " + path + " (" + detail::two_decimals(size_kb) + " KB)");
        } catch (const std::exception& e) {
            const std::string msg = std::string("保存JSON文件失败: ") + e.what();
            vorn::log_line("✗ " + msg);
            // A failure to write the file returns an error status instead of a summary.
            return Record{{"status", "error"}, {"message", msg}};
        }

        // Only exported tables appear in `written`, so failed tables add nothing to `counts` or
        // `total`.
        const Record& written = doc.get("tables").as_record();
        const Record& header = doc.get("export_info").as_record();
        const Value& port = header.get("source_port");
        const std::string source_info = header.get("source_database").as_text() + "@" +
                                        header.get("source_host").as_text() + ":" +
                                        (port.is_int() ? std::to_string(port.as_int()) : port.as_text());
        vorn::log_line("\n=== 导出数据概况 ===");
        vorn::log_line("导出时间: " + export_time);
        vorn::log_line("源数据库: " + source_info);
        vorn::log_line("成功导出: " + std::to_string(successful) + "/4 个表");
        std::int64_t total = 0;
        Record counts;
        for (const auto& [name, table] : written) {
            const auto& r = table.as_record();
            const auto rows = r.get("row_count").as_int();
            total += rows;
            counts.set(name, rows);
            const List& cols = r.get("columns").as_list();
            std::string names;
            for (const auto& c : cols) {
                if (!names.empty()) names += ", ";
                names += c.as_text();
            }
            vorn::log_line("  " + name + ": " + detail::grouped(rows) + " 条记录, " + std::to_string(cols.size()) +
                           " 个字段");
            vorn::log_line("    字段: " + names);
        }
        vorn::log_line("总记录数: " + detail::grouped(total));
        vorn::log_line("导出文件: " + path);

        // The file has already been written at this point; an error status is returned even though
        // it exists.
        if (!failed.empty()) {
            // A configuration document without all of its tables is not a
            // usable export: the status says so.
            std::string names;
            for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
            const std::string msg = "配置表读取失败: " + names;
            vorn::log_line("✗ " + msg);
            return Record{{"status", "error"}, {"message", msg}};
        }

        Record result;
        result.set("status", "success");
        result.set("export_time", export_time);
        result.set("source_database", source_info);
        result.set("output_file", path);
        // `total_tables` is fixed at 4, and `successful_exports` shows how many of those four were
        // read.
        result.set("total_tables", 4);
        result.set("successful_exports", successful);
        result.set("total_records", total);
        result.set("file_size_kb", detail::round2(size_kb));
        result.set("tables", std::move(counts));
        return result;
    } catch (const std::exception& e) {
        const std::string msg = std::string("导出过程中发生错误: ") + e.what();
        vorn::log_line("✗ " + msg);
        return Record{{"status", "error"}, {"message", msg}};
    }
}

}  // namespace packager
