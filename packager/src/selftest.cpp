// The module's self-tests: a complete export, the configuration export and the
// platform facilities the writer relies on.
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal.h"
#include "vorn/floattext.h"
#include "vorn/linesink.h"

namespace packager {

namespace fs = std::filesystem;
using vorn::List;
using vorn::Record;
using vorn::Value;

namespace {

using vorn::pq::Conn;

// A driver connection from the settings, with the fixed session settings;
// throws with the client library's message when it cannot be opened. The
// password never appears in a message.
Conn open_connection(const SelfTestSettings& s) {
    // Any exception from the driver is rethrown as std::runtime_error, with a fixed prefix added
    // to its message.
    try {
        return vorn::pq::connect(s);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("数据库连接失败: ") + e.what());
    }
}

const Value& required(const Record& r, std::string_view key) {
    // Throws with the missing key's name, so a summary without a required field ends in the
    // caller's catch.
    const Value* v = r.find(key);
    if (!v) throw std::runtime_error("结果缺少字段: " + std::string(key));
    return *v;
}

}  // namespace

// Runs the optimized export over a fixed time range into settings.output_dir and logs the
// summary's main figures. Returns true only when the export reports success.
bool test_export_complete_vorn_optimized(const SelfTestSettings& settings) {
    vorn::log_line("=== 开始测试优化的完整VORN导出 ===");
    // Opened outside the try, so a failed connection is not logged here but reaches the caller as
    // an exception.
    Conn conn = open_connection(settings);  // an error goes on to the caller
    vorn::log_line("✓ 数据库连接成功");
    DateTime start{2025, 7, 25, 8, 0, 0, 0, std::nullopt};
    DateTime end{2025, 8, 1, 8, 0, 0, 0, std::nullopt};
    // Stays false unless the summary's status is the text "success"; an error caught below also
    // leaves it false.
    bool ok = false;
    try {
        const Record summary = export_vorn_optimized(conn.get(), start, end, settings.output_dir);
        const Value& status = required(summary, "status");
        if (status.is_text() && status.as_text() == "success") {
            ok = true;
            vorn::log_line("\n=== 优化导出成功 ===");
            vorn::log_line("导出文件: " + required(summary, "final_zip_path").as_text());
            vorn::log_line("文件大小: " + detail::two_decimals(required(summary, "total_size_mb").as_double()) + " MB");
            const Value& config = required(summary, "config_export");
            // Each section is printed only when its value is a non-empty record. Inside it, int_or
            // gives 0 for a missing field, unlike required, which throws.
            if (config.is_record() && !config.as_record().empty()) {
                const Record& c = config.as_record();
                vorn::log_line("\n配置表导出:");
                vorn::log_line("  总表数: " + std::to_string(c.get("total_tables").int_or(0)));
                vorn::log_line("  总记录数: " + detail::grouped(c.get("total_records").int_or(0)));
                if (const Value* t = c.find("tables"); t && t->is_record())
                    for (const auto& [name, n] : t->as_record())
                        vorn::log_line("    " + name + ": " + detail::grouped(n.int_or(0)) + " 条");
            }
            const Value& ts = required(summary, "tsdata_export");
            if (ts.is_record() && !ts.as_record().empty()) {
                const Record& t = ts.as_record();
                // Counts the entries of a list field, giving 0 when the key is absent or holds
                // something other than a list.
                auto list_size = [&](std::string_view key) {
                    const Value* v = t.find(key);
                    return v && v->is_list() ? v->as_list().size() : size_t{0};
                };
                vorn::log_line("\n时间序列数据导出:");
                vorn::log_line("  总chunks: " + std::to_string(t.get("total_chunks").int_or(0)));
                vorn::log_line("  导出chunks: " + std::to_string(list_size("exported_chunks")));
                vorn::log_line("  总行数: " + detail::grouped(t.get("total_rows").int_or(0)));
                vorn::log_line("  导出文件数: " + std::to_string(list_size("exported_files")));
            }
        } else {
            vorn::log_line("\n=== 导出失败 ===");
            vorn::log_line("错误信息: " + summary.get("message").text_or("未知错误"));
        }
    } catch (const std::exception& e) {
        ok = false;
        vorn::log_line(std::string("测试过程中发生错误: ") + e.what());
    }
    // Reached both after success and after a logged error, so the connection is closed in both
    // cases.
    conn.reset();
    vorn::log_line("✓ 数据库连接已断开");
    return ok;
}

SelfTestSettings config_self_test_settings() {
    // Default settings, with only the output directory replaced.
    SelfTestSettings s;
    s.output_dir = "config_exports222";
    return s;
}

