// The stand-alone import: settings in, one connection, one import, a summary.
#include <filesystem>
#include <mutex>
#include <optional>

#include "ingestor/config_import.h"
#include "ingestor/series.h"
#include "package/textforms.h"
#include "series/text.h"
#include "vorn/dbname.h"
#include "vorn/linesink.h"
#include "vorn/pq.h"

namespace ingestor {

namespace {

using vorn::log_line;

const std::string kRule(50, '=');

// The cancel handle of the connection main() is using, for interrupt_import().
struct CancelTarget {
    std::mutex mutex;
    // Null while no connection is open. It is set and cleared only under mutex and read by
    // cancel_running_statement.
    PGcancel* cancel = nullptr;
};

CancelTarget& cancel_target() {
    static CancelTarget t;
    return t;
}

// Owns main()'s connection: closes it and drops its cancel handle.
class Connection {
public:
    explicit Connection(const TargetDbConfig& cfg) {
        vorn::pq::ConnectionFields fields;
        fields.host = cfg.host;
        fields.port = cfg.port;
        fields.user = cfg.user;
        fields.dbname = cfg.dbname;
        // What this program writes must not depend on the server's settings:
        // the connection comes with the fixed session settings.
        conn_ = vorn::pq::connect(fields);
        auto& t = cancel_target();
        std::lock_guard<std::mutex> lock(t.mutex);
        // Taken once per connection; close() frees it under the same lock.
        t.cancel = PQgetCancel(conn_.get());
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* get() const { return conn_.get(); }
    void close() {
        if (!conn_) return;
        {
            auto& t = cancel_target();
            std::lock_guard<std::mutex> lock(t.mutex);
            // Freed before the connection is reset, so cancel_running_statement never uses the
            // handle of a closed connection.
            if (t.cancel) PQfreeCancel(t.cancel);
            t.cancel = nullptr;
        }
        conn_.reset();
    }

private:
    vorn::pq::Conn conn_;
};

// Gives null for a missing key, a value that is not a record, or an empty record, so callers skip
// all three cases alike.
const vorn::Record* record_at(const vorn::Record& r, const char* key) {
    const vorn::Value* v = r.find(key);
    return v && v->is_record() && !v->as_record().empty() ? &v->as_record() : nullptr;
}

}  // namespace

// Asks the server to cancel the statement running on main()'s connection, if one is open; the
// error text that PQcancel writes is ignored.
void cancel_running_statement() noexcept {
    auto& t = cancel_target();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.cancel) {
        char err[256];
        PQcancel(t.cancel, err, sizeof err);
    }
}

// Returns true only when the chosen import reports status "success". A missing file, a refused
// database name, a failed connection, an unknown type or a thrown error each give false.
bool main(const ImportSettings& settings) {
    const std::string& file = settings.export_file;
    const ImportOptions& options = settings.import_options;
    log_line("VORN完整导入工具");
    log_line(kRule);

    std::error_code ec;
    // Passing an error_code makes a file that cannot be checked count as missing instead of
    // throwing.
    if (!std::filesystem::exists(file, ec)) {
        log_line("✗ 导入文件不存在: " + file);
        return false;
    }
    // The type "auto" is resolved from the file; any other value is used as given and checked
    // below.
    const std::string type = options.import_type == "auto" ? detect_import_type(file) : options.import_type;
    log_line("导入文件: " + file);
    log_line("导入类型: " + type);

    std::optional<Connection> conn;
    try {
        // A longer name would be cut by the server and reach another database.
        if (const std::string refusal = vorn::database_name_error(settings.target_db_config.dbname); !refusal.empty())
            throw std::runtime_error(refusal);
        // Connects only after the name check passes; a connect failure lands in the same catch.
        conn.emplace(settings.target_db_config);
        log_line("✓ 数据库连接成功");
    } catch (const std::exception& e) {
        log_line("✗ 连接失败: " + vorn::pq::one_line(e.what()));
        return false;
    }

    bool ok = false;
    try {
        vorn::Record result;
        if (type == "complete") {
            result = import_complete_vorn(conn->get(), file, options.clear_config_tables, options.clear_tsdata,
                                          options.batch_size);
        } else if (type == "config_only") {
            result = import_config_only(conn->get(), file, options.clear_config_tables);
        } else {
            log_line("✗ 不支持的导入类型: " + type);
            conn->close();
            log_line("✓ 数据库连接已关闭");
            return false;
        }
        log_line("\n" + kRule);
        // A result without a text status counts as a failure.
        if (result.get("status").text_or("") == "success") {
            ok = true;
            log_line("🎉 导入成功！");
            if (const vorn::Record* c = record_at(result, "config_import")) {
                const std::int64_t n = c->get("total_records").int_or(0);
                // A count that is 0 or missing prints no line.
                if (n) log_line("📊 配置表: " + text::grouped(n) + " 条记录");
            }
            if (const vorn::Record* t = record_at(result, "tsdata_import")) {
                const std::int64_t n = t->get("total_rows").int_or(0);
                if (n) log_line("📈 时间序列: " + text::grouped(n) + " 行数据");
            }
        } else {
            const vorn::Value* error = result.find("error");
            log_line("❌ 导入失败: " + (error && error->is_text() ? error->as_text() : std::string("未知错误")));
        }
    } catch (const std::exception& e) {
        ok = false;
        log_line(std::string("✗ 导入过程中发生错误: ") + e.what());
    }
    // Closes on every path that reaches here. The destructor would also close, and close() does
    // nothing the second time.
    conn->close();
    log_line("✓ 数据库连接已关闭");
    return ok;
}

// Returns 0 only when validation grades the file "excellent" or "good" and main() succeeds;
// otherwise it returns 1.
int run_standalone(const ImportSettings& settings) {
    // A configuration document has no package parts to report on: its check
    // prints its own summary.
    const bool document = is_config_document(settings.export_file);
    const std::string kind = document ? "配置文件" : "导出包";
    const vorn::Record validation = validate_import_file(settings.export_file);
    const std::string grade = validation.get("overall_status").text_or("");
    if (grade != "excellent" && grade != "good") {
        log_line("✗ " + kind + "验证失败: " + grade);
        return 1;
    }
    log_line("✓ " + kind + "验证成功: " + settings.export_file);
    log_line("result = " + validation.repr());
    if (!document) print_validation_report(validation);
    return main(settings) ? 0 : 1;
}

}  // namespace ingestor
