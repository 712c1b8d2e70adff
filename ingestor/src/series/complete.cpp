// The complete import of an export package: unpack, metadata, configuration
// tables, chunk files, aggregates.
#include <filesystem>
#include <optional>
#include <system_error>

#include "ingestor/config_import.h"
#include "ingestor/series.h"
#include "ingestor/zipreader.h"
#include "config/document.h"
#include "package/configdocument.h"
#include "package/textforms.h"
#include "series/neighbours.h"
#include "series/pg.h"
#include "series/tempdirs.h"
#include "series/text.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace fs = std::filesystem;

namespace {

using vorn::log_line;

// Prefix put before the exception text in the summary's "error" field. The log line at the catch
// spells it out separately.
constexpr const char* kErrorPrefix = "导入过程中发生错误: ";

// The private temporary directory of one run: removed, with the cleanup line,
// when the run ends, and known to remove_import_temp_dirs() meanwhile.
class TempDirectory {
public:
    // path_ is declared after folder_, so folder_ is already constructed when its path is read
    // here.
    TempDirectory() : path_(folder_.path().string()) { series::register_temp_dir(path_); }
    // If remove() already ran, this only unregisters. folder_'s own destructor runs afterwards and
    // finds nothing left to delete.
    ~TempDirectory() {
        remove();
        series::unregister_temp_dir(path_);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }

    // Removes the directory with everything in it; writes the cleanup line.
    void remove() noexcept {
        // removed_ makes the call run once. The try block swallows any exception from the
        // filesystem or the logger, which keeps noexcept. A directory that is already gone writes
        // no line.
        if (removed_) return;
        removed_ = true;
        try {
            std::error_code ec;
            if (!fs::exists(path_, ec)) return;
            fs::remove_all(path_, ec);
            if (ec)
                log_line("⚠ 清理临时目录失败: " + ec.message());
            else
                log_line("✓ 临时目录已清理: " + path_);
        } catch (...) {
        }
    }

private:
    TempFolder folder_{"vorn_import_"};
    std::string path_;
    bool removed_ = false;
};

bool ends_with(const std::string& s, const std::string& suffix) {
    // Example: "chunk.npz" ends with ".npz", while "npz" is shorter than the suffix and fails the
    // size test.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Regular files directly inside `dir` whose names pass `want`, in listing order.
template <class Want>
std::vector<fs::path> files_in(const fs::path& dir, Want want) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing folder gives an empty list. Errors while iterating an existing folder throw,
    // because directory_iterator is used without an error code.
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        if (want(entry.path().filename().string())) out.push_back(entry.path());
    }
    return out;
}

// A key of a JSON object; throws with the key's name in single quotes.
const vorn::Value& required(const vorn::Value& object, const char* key) {
    // A non-record value counts as a missing key. The exception text is only the quoted key, for
    // example 'time_range'.
    const vorn::Value* v = object.is_record() ? object.as_record().find(key) : nullptr;
    if (!v) throw std::runtime_error(std::string("'") + key + "'");
    return *v;
}

void print_metadata(const fs::path& root) {
    const fs::path file = root / "export_metadata.json";
    std::error_code ec;
    // A missing metadata file only warns. A file that is present but lacks any required key
    // throws, and import_complete_vorn turns that into an error summary.
    if (!fs::is_regular_file(file, ec)) {
        log_line("⚠ 未找到元数据文件");
        return;
    }
    const vorn::Value meta = read_json_file(file.string());
    log_line("✓ 元数据加载成功");
    const vorn::Value& info = required(meta, "export_info");
    log_line("  导出时间: " + text::plain(required(info, "export_time")));
    const vorn::Value& range = required(info, "time_range");
    const std::string start = text::plain(required(range, "start"));
    const std::string end = text::plain(required(range, "end"));
    log_line("  时间范围: " + start + " ~ " + end);
}

// The configuration document as unpacked, and whether the package has a
// "config" folder (for the line that says what was missing).
struct ConfigLookup {
    std::optional<fs::path> document;
    bool config_dir = false;
};

// The member that validation checked (package::choose_config_document), at
// the path where the unpacking wrote it.
ConfigLookup find_config_document(const fs::path& root, const std::vector<std::string>& members) {
    ConfigLookup out;
    // Goes through checked_member_path, so the path matches where the member was unpacked. An
    // unsafe chosen name throws here.
    if (const auto name = package::choose_config_document(members)) out.document = root / checked_member_path(*name);
    std::error_code ec;
    out.config_dir = fs::is_directory(root / "config", ec);
    return out;
}

// Top-level .npz files come first, then those in tsdata. The suffix match is case-sensitive and
// subfolders of tsdata are not searched.
std::vector<std::string> find_chunk_files(const fs::path& root) {
    std::vector<std::string> out;
    auto is_npz = [](const std::string& n) { return ends_with(n, ".npz"); };
    for (const auto& p : files_in(root, is_npz)) out.push_back(p.string());
    for (const auto& p : files_in(root / "tsdata", is_npz)) out.push_back(p.string());
    return out;
}

// Null when the key is missing or holds something else, for example while "tsdata_import" is still
// null.
const vorn::Record* record_at(const vorn::Record& r, const char* key) {
    const vorn::Value* v = r.find(key);
    return v && v->is_record() ? &v->as_record() : nullptr;
}

}  // namespace

