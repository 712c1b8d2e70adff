#pragma once
// Which rows of pg_stat_activity count as another session of a database, as
// conditions over the view's columns `backend_type`, `usesysid` and
// `application_name`.
#include <string_view>

namespace storelink {

// The client sessions: the ones that are listed, counted and ended.
// Background workers (the time-series extension's job scheduler runs as one in
// every family database, as a superuser) are no client sessions: a role that
// is not a superuser could not end them, and the server stops them itself when
// the database is dropped.
constexpr std::string_view kClientSessionRule = "backend_type = 'client backend'";

// What the server counts when it copies or drops the database: the client
// sessions, and every session whose kind the signed-in role is not shown (a
// role that is not a superuser sees other roles' sessions with no backend
// type). Left out are the extension's scheduler, which runs as a superuser
// under its own application name and which the extension stops before a copy
// or a drop, and sessions of no role (autovacuum workers), which the server
// asks to leave and waits for.
constexpr std::string_view kServerCountedRule =
    "(backend_type = 'client backend' OR (backend_type IS NULL AND usesysid IS NOT NULL AND NOT ("
    "application_name IS NOT DISTINCT FROM 'TimescaleDB Background Worker Scheduler' "
    "AND usesysid IN (SELECT oid FROM pg_roles WHERE rolsuper))))";

}  // namespace storelink
