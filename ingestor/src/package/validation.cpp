// Package validation: seven steps over one export package, one result record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "ingestor/package.h"
#include "package/configdocument.h"
#include "package/jsonstream.h"
#include "package/textforms.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace {

using vorn::List;
using vorn::Record;
using vorn::Value;
using text::plain;

// Sizes use 1048576-byte megabytes. Example: 5242880 bytes is 5.0.
constexpr double kBytesPerMb = 1048576.0;
constexpr size_t kDigestBlock = 8192;
constexpr size_t kDetailedFiles = 3;
// Matched exactly against the full member names, so only a top-level member with this name counts.
constexpr const char* kMetadataName = "export_metadata.json";

void log(std::string_view line) { vorn::log_line(line); }
void heading(std::string_view title) { vorn::log_line("\n" + std::string(title)); }

// Neither helper checks that find succeeded. Callers pass only keys that initial_record or
// initial_package_record created, and sub also needs that value to be a record.
Record& sub(Record& r, std::string_view key) { return r.find(key)->as_record(); }
List& list_at(Record& r, std::string_view key) { return r.find(key)->as_list(); }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Record initial_config_data() {
    return Record{{"exists", false}, {"valid", false}, {"tables", Record{}}, {"total_records", 0}, {"errors", List{}}};
}

// The record a check starts from: the file's keys, the check's own
// sub-records in their order, then the grade and the recommendations.
Record initial_record(const std::string& path, std::vector<std::pair<const char*, Value>> parts) {
    Record r;
    // The time is taken when the record is built, before any step runs.
    r.set("validation_time", text::local_now().iso());
    r.set("file_path", path);
    r.set("file_exists", false);
    r.set("file_size_mb", 0);
    r.set("file_hash", nullptr);
    for (auto& [key, value] : parts) r.set(key, std::move(value));
    r.set("overall_status", "unknown");
    r.set("recommendations", List{});
    return r;
}

// Every key that the steps, grade and the report read exists from the start. A step that returns
// early therefore leaves its defaults. Nothing below sets data_completeness or tag_id_validity, so
// they keep 100.0 and false.
Record initial_package_record(const std::string& export_file) {
    return initial_record(
        export_file,
        {{"zip_structure", Record{{"is_valid_zip", false},
                                  {"total_files", 0},
                                  {"file_list", List{}},
                                  {"directory_structure", Record{}}}},
         {"metadata", Record{{"exists", false}, {"valid", false}, {"content", nullptr}, {"errors", List{}}}},
         {"config_data", initial_config_data()},
         {"tsdata_files",
          Record{{"count", 0}, {"total_size_mb", 0}, {"files", List{}}, {"time_range", nullptr}, {"errors", List{}}}},
         {"integrity_checks", Record{{"metadata_config_consistency", false},
                                     {"time_continuity", false},
                                     {"tag_id_validity", false},
                                     {"data_completeness", 100.0}}}});
}

[[noreturn]] void os_failure(int err, const std::string& path) {
    // Text for the errno value, then the path. Example: "No such file or directory: /x".
    throw Error(std::generic_category().message(err) + ": " + path);
}

// MD5 of the whole file, read in blocks of 8192 bytes.
std::string file_md5(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing into child processes started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) os_failure(errno, path);
    // The destructor closes the descriptor on every exit, including the throws from os_failure
    // below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    QCryptographicHash md5(QCryptographicHash::Md5);
    char block[kDigestBlock];
    while (true) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            // A read interrupted by a signal is retried; any other error throws.
            if (errno == EINTR) continue;
            os_failure(errno, path);
        }
        if (got == 0) break;
        // got is at most 8192, so it fits an int. fromRawData wraps the block so the hash reads
        // the bytes in place.
        md5.addData(QByteArray::fromRawData(block, static_cast<int>(got)));
    }
    // 32 lowercase hex digits.
    return md5.result().toHex().toStdString();
}

// ---- step 1 ---------------------------------------------------------------

