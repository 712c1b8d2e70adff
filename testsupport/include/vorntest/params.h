// The test server as a connection-parameter record of the access layer.
// Header-only: tests that include it link storelink themselves.
#pragma once
#include <string>

#include "storelink/connection.h"
#include "vorntest/server.h"

namespace vorntest {

inline ConnectionParams connection_params(const std::string& database = "postgres") {
    const ServerParams s = server();
    ConnectionParams p;
    p.host = s.host;
    p.port = s.port;
    p.user = s.user;
    p.password = s.password;
    p.database = database;
    return p;
}

}  // namespace vorntest
