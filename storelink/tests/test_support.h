// Small helpers shared by the access layer's server tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storelink/connection.h"
#include "vorn/linesink.h"
#include "vorntest/params.h"
#include "vorntest/server.h"

namespace storetest {

inline ConnectionParams params_for(const std::string& database) { return vorntest::connection_params(database); }

// A connected instance for a database of the test server.
inline std::unique_ptr<PostgreSQLConnection> open(const std::string& database = "postgres") {
    auto c = std::make_unique<PostgreSQLConnection>(params_for(database));
    c->connect(10);
    return c;
}

// The text of the error that body() raises ("" when it raises none).
template <typename F>
std::string error_of(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() : sink_([this](std::string_view line) { lines.emplace_back(line); }) {}
    std::vector<std::string> lines;

private:
    vorn::ScopedLineSink sink_;
};

inline bool database_exists(const std::string& name) {
    auto c = vorntest::connect("postgres");
    const char* v[] = {name.c_str()};
    PGresult* r = PQexecParams(c.get(), "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, v, nullptr, nullptr, 0);
    const bool found = PQntuples(r) > 0;
    PQclear(r);
    return found;
}

}  // namespace storetest
