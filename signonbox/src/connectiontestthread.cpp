/*
 * Runs one connection test on the worker thread and gathers the server version and the family's
 * database names. run() returns nothing: every outcome, including an error, becomes one
 * test_completed emission at its end.
 */
#include "signonbox/connectiontestthread.h"

#include <exception>
#include <string>

namespace signonbox {
const char* const kFamilyQuery =
    "SELECT datname\n"
    "FROM pg_database\n"
    "WHERE datname LIKE 'vorn%'\n"
    "AND datistemplate = false\n"
    "ORDER BY datname";
}  // namespace signonbox

ConnectionTestThread::ConnectionTestThread(const ConnectionParams& connection_params)
    : QThread(nullptr), connection_params_(connection_params) {}

void ConnectionTestThread::run() {
    bool success = false;
    QString message;
    QStringList names;
    try {
        // The connection lives in this scope only: leaving it, normally or
        // through an error, closes whatever is still open.
        PostgreSQLConnection conn(connection_params_);
        conn.connect(10.0);
        // The third argument false makes the setting last for the whole session, so it also covers
        // the two queries below.
        conn.execute_query("SELECT set_config('statement_timeout', '" +
                           std::to_string(signonbox::kTestStatementTimeoutMs) + "', false)");

        const QueryResult version_result = conn.execute_query("SELECT version()");
        // Kept when the result has no row or its first row has no column.
        QString version = QStringLiteral("未知版本");
        if (!version_result.formatted_rows.empty() && !version_result.formatted_rows.front().empty())
            version = QString::fromStdString(version_result.formatted_rows.front().front());

        const QueryResult family = conn.execute_query(signonbox::kFamilyQuery);
        for (const auto& row : family.formatted_rows)
            if (!row.empty()) names << QString::fromStdString(row.front());

        conn.disconnect();
        message = QStringLiteral("连接成功！\n数据库版本: %1\n找到 %2 个VORN数据库").arg(version, QString::number(names.size()));
        success = true;
    } catch (const std::exception& e) {
        message = QStringLiteral("连接失败:\n") + QString::fromStdString(e.what());
        // An error after names were collected, for example in disconnect(), must not leave names
        // behind on failure.
        names.clear();
    } catch (...) {
        message = QStringLiteral("连接失败:\n未知错误");
        names.clear();
    }
    // Outside the try, so it runs exactly once whether the body finished or threw.
    emit test_completed(success, message, names);
}