// Same flow as the full export test, but for the configuration export, and it returns nothing: the
// outcome is only logged.
void test_export_config(const SelfTestSettings& settings) {
    vorn::log_line("=== 开始测试VORN配置表导出 ===");
    Conn conn = open_connection(settings);
    vorn::log_line("✓ 数据库连接成功");
    try {
        // Every field read here goes through required, so a missing field is reported through the
        // catch below rather than shown as a default.
        const Record result = export_vorn_config(conn.get(), settings.output_dir);
        const Value& status = required(result, "status");
        if (status.is_text() && status.as_text() == "success") {
            vorn::log_line("\n=== 导出成功 ===");
            vorn::log_line("输出文件: " + required(result, "output_file").as_text());
            vorn::log_line("总表数: " + std::to_string(required(result, "total_tables").as_int()));
            vorn::log_line("成功导出: " + std::to_string(required(result, "successful_exports").as_int()) + " 个表");
            vorn::log_line("总记录数: " + detail::grouped(required(result, "total_records").as_int()));
            vorn::log_line("文件大小: " + vorn::float_text(required(result, "file_size_kb").as_double()) + " KB");
            vorn::log_line("\n各表记录数:");
            for (const auto& [name, n] : required(result, "tables").as_record())
                vorn::log_line("  " + name + ": " + detail::grouped(n.as_int()) + " 条");
        } else {
            vorn::log_line("\n=== 导出失败 ===");
            vorn::log_line("错误信息: " + required(result, "message").as_text());
        }
    } catch (const std::exception& e) {
        vorn::log_line(std::string("测试过程中发生错误: ") + e.what());
    }
    conn.reset();
    vorn::log_line("✓ 数据库连接已断开");
}

Record get_platform_info() {
    struct utsname u {};
    std::string system = "unknown";
    // If uname fails, the system stays "unknown".
    if (uname(&u) == 0) system = u.sysname;
    std::string version;
#if defined(__clang__)
    version = std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
              std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    version = std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
              std::to_string(__GNUC_PATCHLEVEL__);
#else
    version = "0.0.0";
#endif
    // Architecture is the pointer width in bits, so 8-byte pointers give "64bit".
    return Record{{"system", system},
                  {"cxx_runtime_version", version},
                  {"architecture", std::to_string(sizeof(void*) * 8) + "bit"}};
}

// Creates a private directory under the system temporary path and writes a small file in it. It
// then logs how create_safe_filename maps sample names and checks that a string survives a
// stringstream round trip. A failure is logged and returns false.
bool test_platform_compatibility() {
    const Record info = get_platform_info();
    vorn::log_line("=== 平台兼容性测试 ===");
    vorn::log_line("操作系统: " + info.get("system").as_text());
    vorn::log_line("C++版本: " + info.get("cxx_runtime_version").as_text());
    vorn::log_line("架构: " + info.get("architecture").as_text());
    try {
        const std::string dir = detail::make_private_dir(fs::temp_directory_path().string(), "vorn_test_");
        vorn::log_line("✓ 临时目录创建成功: " + dir);
        {
            std::ofstream f(dir + "/test.txt", std::ios::binary);
            f << "test";
            f.close();
            // Checked after close, so a failed flush also fails the test.
            if (!f) throw std::runtime_error("cannot write " + dir + "/test.txt");
        }
        vorn::log_line("✓ 文件创建成功");
        // "chunk/name" becomes "chunk_name", while "chunk.name" stays as it is, because only
        // leading and trailing dots are trimmed.
        for (const char* n : {"chunk.name", "chunk/name", "chunk\\name", "chunk:name", "chunk*name"})
            vorn::log_line(std::string("✓ 文件名转换: '") + n + "' -> '" + create_safe_filename(n) + "'");
        std::stringstream buffer;
        const std::string data = "Hello, World!";
        buffer.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Rewinds the read position, which is kept apart from the write position, so reading
        // starts at the first byte.
        buffer.seekg(0);
        const std::string back((std::istreambuf_iterator<char>(buffer)), std::istreambuf_iterator<char>());
        if (back != data) {
            vorn::log_line("✗ 内存缓冲区操作异常");
            return false;
        }
        vorn::log_line("✓ 内存缓冲区操作正常");
        fs::remove_all(dir);
        vorn::log_line("✓ 临时目录清理成功");
        return true;
    } catch (const std::exception& e) {
        vorn::log_line(std::string("✗ 平台兼容性测试失败: ") + e.what());
        return false;
    }
}

}  // namespace packager
