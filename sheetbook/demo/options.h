// Command-line options of vorn-browser-demo: --host, --port, --user and
// --dbname, each falling back to the libpq environment (PGHOST, PGPORT,
// PGUSER, PGDATABASE) and then to the window's defaults. There is no
// password option: the password comes from PGPASSWORD or the libpq password
// file, which the client library reads itself when the form's field is empty.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace browserdemo {

struct Options {
    std::string host = "localhost";
    int port = 22400;
    std::string user = "postgres";
    std::string dbname = "vorn_default";
    bool help = false;
};

extern const char* const kUsage;

// Reads the options; `env` looks up an environment variable ("" when unset).
// Throws std::invalid_argument with a one-line message for a usage error.
Options parse_options(const std::vector<std::string>& args,
                      const std::function<std::string(const char*)>& env);

}  // namespace browserdemo
