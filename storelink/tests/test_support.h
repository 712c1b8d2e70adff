// Small helpers shared by the access layer's server tests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "storelink/connection.h"
#include "vorn/linesink.h"
#include "vorntest/logcapture.h"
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
using vorntest::LogCapture;

using vorntest::database_exists;

using vorntest::client_sessions;

// Whether done() came true within five seconds of asking again and again.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The session count once it has reached `expected`, or the last count seen
// after five seconds. A backend whose client has gone away leaves the
// activity view a moment after the socket closes, not at once.
inline std::string settled_sessions(const std::string& database, const std::string& expected) {
    auto admin = vorntest::connect("postgres");
    std::string n;
    eventually([&] { return (n = client_sessions(admin.get(), database)) == expected; });
    return n;
}

}  // namespace storetest
