/*
 * Holds the worker bodies behind export and create-and-import, plus the text form of date-times
 * they share. run_export opens a connection, passes the time window and options to the packager,
 * and reports progress, the summary or an error through its channel. run_import checks the name
 * and file before touching the server. It then creates the database from a template, installs
 * policies on a best-effort basis, connects to the new database and imports. Stages and lines go
 * through its channel, and an ImportSinkScope sends its thread's log lines there too.
 */
#include "transferruns.h"

#include <QRegularExpression>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "emitwriter.h"
#include "ingestor/config_import.h"
#include "ingestor/package.h"
#include "ingestor/series.h"
#include "packager/packager.h"
#include "storelink/connection.h"
#include "vorn/dbname.h"
#include "vorn/floattext.h"
#include "vorn/linesink.h"
#include "vorn/pq.h"

namespace catalogpanel::workers {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The window bound as the server must read it: the desktop's wall-clock time
// with the desktop's UTC offset for that moment, so the window does not move
// with the session's time zone.
packager::DateTime bound(const vorn::Value& text) {
    // The text is parsed as local time, so offsetFromUtc gives the desktop's offset for that date,
    // which can differ across a daylight-saving change. Text that does not parse throws.
    const QDateTime dt = date_time_from_text(q(text.text_or({})));
    if (!dt.isValid()) throw std::runtime_error("无效的时间: " + text.text_or({}));
    packager::DateTime out;
    out.year = dt.date().year();
    out.month = dt.date().month();
    out.day = dt.date().day();
    out.hour = dt.time().hour();
    out.minute = dt.time().minute();
    out.second = dt.time().second();
    out.microsecond = dt.time().msec() * 1000;
    out.utc_offset_seconds = dt.offsetFromUtc();
    return out;
}

bool exists_database(PGconn* conn, const std::string& name) {
    const char* values[] = {name.c_str()};
    // The name is a bound parameter, not spliced into the SQL. A failed query throws with the
    // server's message.
    vorn::pq::Result res(
        PQexecParams(conn, "SELECT 1 FROM pg_database WHERE datname=$1", 1, nullptr, values, nullptr, nullptr, 0));
    if (!vorn::pq::ok(res.get())) throw std::runtime_error(vorn::pq::server_message(res.get(), conn));
    return PQntuples(res.get()) > 0;
}

void exec_command(PGconn* conn, const std::string& sql) {
    vorn::pq::Result res(PQexec(conn, sql.c_str()));
    if (!vorn::pq::ok(res.get())) throw std::runtime_error(vorn::pq::server_message(res.get(), conn));
}

// A connect time-out, so a server that accepts and never answers cannot
// hold a run (and the main window's close, which waits for it) for ever.
constexpr double kConnectTimeout = 30.0;

std::unique_ptr<PostgreSQLConnection> open(const ConnectionParams& p) {
    auto c = std::make_unique<PostgreSQLConnection>(p);
    c->connect(kConnectTimeout);
    return c;
}

// The server fields of an import record, for the database `dbname`.
ConnectionParams server_of(const vorn::Record& p, const std::string& dbname) {
    ConnectionParams c;
    // Missing fields fall back to localhost, the default port, user postgres and an empty
    // password. The database always comes from dbname.
    c.host = p.get("host").text_or("localhost");
    c.port = int(p.get("port").int_or(vorn::pq::kDefaultPort));
    c.user = p.get("user").text_or("postgres");
    c.password = p.get("password").text_or("");
    c.database = dbname;
    return c;
}

}  // namespace

QString date_time_text(const QDateTime& value) {
    QString text = value.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const int ms = value.time().msec();
    // The fraction is written only when it is nonzero: 123 ms gives ".123000", and a whole second
    // gets no fraction.
    if (ms != 0) text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return text;
}

QDateTime date_time_from_text(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{6}))?$"));
    const auto m = form.match(text);
    if (!m.hasMatch()) return {};
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Six fraction digits are read as microseconds and divided by 1000, so ".123000" and ".123999"
    // both become 123 ms. Text that does not match the exact form gives an invalid QDateTime.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     m.captured(7).isEmpty() ? 0 : m.captured(7).toInt() / 1000);
    return QDateTime(date, time, Qt::LocalTime);
}

