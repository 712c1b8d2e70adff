/*
 * Turns the program's arguments and the libpq environment into an Options value. The four PG
 * variables fill the fields first, and command-line values then replace them. The port text and
 * the database name are checked only after both sources have been read.
 */
#include "options.h"

#include <optional>
#include <stdexcept>

#include "vorn/dbname.h"
#include "vorn/options.h"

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

Options parse_options(const std::vector<std::string>& args, const std::function<std::string(const char*)>& env) {
    Options o;
    // The port stays text until both sources are read, so a PGPORT value that --port replaces is
    // never parsed.
    std::string port_text;
    if (std::string v = env("PGHOST"); !v.empty()) o.host = v;
    if (std::string v = env("PGPORT"); !v.empty()) port_text = v;
    if (std::string v = env("PGUSER"); !v.empty()) o.user = v;
    if (std::string v = env("PGDATABASE"); !v.empty()) o.dbname = v;

    // The last branch stands for --dbname, the fourth value key handed to read_options.
    const auto take = [&](const std::string& key, const std::optional<std::string>& value) {
        if (key == "--host") o.host = *value;
        else if (key == "--port") port_text = *value;
        else if (key == "--user") o.user = *value;
        else o.dbname = *value;
    };
    // A false result is taken as a request for help, so the port and name checks below are
    // skipped.
    if (!vorn::cli::read_options(args, {{"--host", "--port", "--user", "--dbname"}, {}}, take)) {
        o.help = true;
        return o;
    }
    if (!port_text.empty()) o.port = vorn::cli::port_number(port_text);
    // Reached by an explicit empty --dbname value, since an empty PGDATABASE leaves the default in
    // place.
    if (o.dbname.empty()) throw std::invalid_argument("--dbname needs a database name");
    // The server would open another database than the one named.
    if (const std::string error = vorn::database_name_error(o.dbname); !error.empty())
        throw std::invalid_argument(error);
    return o;
}

}  // namespace browserdemo
