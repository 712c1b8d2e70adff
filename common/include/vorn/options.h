// The command line of the stand-alone programs: "--name VALUE" or
// "--name=VALUE", switches, "--help", the libpq environment and numbers.
//
//     bool help = !vorn::cli::read_options(args, {{"--host", "--port"}, {"--verbose"}},
//                                          [&](const std::string& name, const std::optional<std::string>& value) {
//                                              if (name == "--host") host = *value;
//                                              ...  // throw vorn::cli::UsageError for a value refused
//                                          });
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// A usage error; what() is one line without the program's name.
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct OptionNames {
    std::vector<std::string_view> valued;    // "--name VALUE" or "--name=VALUE"
    std::vector<std::string_view> switches;  // "--name" alone, or "--name=VALUE"
};

// Receives one option: its name and its value (nothing for a switch given
// alone). May throw UsageError for a value it refuses.
using TakeOption = std::function<void(const std::string& name, const std::optional<std::string>& value)>;

// Reads `args` (the program's name left out) from the first to the last and
// hands each option to `take`. Returns false as soon as "--help" or "-h"
// comes, true at the end. Throws UsageError "unknown option NAME" for a
// word that names no option and "NAME needs a value" for a valued option
// that ends the line.
bool read_options(const std::vector<std::string>& args, const OptionNames& names, const TakeOption& take);

// The environment variable's text; `fallback` when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);

// Decimal digits (no sign, no blanks, leading zeros allowed) of a value in
// lo..hi (lo >= 0); nothing for any other text.
std::optional<std::int64_t> number_in(std::string_view text, std::int64_t lo, std::int64_t hi);

// A server port, 1 to 65535, as number_in() reads it; throws UsageError
// "invalid port TEXT" otherwise.
int port_number(std::string_view text);

}  // namespace vorn::cli
