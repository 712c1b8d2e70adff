// The validation report printer.
#include <cctype>

#include "ingestor/package.h"
#include "package/textforms.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace {

using vorn::List;
using vorn::Record;
using vorn::Value;
using text::plain;

// Rule of 60 '=' characters, printed above the title, under it and once more as the report's last
// line.
const std::string kRule(60, '=');

void line(std::string_view text) { vorn::log_line(text); }
// The leading newline leaves a blank line before each section heading.
void spaced(std::string_view text) { vorn::log_line("\n" + std::string(text)); }

// A key the report cannot do without.
const Value& key(const Record& r, std::string_view name) {
    // A missing key throws Error naming the key. An incomplete result record therefore stops the
    // report at that point instead of printing an empty field.
    const Value* v = r.find(name);
    if (!v) throw Error("validation result lacks '" + std::string(name) + "'");
    return *v;
}

const Record& record_at(const Record& r, std::string_view name) {
    const Value& v = key(r, name);
    if (!v.is_record()) throw Error("'" + std::string(name) + "' is not a record");
    return v.as_record();
}

// Follows the record's truth rules: null, false, zero, empty text, an empty list and an empty
// record count as false, and anything else as true. Example: an errors value of [] is false, so
// its line is skipped.
bool truthy(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int() != 0;
    if (v.is_double()) return v.as_double() != 0.0;
    if (v.is_text()) return !v.as_text().empty();
    if (v.is_list()) return !v.as_list().empty();
    return !v.as_record().empty();
}

std::string check(const Value& v) { return truthy(v) ? "✓" : "✗"; }

// A count: an integer grouped by thousands; any other value (5.0, 1e+20, a
// number kept as its digits, a text) as the document holds it, never refused.
std::string count_text(const Value& v) { return v.is_int() ? text::grouped(v.as_int()) : plain(v); }

std::string one_decimal(const Value& v) {
    // Integers and doubles both pass. Example: 100 prints as "100.0". Any other kind throws Error
    // showing the value's repr.
    if (!v.is_number()) throw Error("not a number: " + v.repr());
    return text::fixed_point(v.as_double(), 1);
}

// Entries are joined with "; ". Example: ["a", "b"] gives "a; b", and a single entry gets no
// separator. A non-list, or any entry that is not text, throws.
std::string joined_errors(const Value& errors) {
    if (!errors.is_list()) throw Error("errors is not a list");
    std::string out;
    for (const Value& e : errors.as_list()) {
        if (!e.is_text()) throw Error("error entry is not a text: " + e.repr());
        if (!out.empty()) out += "; ";
        out += e.as_text();
    }
    return out;
}

// Any other status, such as the initial "unknown", gets the white circle.
std::string status_sign(const std::string& status) {
    if (status == "excellent") return "🟢";
    if (status == "good") return "🟡";
    if (status == "warning") return "🟠";
    if (status == "error") return "🔴";
    return "⚪";
}

