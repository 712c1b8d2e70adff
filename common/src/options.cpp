/*
 * Reads command-line arguments and plain numbers for the tools. read_options walks the arguments
 * in order, splits the '--name=value' form, checks each name against the switch and valued lists,
 * and hands it with its optional value to the caller's callback. number_in parses bare decimal
 * digits within a range, and port_number turns a refusal into a UsageError.
 */
#include "vorn/options.h"

#include <algorithm>
#include <cstdlib>

namespace vorn::cli {

namespace {

bool listed(const std::vector<std::string_view>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Returns false as soon as help is seen; options before it have already gone to take, and later
// ones are never checked. A UsageError thrown inside take leaves this function like the reader's
// own errors.
bool read_options(const std::vector<std::string>& args, const OptionNames& names, const TakeOption& take) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") return false;
        std::string name = arg;
        std::optional<std::string> value;
        // Only names starting with '--' split, at the first '=': '--host=a=b' gives the value
        // 'a=b', while '-x=1' stays one name and is unknown.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // A listed switch never takes the next word, but a value written with '=' is still passed
        // on, as with '--clear=no'.
        if (!listed(names.switches, name)) {
            if (!listed(names.valued, name)) throw UsageError("unknown option " + name);
            if (!value) {
                if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
                // The next word is taken whatever it looks like, so '--host --port' gives host the
                // value '--port'.
                value = args[++i];
            }
        }
        take(name, value);
    }
    return true;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::optional<std::int64_t> number_in(std::string_view text, std::int64_t lo, std::int64_t hi) {
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The bound is checked before multiplying: with hi = INT64_MAX and v = 922337203685477580,
        // digit 8 fails because (hi - 8) / 10 is 922337203685477579, one less than v.
        if (hi < digit || v > (hi - digit) / 10) return std::nullopt;  // v * 10 + digit > hi, never overflowing
        v = v * 10 + digit;
    }
    // The lower bound is checked only after all digits, so "0" with lo 1 is read and then refused.
    if (v < lo) return std::nullopt;
    return v;
}

int port_number(std::string_view text) {
    const std::optional<std::int64_t> port = number_in(text, 1, 65535);
    if (!port) throw UsageError("invalid port " + std::string(text));
    return static_cast<int>(*port);
}

}  // namespace vorn::cli
