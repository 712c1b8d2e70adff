#include "options.h"

#include <stdexcept>

#include "vorn/dbname.h"

namespace browserdemo {

const char* const kUsage =
    "Usage: vorn-browser-demo [OPTIONS]\n"
    "Shows the multi-table browser over one database of the VORN family.\n"
    "\n"
    "Options:\n"
    "  --host HOST      server host (PGHOST, default localhost)\n"
    "  --port PORT      server port (PGPORT, default 22400)\n"
    "  --user USER      user name (PGUSER, default postgres)\n"
    "  --dbname NAME    database to open (PGDATABASE, default vorn_default)\n"
    "  --help           show this text\n"
    "\n"
    "The password is read from PGPASSWORD or the libpq password file; there is no option for it.\n"
    "Exit status: 0 when the window was closed, 1 when the program failed, 2 on a usage error.\n";

namespace {

int port_of(const std::string& text) {
    int v = 0;
    bool ok = !text.empty() && text.size() <= 5;
    for (char c : text) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + (c - '0');
    }
    if (!ok || v < 1 || v > 65535) throw std::invalid_argument("invalid port: " + text);
    return v;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args, const std::function<std::string(const char*)>& env) {
    Options o;
    std::string port_text;
    if (std::string v = env("PGHOST"); !v.empty()) o.host = v;
    if (std::string v = env("PGPORT"); !v.empty()) port_text = v;
    if (std::string v = env("PGUSER"); !v.empty()) o.user = v;
    if (std::string v = env("PGDATABASE"); !v.empty()) o.dbname = v;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        }
        std::string key = arg, value;
        bool has_value = false;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            key = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        if (key != "--host" && key != "--port" && key != "--user" && key != "--dbname")
            throw std::invalid_argument("unknown option " + key);
        if (!has_value) {
            if (i + 1 >= args.size()) throw std::invalid_argument(key + " needs a value");
            value = args[++i];
        }
        if (key == "--host") o.host = value;
        else if (key == "--port") port_text = value;
        else if (key == "--user") o.user = value;
        else o.dbname = value;
    }
    if (!port_text.empty()) o.port = port_of(port_text);
    if (o.dbname.empty()) throw std::invalid_argument("--dbname needs a database name");
    // The server would open another database than the one named.
    if (const std::string error = vorn::database_name_error(o.dbname); !error.empty())
        throw std::invalid_argument(error);
    return o;
}

}  // namespace browserdemo
