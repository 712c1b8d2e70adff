// 连接测试线程: one connection test of the login dialog, run away from the
// GUI thread. Opens a connection from the record, reads the server version
// and the names of the family's databases, closes the connection and reports
// the outcome once through test_completed.
#pragma once
#include <QString>
#include <QStringList>
#include <QThread>

#include "storelink/connection.h"

class ConnectionTestThread : public QThread {
    Q_OBJECT
public:
    // Keeps a copy of the record; starts nothing.
    explicit ConnectionTestThread(const ConnectionParams& connection_params);

    const ConnectionParams& params() const { return connection_params_; }

signals:
    // Emitted exactly once per run, as the last step of run(). On failure the
    // list is empty and the message begins with "连接失败:\n".
    void test_completed(bool success, const QString& message, const QStringList& databases);

protected:
    void run() override;

private:
    const ConnectionParams connection_params_;
};

namespace signonbox {

// Server-side limit for each statement of the test, so that a server that
// accepts the connection and then stalls ends the test too.
constexpr int kTestStatementTimeoutMs = 10000;

// The family query: databases whose name starts with lower-case "vorn" and
// that are not templates, in the server's order of names.
extern const char* const kFamilyQuery;

}  // namespace signonbox
