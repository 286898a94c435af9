// The two kinds of failure the command reports, each as one line on stderr.
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace exlatent::cli
