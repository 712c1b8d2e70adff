// Helpers of the browser's server tests: a scratch family database with a
// shared connection, waits on the pane's loads, log capture.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sheetbook/vornmultitablewidget.h"
#include "storelink/connection.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/logcapture.h"
#include "vorntest/params.h"
#include "vorntest/server.h"

namespace sheettest {

using vorntest::LogCapture;

inline std::shared_ptr<PostgreSQLConnection> open_shared(const std::string& database) {
    auto c = std::make_shared<PostgreSQLConnection>(vorntest::connection_params(database));
    c->connect(10);
    return c;
}

// Whether the load of `table` has ended within `timeout_ms` (events keep flowing meanwhile).
inline bool load_ends(const VORNMultiTableWidget& pane, const QString& table, int timeout_ms = 20000) {
    return vorntest::wait_until([&] { return !pane.is_loading(table); }, timeout_ms);
}

// Whether a statement of the database waits for a lock on the server.
inline bool statement_waits_for_lock(const std::string& database) {
    auto admin = vorntest::connect("postgres");
    return vorntest::wait_until([&] {
        return vorntest::scalar(admin.get(),
                                "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
                                    database + "'") != "0";
    });
}

}  // namespace sheettest