std::string upper(std::string s) {
    // Byte-by-byte upper-casing. The cast to unsigned char keeps bytes at or above 0x80 from
    // reaching toupper as negative values. Example: "good" becomes "GOOD".
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first 19 characters (code points) of a text.
std::string first19(const Value& v) {
    if (!v.is_text()) throw Error("time is not a text: " + v.repr());
    const std::string& s = v.as_text();
    size_t i = 0;
    // Each pass takes one lead byte, then skips the continuation bytes (10xxxxxx), so i always
    // ends on a code point boundary. A text of 19 code points or fewer is returned whole. Example:
    // an ISO time with microseconds is cut back to whole seconds.
    for (int n = 0; n < 19 && i < s.size(); ++n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

}  // namespace

// Reads the keys of the package-validation record. A record from validate_config_document has no
// "zip_structure", so record_at throws there.
void print_validation_report(const vorn::Record& r) {
    spaced(kRule);
    line("导出包验证报告");
    line(kRule);

    spaced("📁 基础信息:");
    line("  文件路径: " + plain(key(r, "file_path")));
    line("  文件大小: " + plain(key(r, "file_size_mb")) + " MB");
    line("  文件哈希: " + plain(key(r, "file_hash")));
    line("  验证时间: " + plain(key(r, "validation_time")));

    const Value& status = key(r, "overall_status");
    // The same status text picks the sign and is shown upper-cased.
    const std::string status_text = plain(status);
    spaced(status_sign(status_text) + " 总体状态: " + upper(status_text));

    spaced("📦 ZIP结构:");
    const Record& zs = record_at(r, "zip_structure");
    line("  有效性: " + check(key(zs, "is_valid_zip")));
    line("  文件总数: " + plain(key(zs, "total_files")));

    spaced("📄 元数据:");
    const Record& md = record_at(r, "metadata");
    line("  存在: " + check(key(md, "exists")));
    line("  有效: " + check(key(md, "valid")));
    // The errors key must exist even when the list is empty; the line is printed only when the
    // list is non-empty.
    if (truthy(key(md, "errors"))) line("  错误: " + joined_errors(key(md, "errors")));

    spaced("⚙️  配置数据:");
    const Record& cd = record_at(r, "config_data");
    line("  存在: " + check(key(cd, "exists")));
    line("  有效: " + check(key(cd, "valid")));
    line("  总记录数: " + count_text(key(cd, "total_records")));
    const Value& tables = key(cd, "tables");
    // An empty tables record skips the whole detail block. Otherwise each entry must be a record.
    if (truthy(tables)) {
        if (!tables.is_record()) throw Error("'tables' is not a record");
        line("  配置表详情:");
        for (const auto& [name, entry_value] : tables.as_record()) {
            if (!entry_value.is_record()) throw Error("table entry is not a record: " + name);
            const Record& entry = entry_value.as_record();
            // A table that exists shows its record_count. If it exists without a count, its error
            // text is shown, or the fixed unknown-error text when there is none. A table that does
            // not exist shows the not-found text.
            if (truthy(entry.get("exists"))) {
                if (const Value* count = entry.find("record_count"))
                    line("    " + name + ": " + count_text(*count) + " 条记录");
                else
                    line("    " + name + ": ✗ " + (entry.contains("error") ? plain(entry.get("error")) : "未知错误"));
            } else {
                line("    " + name + ": ✗ 不存在");
            }
        }
    }

    spaced("📈 时间序列数据:");
    const Record& ts = record_at(r, "tsdata_files");
    line("  NPZ文件数: " + plain(key(ts, "count")));
    line("  总大小: " + plain(key(ts, "total_size_mb")) + " MB");
    // time_range starts as null and stays null unless the detailed check found rows, so then this
    // block is skipped. Once set, it must hold start, end and duration_hours.
    const Value& range = ts.get("time_range");
    if (truthy(range)) {
        if (!range.is_record()) throw Error("'time_range' is not a record");
        const Record& tr = range.as_record();
        line("  时间范围: " + first19(key(tr, "start")) + " ~ " + first19(key(tr, "end")));
        line("  持续时间: " + plain(key(tr, "duration_hours")) + " 小时");
    }
    if (truthy(key(ts, "errors"))) line("  错误: " + joined_errors(key(ts, "errors")));

    spaced("🔍 完整性检查:");
    const Record& ic = record_at(r, "integrity_checks");
    line("  元数据一致性: " + check(key(ic, "metadata_config_consistency")));
    line("  时间连续性: " + check(key(ic, "time_continuity")));
    line("  数据完整度: " + one_decimal(key(ic, "data_completeness")) + "%");

    const Value& recommendations = key(r, "recommendations");
    if (truthy(recommendations)) {
        if (!recommendations.is_list()) throw Error("'recommendations' is not a list");
        spaced("💡 建议:");
        int n = 0;
        // Recommendations are numbered from 1 in list order.
        for (const Value& rec : recommendations.as_list()) line("  " + std::to_string(++n) + ". " + plain(rec));
    }
    spaced(kRule);
}

}  // namespace ingestor