QString file_name_part(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // Only '/' counts as a separator; a path without one is returned whole.
    return slash < 0 ? path : path.mid(slash + 1);
}

void run_export(const ExportJob& job, const ExportChannel& out) {
    // Marks this thread so that its log lines stay out of any import run's log while both are
    // active.
    ExportThreadScope console_lines;
    std::unique_ptr<PostgreSQLConnection> conn;
    try {
        conn = open(job.connection);
        const vorn::Value& name = job.params.get("export_name");
        std::optional<std::string> export_name;
        // A non-text export_name is passed as no name at all.
        if (name.is_text()) export_name = name.as_text();
        const vorn::Record summary = packager::export_vorn_optimized(
            conn->connection(), bound(job.params.get("start")), bound(job.params.get("end")),
            job.params.get("output_dir").text_or("vorn_complete_exports"), export_name,
            [&](const vorn::Record& info) { out.progress(info); });
        out.finished(summary);
    } catch (const std::exception& e) {
        vorn::log_line(std::string("Error in start_export: ") + e.what());
        out.error(QString::fromUtf8(e.what()));
    }
    // The connection is closed after success and failure alike. A failing disconnect is ignored,
    // and its notice is skipped.
    if (conn && conn->is_connected()) {
        try {
            conn->disconnect();
            out.append(QStringLiteral("导出连接已关闭"));
        } catch (...) {
        }
    }
}

