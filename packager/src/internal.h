// Helpers shared by the packager's sources.
#pragma once
#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "packager/packager.h"
#include "vorn/pq.h"

namespace packager::detail {

// 1234567 -> "1,234,567"
std::string grouped(std::int64_t n);
// Fixed-point with two decimals ("%.2f").
std::string two_decimals(double v);
// round(v, 2) with ties to even on the exact binary value.
double round2(double v);

// Parses the server's ISO text of a timestamptz ("2025-07-25 08:00:00.25+08")
// into its fields and offset; false when the text has another form.
bool parse_server_timestamptz(std::string_view text, DateTime& out);

// Creates a directory "<parent>/<prefix>XXXXXX" readable by the user alone.
std::string make_private_dir(const std::string& parent, const std::string& prefix);

// Accumulated stage times of the running export on this thread.
StageTimes& stage_times();

}  // namespace packager::detail
