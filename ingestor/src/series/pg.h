// Small libpq frame of the time-series import: statements with text
// parameters and the copy-in of one buffer, over the common libpq helper.
#pragma once
#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorn/pq.h"

namespace ingestor::series {

using vorn::pq::Result;

// Runs a statement with text parameters; throws LoadError with the message
// when it does not end with `expected`.
Result exec(PGconn* conn, const std::string& sql, const std::vector<std::string>& params = {},
            ExecStatusType expected = PGRES_COMMAND_OK);

// Throws LoadError unless the connection is open and idle (no transaction in
// progress): the state in which every statement commits on its own.
void require_autocommit(PGconn* conn);

// Runs `copy_sql` (a COPY ... FROM STDIN), sends `data` in one piece, ends the
// data and waits for the statement's result. Throws LoadError on failure,
// leaving the connection idle (or in its failed transaction).
void copy_in(PGconn* conn, const std::string& copy_sql, std::string_view data);

}  // namespace ingestor::series