void run_import(const vorn::Record& params, const ImportChannel& out, const std::string& template_name) {
    out.append(QStringLiteral("开始创建数据库并导入..."));
    const std::string database_name = params.get("database_name").text_or({});
    const std::string zip_file = params.get("zip_file").text_or({});
    const bool clear_config = params.get("clear_config").bool_or(false);
    const bool clear_ts = params.get("clear_ts").bool_or(false);
    const std::int64_t batch_size = params.get("batch_size").int_or(50000);
    // The checks below use the trimmed name; the untrimmed database_name appears only in the
    // stderr failure line.
    const QString safe_name = QString::fromStdString(database_name).trimmed();

    std::unique_ptr<PostgreSQLConnection> admin;
    std::unique_ptr<PostgreSQLConnection> target;
    bool created = false;
    bool import_started = false;
    {
        ImportSinkScope sink(std::make_shared<EmitWriter>(out.append));
        try {
            // Everything that can be decided without the server comes first:
            // a package that fails creates nothing.
            if (!safe_name.toLower().startsWith(QStringLiteral("vorn_")))
                throw std::runtime_error("数据库名称必须以 vorn_ 开头");
            // The prefix check lowercases first, so "VORN_a" passes. This pattern then rejects
            // spaces, dots and quotes before database_name_error has the last word.
            static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_-]+$"));
            if (!allowed.match(safe_name).hasMatch())
                throw std::runtime_error("数据库名称只能包含字母、数字、下划线或短横线");
            const std::string name = safe_name.toStdString();
            if (const std::string refusal = vorn::database_name_error(name); !refusal.empty())
                throw std::runtime_error(refusal);

            out.stage(vorn::Record{{"stage", "validating_package"}});
            // A configuration document (".json") is checked as one and
            // imported configuration-only; anything else as a package.
            const bool document = ingestor::is_config_document(zip_file);
            const std::string kind = document ? "配置文件" : "导出包";
            // Any overall_status other than excellent, good or warning fails the run before any
            // connection is made, including a non-text one shown via repr.
            const vorn::Record validation = ingestor::validate_import_file(zip_file);
            const vorn::Value& grade = validation.get("overall_status");
            const std::string status = grade.is_text() ? grade.as_text() : grade.repr();
            if (status != "excellent" && status != "good" && status != "warning")
                throw std::runtime_error(kind + "验证失败: 状态 " + status);
            out.append(q(kind + "验证通过"));
            out.append(QStringLiteral("%1: %2 大小: %3MB")
                           .arg(document ? QStringLiteral("配置文件") : QStringLiteral("ZIP文件"),
                                file_name_part(q(zip_file)),
                                q(vorn::float_text(validation.get("file_size_mb").double_or(0.0)))));
            // Only "complete" gets the full import below; every other detected type is imported
            // configuration-only.
            const std::string import_type = ingestor::detect_import_type(zip_file);
            out.append(QStringLiteral("检测导入类型: %1").arg(q(import_type)));

            out.stage(vorn::Record{{"stage", "creating_db"}});
            // This connection to the postgres database stays open until the run ends, through the
            // whole import.
            admin = open(server_of(params, "postgres"));
            // The order is: the target must be absent, then the template must be present. CREATE
            // DATABASE quotes both names as identifiers.
            if (exists_database(admin->connection(), name))
                throw std::runtime_error("数据库已存在: " + name);
            if (!exists_database(admin->connection(), template_name))
                throw std::runtime_error("模板数据库 '" + template_name + "' 不存在");
            {
                PGconn* c = admin->connection();
                exec_command(c, "CREATE DATABASE " + vorn::pq::quote_identifier(c, name) + " TEMPLATE " +
                                    vorn::pq::quote_identifier(c, template_name));
            }
            // Set right after CREATE succeeds, so that the failure message below reports the
            // database as left on the server.
            created = true;
            // Policy installation is best effort: a connect failure or a failing install_policies
            // only adds a line. The policy connection is dropped when this try block ends.
            try {
                auto policy = open(server_of(params, name));
                try {
                    exec_command(policy->connection(), "SELECT install_policies();");
                    out.append(QStringLiteral("已在数据库 '%1' 上执行 install_policies()").arg(safe_name));
                } catch (const std::exception& e) {
                    out.append(QStringLiteral("注意: 在 '%1' 执行 install_policies() 失败: %2")
                                   .arg(safe_name, QString::fromUtf8(e.what())));
                }
            } catch (const std::exception& e) {
                out.append(QStringLiteral("警告: 无法连接到新数据库 '%1' 以执行策略: %2")
                               .arg(safe_name, QString::fromUtf8(e.what())));
            }
            out.append(QStringLiteral("数据库已创建(模板: %1): %2").arg(q(template_name), safe_name));

            out.stage(vorn::Record{{"stage", "connecting_new_db"}});
            target = open(server_of(params, name));
            out.append(QStringLiteral("连接新数据库成功"));

            out.stage(vorn::Record{{"stage", "importing"}});
            // Set before the import starts, so that any failure from here on is reported as a
            // partial import.
            import_started = true;
            vorn::Record result;
            if (import_type == "complete")
                result = ingestor::import_complete_vorn(target->connection(), zip_file, clear_config, clear_ts,
                                                        batch_size);
            else
                result = ingestor::import_config_only(target->connection(), zip_file, clear_config);
            // Any status other than success fails the run, quoting the error text or, if it is not
            // text, the whole result.
            if (result.get("status").text_or({}) != "success") {
                const vorn::Value& error = result.get("error");
                throw std::runtime_error("导入失败: " + (error.is_text() ? error.as_text() : result.repr()));
            }
            out.append(QStringLiteral("导入成功"));
            out.stage(vorn::Record{{"stage", "completed"}, {"summary", result}});
        } catch (const std::exception& e) {
            // Every failure, whether before or after creation, is printed to stderr and sent once
            // through error. A line follows saying what remains on the server.
            std::fprintf(stderr, "create-and-import of '%s' failed: %s\n", database_name.c_str(), e.what());
            out.error(QStringLiteral("导入出现错误: ") + QString::fromUtf8(e.what()));
            // Say plainly what the failed run left on the server.
            if (!created)
                out.append(QStringLiteral("数据库未创建: 服务器上没有任何改动"));
            else if (!import_started)
                out.append(QStringLiteral("数据库 '%1' 已创建但未导入任何数据 (模板的空副本), 它被保留在服务器上")
                               .arg(safe_name));
            else
                out.append(QStringLiteral("数据库 '%1' 已创建, 但导入未完成: 其中只有失败前写入的数据, 它被保留在服务器上")
                               .arg(safe_name));
        }
    }  // the earlier line sink is back from here on
    // The sink scope has ended, so lines logged while the connections are dropped go to the
    // earlier sink. The final line goes straight to the channel.
    target.reset();
    admin.reset();
    out.append(QStringLiteral("连接已关闭"));
}

}  // namespace catalogpanel::workers
