// The kinds of failure the command reports, each as one line on stderr, and
// the API's typed errors told in the command's terms: from their fields (the
// API's option names), never from their text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <exlatent/exlatent.hpp>

namespace exlatent::cli {

// The command line itself is wrong (decidable without reading a file): exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be read or written, or its contents cannot be fitted: exit 1.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int exit_data_error = 1;
inline constexpr int exit_usage_error = 2;

// The command's option that sets the API's field `api_field` ("--threads" for
// "threads", "--start" for the starting values' fields), or "" where none does.
std::string_view option_of_field(std::string_view api_field);

// A ResourceError in the command's words: its statement, and the advice of
// its field with the command's options. `table_holders` are the options given
// that make the fit keep the posterior table ("--posterior", "--order m"),
// named where the table is what does not fit.
std::string resource_message(const ResourceError& e, const std::vector<std::string>& table_holders);

// An InvalidInput from the API, led by the option whose value it refuses
// where one does.
std::string input_message(const InvalidInput& e);

}  // namespace exlatent::cli