// Every failure after the file check is caught and reported in the returned summary, whose status
// ends as "success" or "error". Only the missing-file error, and any failure while creating the
// temp directory, leave as exceptions. Steps run in a fixed order: unpack, metadata,
// configuration, optional clearing of tsdata, chunk files.
vorn::Record import_complete_vorn(PGconn* conn, const std::string& export_file, bool clear_config_tables,
                                  bool clear_tsdata, std::int64_t batch_size) {
    log_line("=== 开始完整VORN导入 ===");
    log_line("导入文件: " + export_file);
    std::error_code ec;
    if (export_file.empty() || !fs::exists(export_file, ec)) throw FileNotFoundError("导出文件不存在: " + export_file);

    // Created after the existence check, so a missing export file leaves no directory behind.
    TempDirectory temp;
    log_line("临时目录: " + temp.path());
    const fs::path root = temp.path();

    vorn::Record summary{{"import_time", text::local_now().iso()},
                         {"source_file", export_file},
                         {"temp_dir", temp.path()},
                         {"config_import", nullptr},
                         {"tsdata_import", nullptr},
                         {"status", "in_progress"}};
    try {
        log_line("\n--- 步骤1: 解压导出文件 ---");
        const std::vector<std::string> members = series::extract_package(export_file, temp.path());
        log_line("✓ 解压完成，包含 " + std::to_string(members.size()) + " 个文件");
        print_metadata(root);

        const ConfigLookup lookup = find_config_document(root, members);
        // Read as a stream: one pass now (every refusal comes before anything
        // is imported), one more for each table's rows.
        std::optional<package::StreamedConfig> document;
        if (lookup.document) document.emplace(package::JsonSource::file(lookup.document->string()));

        log_line("\n--- 步骤2: 导入配置表 ---");
        if (!document) {
            log_line(lookup.config_dir ? "⚠ 未找到配置表数据文件" : "⚠ 未找到配置表数据");
            summary.set("config_import", vorn::Record{{"status", "not_found"}});
            log_line("\n--- 跳过时间序列数据导入 ---");
            log_line("⚠ 由于配置表导入失败，跳过时间序列数据导入");
            summary.set("tsdata_import", vorn::Record{{"status", "skipped"}, {"reason", "config_import_failed"}});
            // Thrown so that the catch below sets status "error", keeping the two sub-results
            // recorded just above.
            throw std::runtime_error("导出包中没有配置表数据，未导入任何数据");
        }

        vorn::Record config = config::import_tables(conn, document->skeleton(), &*document, clear_config_tables);
        summary.set("config_import", config);
        const std::int64_t success_count = config.get("success_count").int_or(0);
        const vorn::Value& failed_tables = config.get("failed_tables");
        const size_t failed_count = failed_tables.is_list() ? failed_tables.as_list().size() : 0;
        // Success needs at least one table and no failures. A result with success_count 0 and no
        // failed tables still stops the import.
        if (success_count > 0 && failed_count == 0) {
            log_line("✓ 配置表导入完全成功");
        } else {
            log_line("✗ 配置表导入存在失败: 成功" + std::to_string(success_count) + "个表, 失败" +
                     std::to_string(failed_count) + "个表");
            if (failed_count)
                for (const auto& t : failed_tables.as_list())
                    log_line("  - " + t.as_record().get("table_name").text_or("") + ": " +
                             t.as_record().get("error").text_or(""));
            throw std::runtime_error("配置表导入失败，停止后续导入");
        }

        // Only now that the configuration is in: a run that stopped before
        // leaves the time series as they were.
        if (clear_tsdata) {
            log_line("\n--- 清空时间序列数据 ---");
            series::require_autocommit(conn);
            series::exec(conn, "DELETE FROM tsdata");
            log_line("✓ 时间序列数据已清空");
        }

        log_line("\n--- 步骤3: 导入时间序列数据 ---");
        const std::vector<std::string> chunk_files = find_chunk_files(root);
        if (chunk_files.empty()) {
            log_line("⚠ 未找到时间序列数据文件");
            summary.set("tsdata_import", vorn::Record{{"status", "not_found"}});
        } else {
            log_line("找到 " + std::to_string(chunk_files.size()) + " 个npz文件");
            // The result is stored before its failures are checked, so the list of failed files
            // stays in the summary when the check below throws.
            summary.set("tsdata_import", import_tsdata_from_npz(conn, chunk_files, batch_size));
        }

        // Every chunk file must have loaded: the rows of the others stay, but
        // the import as a whole failed.
        if (const vorn::Record* ts = record_at(summary, "tsdata_import")) {
            const vorn::Value& failed = ts->get("failed_files");
            if (failed.is_list() && !failed.as_list().empty()) {
                std::string names;
                for (const auto& f : failed.as_list()) {
                    if (!names.empty()) names += ", ";
                    names += f.as_record().get("filename").text_or("");
                }
                throw std::runtime_error(std::to_string(failed.as_list().size()) + " 个时间序列文件导入失败: " + names);
            }
        }

        summary.set("status", "success");
        log_line("\n=== 完整导入成功 ===");
        if (const vorn::Record* c = record_at(summary, "config_import")) {
            const std::int64_t n = c->get("total_records").int_or(0);
            if (n) log_line("配置表: " + text::grouped(n) + " 条记录");
        }
        if (const vorn::Record* t = record_at(summary, "tsdata_import")) {
            const std::int64_t n = t->get("total_rows").int_or(0);
            if (n) log_line("时间序列: " + text::grouped(n) + " 行数据");
        }
    } catch (const std::exception& e) {
        log_line(std::string("✗ 导入过程中发生错误: ") + e.what());
        summary.set("status", "error");
        summary.set("error", std::string(kErrorPrefix) + e.what());
    }
    // Removing here writes the cleanup line before returning. The destructor then only unregisters
    // the directory.
    temp.remove();
    return summary;
}

}  // namespace ingestor