bool basic_file_check(Record& r, const std::string& path) {
    heading("--- 步骤1: 基础文件检查 ---");
    struct stat st {};
    // A missing path (ENOENT, or ENOTDIR for a path through a file) grades "error" and returns
    // false, which stops all later steps. Any other stat failure, such as EACCES, throws to
    // guarded.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            r.set("overall_status", "error");
            list_at(r, "recommendations").push_back("导出文件不存在，请检查文件路径");
            log("✗ 文件不存在: " + path);
            return false;
        }
        os_failure(err, path);
    }
    r.set("file_exists", true);
    // Example: 1572864 bytes / 1048576 = 1.5, stored as 1.5.
    r.set("file_size_mb", text::round2(static_cast<double>(st.st_size) / kBytesPerMb));
    log("  计算文件哈希值...");
    // Reads the whole file, which is why a progress line is logged first.
    r.set("file_hash", file_md5(path));
    log("✓ 文件基础信息:");
    log("  大小: " + plain(r.get("file_size_mb")) + " MB");
    log("  MD5: " + plain(r.get("file_hash")));
    return true;
}

// ---- step 2 ---------------------------------------------------------------

// Directories as nested records, the files directly inside each under
// "_files". A directory that is itself named "_files" is kept under "_files/"
// so that it never collides with a file list.
Record directory_structure(const std::vector<std::string>& names) {
    // Example: "a/b/c.npz" splits into [a, b, c.npz] and yields {a: {b: {_files: [c.npz]}}}. A
    // top-level "x.json" lands in top's own _files. A directory entry "a/" splits into [a, ""], so
    // it creates a and adds no file.
    Record top;
    for (const std::string& name : names) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (true) {
            const size_t slash = name.find('/', start);
            // With no slash left, npos as the length takes the rest of the name.
            parts.push_back(name.substr(start, slash == std::string::npos ? slash : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        Record* current = &top;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string key = parts[i] == "_files" ? "_files/" : parts[i];
            if (!current->contains(key)) current->set(key, Record{});
            current = &current->find(key)->as_record();
        }
        if (!parts.back().empty()) {
            if (!current->contains("_files")) current->set("_files", List{});
            current->find("_files")->as_list().push_back(parts.back());
        }
    }
    return top;
}

bool zip_structure_check(Record& r, const std::string& path, std::vector<std::string>& file_list) {
    heading("--- 步骤2: ZIP文件结构检查 ---");
    Record& zs = sub(r, "zip_structure");
    // The reader is built inside the try but used after it, so it lives in an optional.
    std::optional<ZipReader> zip;
    try {
        zip.emplace(path);
    } catch (const ZipError& e) {
        // Only ZipError is handled here: it grades "error" and returns false, so no later step
        // runs. Other exceptions reach guarded.
        zs.set("errors", List{std::string("无效的ZIP文件: ") + e.what()});
        log(std::string("✗ 无效的ZIP文件: ") + e.what());
        r.set("overall_status", "error");
        return false;
    }
    // Read failures other than a damaged member go to the general handler.
    if (const auto damaged = zip->first_damaged_member()) {
        // A damaged member leaves is_valid_zip false, but listing continues and true is returned,
        // so steps 3 to 7 still run. grade then marks the package "error".
        zs.set("errors", List{"ZIP文件损坏: " + *damaged});
        log("✗ ZIP文件损坏: " + *damaged);
    } else {
        zs.set("is_valid_zip", true);
        log("✓ ZIP文件结构完整");
    }
    List names;
    for (const ZipMember& m : zip->members()) {
        file_list.push_back(m.name);
        names.push_back(m.name);
    }
    // file_list keeps archive order. series_check relies on position i in file_list naming member
    // i of a freshly opened reader.
    zs.set("total_files", file_list.size());
    zs.set("file_list", std::move(names));
    Record tree = directory_structure(file_list);
    std::vector<std::string> keys;
    // The top-level keys include "_files" when there are top-level files.
    for (const auto& [k, v] : tree) keys.push_back(k);
    zs.set("directory_structure", std::move(tree));
    log("✓ ZIP结构分析:");
    log("  总文件数: " + std::to_string(file_list.size()));
    log("  顶级目录: " + text::name_list(keys));
    return true;
}

// ---- step 3 ---------------------------------------------------------------

package::JsonSource json_member(const ZipReader& zip, const std::string& name) {
    const auto index = zip.find(name);
    if (!index) throw ZipError("member not found: " + name);
    return package::JsonSource::member(zip, *index);
}

// A value of a section that must be a record when the detail lines read it.
const Record& section(const Record& doc, std::string_view key, bool fallback_empty) {
    // With fallback_empty, an absent section yields this shared empty record. Without it, absence
    // throws Error whose message is the quoted key. A section present but not an object always
    // throws.
    static const Record empty;
    const Value* v = doc.find(key);
    if (!v) {
        if (fallback_empty) return empty;
        throw Error("'" + std::string(key) + "'");
    }
    if (!v->is_record()) throw Error("'" + std::string(key) + "' is not an object");
    return v->as_record();
}

std::string shown(const Record& rec, std::string_view key, std::string_view fallback) {
    const Value* v = rec.find(key);
    // Only an absent key gets the fallback. A present value is rendered by plain, so a null shows
    // its fixed text.
    return v ? plain(*v) : std::string(fallback);
}

void metadata_check(Record& r, const std::string& path, const std::vector<std::string>& file_list) {
    heading("--- 步骤3: 元数据验证 ---");
    Record& md = sub(r, "metadata");
    try {
        // Each step opens the archive again and needs only file_list from step 2.
        const ZipReader zip(path);
        if (std::find(file_list.begin(), file_list.end(), kMetadataName) == file_list.end()) {
            list_at(md, "errors").push_back("未找到元数据文件");
            log("⚠ 未找到元数据文件");
            return;
        }
        md.set("exists", true);
        // exists is set first, so if read_json throws, the catch records the error with exists
        // true. The content is stored whatever its kind.
        md.set("content", package::read_json(json_member(zip, kMetadataName)));
        const Value& content = md.get("content");
        std::vector<std::string> missing;
        for (const char* key : {"export_info", "config_summary", "tsdata_summary"})
            if (!content.is_record() || !content.as_record().contains(key)) missing.emplace_back(key);
        if (!missing.empty()) {
            list_at(md, "errors").push_back("缺少必需字段: " + text::name_list(missing));
            log("⚠ 元数据缺少字段: " + text::name_list(missing));
            return;
        }
        md.set("valid", true);
        log("✓ 元数据结构完整");
        const Record& doc = content.as_record();
        // The three keys exist here, but one that is present and not an object throws into the
        // catch below. That adds an error although valid is already true.
        const Record& info = section(doc, "export_info", true);
        const Record& config_summary = section(doc, "config_summary", true);
        const Record& tsdata_summary = section(doc, "tsdata_summary", true);
        log("  导出时间: " + shown(info, "export_time", "N/A"));
        // time_range is read from inside export_info, not from the document's top level.
        const Record& range = section(info, "time_range", true);
        log("  时间范围: " + shown(range, "start", "N/A") + " ~ " + shown(range, "end", "N/A"));
        log("  配置表: " + shown(config_summary, "total_records", "0") + " 条记录");
        log("  时间序列: " + shown(tsdata_summary, "total_rows", "0") + " 行数据");
    } catch (const std::exception& e) {
        list_at(md, "errors").push_back(std::string("元数据读取失败: ") + e.what());
        log(std::string("✗ 元数据读取失败: ") + e.what());
    }
}

// ---- step 4 ---------------------------------------------------------------

// A configuration document that could not be read or checked: the step's one error.
void config_read_failure(Record& cd, const std::exception& e) {
    list_at(cd, "errors").push_back(std::string("配置数据读取失败: ") + e.what());
    log(std::string("✗ 配置数据读取失败: ") + e.what());
}

void config_check(Record& r, const std::string& path, const std::vector<std::string>& file_list) {
    heading("--- 步骤4: 配置数据验证 ---");
    Record& cd = sub(r, "config_data");
    try {
        const ZipReader zip(path);
        // A package without a matching document leaves exists false and adds one error.
        const auto chosen = package::choose_config_document(file_list);
        if (!chosen) {
            list_at(cd, "errors").push_back("未找到配置数据文件");
            log("⚠ 未找到配置数据文件");
            return;
        }
        // Set before reading, so a document that fails to parse still counts as present, with its
        // failure recorded as the step's error.
        cd.set("exists", true);
        // One streamed pass: the rows are counted and dropped.
        package::check_config_tables(cd, package::StreamedConfig(json_member(zip, *chosen)).skeleton());
    } catch (const std::exception& e) {
        config_read_failure(cd, e);
    }
}

// ---- step 5 ---------------------------------------------------------------

struct CheckedRange {
    // Taken from the first and last rows as stored, not from a minimum and maximum.
    double first = 0, last = 0;      // epoch seconds of the first and last rows
    text::LocalTime start, end;      // the same as local date-times
};

std::string base_name(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The content check of one array file; returns its range when it has rows.
// `all_valid` turns false when the file is empty or unreadable.
std::optional<CheckedRange> check_array_file(const ZipReader& zip, const ZipMember& member, Record& entry,
                                             List& errors, bool& all_valid) {
    const std::string filename = base_name(member.name);
    std::string bytes;
    try {
        // Members larger than the default limit, or unreadable ones, are recorded as failed
        // instead of aborting the step.
        bytes = zip.read(member.index, ZipLimits{}.max_member_bytes);
    } catch (const std::exception& e) {
        entry.set("valid", false);
        entry.set("error", e.what());
        errors.push_back(member.name + ": " + e.what());
        log("    ✗ " + filename + ": " + e.what());
        all_valid = false;
        return std::nullopt;
    }
    try {
        SeriesRows rows = load_npz_file(NpzBuffer{bytes});
        // Frees the raw member bytes before the range and tag work.
        bytes = std::string();  // the rows are all that is needed from here on
        if (rows.empty()) {
            entry.set("valid", false);
            entry.set("error", "文件为空");
            errors.push_back(member.name + ": 文件为空");
            log("    ⚠ " + filename + ": 文件为空");
            all_valid = false;
            return std::nullopt;
        }
        CheckedRange range;
        range.first = rows.time_stamp.front();
        range.last = rows.time_stamp.back();
        // A time stamp out of range throws here and is caught below as a load failure.
        range.start = text::local_from_unix(range.first);
        range.end = text::local_from_unix(range.last);
        // Counts distinct tag ids. Example: tag_id [3, 3, 7] gives unique_tags 2.
        std::unordered_set<std::int32_t> tags(rows.tag_id.begin(), rows.tag_id.end());
        entry.set("valid", true);
        entry.set("row_count", rows.size());
        entry.set("time_range", Record{{"start", range.start.iso()}, {"end", range.end.iso()}});
        entry.set("unique_tags", tags.size());
        log("    ✓ " + filename + ": " + text::grouped(static_cast<std::int64_t>(rows.size())) + " 行, " +
            std::to_string(tags.size()) + " 个标签");
        return range;
    } catch (const std::exception& e) {
        entry.set("valid", false);
        entry.set("error", std::string("加载NPZ失败: ") + e.what());
        errors.push_back(member.name + ": " + e.what());
        log("    ✗ " + filename + ": " + e.what());
        all_valid = false;
        return std::nullopt;
    }
}

// What step 6 needs from step 5 beyond the record.
struct SeriesFindings {
    // Only files that loaded with rows are kept, so a failed or empty file leaves no entry.
    std::vector<CheckedRange> ranges;  // checked files with rows, archive order
    // Turned false by any checked file that was empty or unreadable.
    bool all_checked_valid = true;
};

void series_check(Record& r, const std::string& path, bool detailed_check, const std::vector<std::string>& file_list,
                  SeriesFindings& findings) {
    heading("--- 步骤5: 时间序列数据验证 ---");
    Record& ts = sub(r, "tsdata_files");
    try {
        const ZipReader zip(path);
        std::vector<size_t> positions;
        // A case-sensitive ".npz" suffix anywhere in the tree. The positions index file_list.
        for (size_t i = 0; i < file_list.size(); ++i)
            if (ends_with(file_list[i], ".npz")) positions.push_back(i);
        // count covers every .npz member, whether or not it is content-checked.
        ts.set("count", positions.size());
        if (positions.empty()) {
            list_at(ts, "errors").push_back("未找到NPZ数据文件");
            log("⚠ 未找到NPZ数据文件");
            return;
        }
        log("  找到 " + std::to_string(positions.size()) + " 个NPZ文件");
        double total_mb = 0;
        List entries;
        for (size_t k = 0; k < positions.size(); ++k) {
            const size_t pos = positions[k];
            // The archive was reopened, so a member at the same position must carry the same name.
            // On a mismatch the ZipError is caught below as the step's error, after count was
            // already set.
            if (pos >= zip.members().size() || zip.members()[pos].name != file_list[pos])
                throw ZipError("archive changed while it was being checked: " + file_list[pos]);
            const ZipMember& member = zip.members()[pos];
            // Uses the uncompressed size.
            const double size_mb = static_cast<double>(member.size) / kBytesPerMb;
            total_mb += size_mb;
            Record entry{{"filename", base_name(member.name)},
                         {"size_mb", text::round2(size_mb)},
                         {"compressed_size_mb", text::round2(static_cast<double>(member.compressed_size) / kBytesPerMb)}};
            // Only the first kDetailedFiles (3) .npz members are loaded, and only with
            // detailed_check. Example: with five files, 0 to 2 are checked and 3 and 4 get sizes
            // only.
            if (detailed_check && k < kDetailedFiles) {
                if (auto range = check_array_file(zip, member, entry, list_at(ts, "errors"), findings.all_checked_valid))
                    findings.ranges.push_back(*range);
            }
            entries.push_back(std::move(entry));
        }
        // The sum builds up unrounded and is rounded once when stored.
        ts.set("total_size_mb", text::round2(total_mb));
        ts.set("files", std::move(entries));
        if (!findings.ranges.empty()) {
            // The overall range takes the earliest start and the latest end across checked files.
            // Example: a span of 5400000000 µs gives 5400000000 / 1e6 / 3600 = 1.5 hours.
            text::LocalTime start = findings.ranges.front().start, end = findings.ranges.front().end;
            for (const CheckedRange& c : findings.ranges) {
                if (c.start.calendar_us() < start.calendar_us()) start = c.start;
                if (c.end.calendar_us() > end.calendar_us()) end = c.end;
            }
            const double hours = static_cast<double>(end.calendar_us() - start.calendar_us()) / 1e6 / 3600.0;
            ts.set("time_range", Record{{"start", start.iso()}, {"end", end.iso()}, {"duration_hours", text::round2(hours)}});
            log("  ✓ 时间范围: " + start.iso(' ') + " ~ " + end.iso(' '));
        }
        log("  ✓ NPZ文件总大小: " + text::fixed_point(total_mb, 2) + " MB");
    } catch (const std::exception& e) {
        list_at(ts, "errors").push_back(std::string("时间序列数据验证失败: ") + e.what());
        log(std::string("✗ 时间序列数据验证失败: ") + e.what());
    }
}

// ---- step 6 ---------------------------------------------------------------

bool same_count(const Value& a, const Value& b) {
    // Two integers compare exactly. A mixed pair compares as doubles, so 1200 and 1200.0 match.
    // Values that are not both numbers fall back to ==, so text "1200" never matches 1200.
    if (a.is_number() && b.is_number()) {
        if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
        return a.as_double() == b.as_double();
    }
    return a == b;
}

void integrity_check(Record& r, bool detailed_check, const SeriesFindings& findings) {
    heading("--- 步骤6: 完整性检查 ---");
    Record& ic = sub(r, "integrity_checks");
    const Record& md = sub(r, "metadata");
    const Record& cd = sub(r, "config_data");
    // Runs only when steps 3 and 4 both marked their data valid. Otherwise consistency stays false
    // and nothing is logged.
    if (md.get("valid").bool_or(false) && cd.get("valid").bool_or(false)) {
        const Value& content = md.get("content");
        // These throws reach guarded, which grades the record "error", so grade never runs.
        if (!content.is_record()) throw Error("'config_summary'");
        const Record& summary = section(content.as_record(), "config_summary", false);
        const Value* announced = summary.find("total_records");
        if (!announced) throw Error("'total_records'");
        const Value& found = cd.get("total_records");
        if (same_count(*announced, found)) {
            ic.set("metadata_config_consistency", true);
            log("  ✓ 元数据与配置数据一致 (" + plain(found) + " 条记录)");
        } else {
            log("  ✗ 元数据与配置数据不一致: 元数据显示 " + plain(*announced) + "，实际 " + plain(found));
            // A mismatch adds a recommendation but no error, so it does not change the error count
            // in grade.
            list_at(r, "recommendations").push_back("元数据与配置数据记录数不一致，可能数据不完整");
        }
    }
    // Time continuity is a finding of the detailed check only: every checked
    // file loaded with rows, and each begins no earlier than the previous one
    // ended.
    if (detailed_check && sub(r, "tsdata_files").get("count").int_or(0) > 1) {
        // Example: ranges [0..100] then [100..200] pass, since an equal boundary is allowed. One
        // failed checked file, or fewer than two files with rows, fails the check.
        bool continuous = findings.all_checked_valid && findings.ranges.size() >= 2;
        for (size_t i = 1; continuous && i < findings.ranges.size(); ++i)
            continuous = findings.ranges[i].first >= findings.ranges[i - 1].last;
        ic.set("time_continuity", continuous);
        log(continuous ? "  ✓ 时间连续性检查通过" : "  ⚠ 时间连续性检查未通过");
    }
}

// ---- step 7 ---------------------------------------------------------------

void grade(Record& r) {
    heading("--- 步骤7: 生成验证报告 ---");
    // Counts only the errors lists of metadata, config_data and tsdata_files. A damaged archive is
    // handled by the is_valid_zip branch instead.
    auto error_count = [&](std::string_view key) { return sub(r, key).get("errors").as_list().size(); };
    const size_t total_errors = error_count("metadata") + error_count("config_data") + error_count("tsdata_files");
    List& recommendations = list_at(r, "recommendations");
    const Record& md = sub(r, "metadata");
    const Record& cd = sub(r, "config_data");
    const Record& ts = sub(r, "tsdata_files");
    // Checked in this order. Example: a valid archive and config data with 2 errors grade "good",
    // and 3 errors grade "warning".
    if (!sub(r, "zip_structure").get("is_valid_zip").bool_or(false)) {
        r.set("overall_status", "error");
        recommendations.push_back("ZIP文件损坏，无法导入");
    } else if (!cd.get("valid").bool_or(false)) {
        // Without a valid configuration document nothing can be imported.
        r.set("overall_status", "error");
        recommendations.push_back("配置数据无效，无法导入");
    } else if (total_errors == 0) {
        r.set("overall_status", "excellent");
        recommendations.push_back("导出包完整无误，可以正常导入");
    } else if (total_errors <= 2) {
        r.set("overall_status", "good");
        recommendations.push_back("导出包基本完整，存在少量问题但可以导入");
    } else {
        r.set("overall_status", "warning");
        recommendations.push_back("导出包存在多个问题，建议检查后再导入");
    }
    // Added after the grade's own line, which therefore always comes first.
    if (!md.get("exists").bool_or(false)) recommendations.push_back("缺少元数据文件，无法验证导出完整性");
    if (!cd.get("exists").bool_or(false)) recommendations.push_back("缺少配置数据，无法导入配置表");
    if (ts.get("count").int_or(0) == 0) recommendations.push_back("缺少时间序列数据文件");

    log("✓ 验证完成");
    log("  总体状态: " + plain(r.get("overall_status")));
    log("  文件大小: " + plain(r.get("file_size_mb")) + " MB");
    log("  配置记录: " + plain(cd.get("total_records")) + " 条");
    log("  NPZ文件: " + plain(ts.get("count")) + " 个");
    log("  错误数量: " + std::to_string(total_errors));
}

// Runs a check's steps; a failure that no step handled grades the record
// "error" and says why.
template <class Steps>
void guarded(Record& r, Steps steps) {
    auto general_failure = [&](const std::string& message) {
        const std::string text = "验证过程中发生错误: " + message;
        log("✗ " + text);
        r.set("overall_status", "error");
        list_at(r, "recommendations").push_back(text);
    };
    try {
        // A step that returns early leaves the record as that step set it. Any exception a step
        // does not catch ends the run here.
        steps();
    } catch (const std::exception& e) {
        general_failure(e.what());
    } catch (...) {
        // Exceptions not derived from std::exception are caught too, so the record is always
        // returned.
        general_failure("unknown error");
    }
}

}  // namespace

vorn::Record validate_export_package(const std::string& export_file, bool detailed_check) {
    log("=== 开始验证导出包 ===");
    log("文件路径: " + export_file);
    log(std::string("详细检查: ") + (detailed_check ? "是" : "否"));
    Record r = initial_package_record(export_file);
    // Steps 1 and 2 can stop the run. Once the archive opens, steps 3 to 7 run in order. Step 6
    // needs step 5's findings and the valid flags from steps 3 and 4, and grade reads everything.
    guarded(r, [&] {
        if (!basic_file_check(r, export_file)) return;
        std::vector<std::string> file_list;
        if (!zip_structure_check(r, export_file, file_list)) return;
        metadata_check(r, export_file, file_list);
        config_check(r, export_file, file_list);
        SeriesFindings findings;
        series_check(r, export_file, detailed_check, file_list, findings);
        integrity_check(r, detailed_check, findings);
        grade(r);
    });
    return r;
}

vorn::Record validate_config_document(const std::string& json_file) {
    log("=== 开始验证配置文件 ===");
    log("文件路径: " + json_file);
    // The record holds only the config_data sub-record among the check parts.
    Record r = initial_record(json_file, {{"config_data", initial_config_data()}});
    guarded(r, [&] {
        if (!basic_file_check(r, json_file)) return;
        heading("--- 步骤2: 配置数据验证 ---");
        Record& cd = sub(r, "config_data");
        try {
            // Set before reading, as in config_check. The grade below depends only on valid, so a
            // config document is only ever "excellent" or "error".
            cd.set("exists", true);
            package::check_config_tables(cd, package::StreamedConfig(package::JsonSource::file(json_file)).skeleton());
        } catch (const std::exception& e) {
            config_read_failure(cd, e);
        }
        heading("--- 步骤3: 生成验证报告 ---");
        const bool valid = cd.get("valid").bool_or(false);
        r.set("overall_status", valid ? "excellent" : "error");
        list_at(r, "recommendations").push_back(valid ? "配置文件完整无误，可以导入配置表" : "配置数据无效，无法导入");
        log("✓ 验证完成");
        log("  总体状态: " + plain(r.get("overall_status")));
        log("  文件大小: " + plain(r.get("file_size_mb")) + " MB");
        log("  配置记录: " + plain(cd.get("total_records")) + " 条");
        log("  错误数量: " + std::to_string(cd.get("errors").as_list().size()));
    });
    return r;
}

}  // namespace ingestor
