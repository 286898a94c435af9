// The two subcommands, each from its settings as the command line gave them.
// Both throw UsageError or DataError; main turns them into one line on stderr
// and the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exlatent::cli {

struct FitSettings {
  std::string data;
  std::optional<int> classes;  // default 3, or the number of classes of --start
  std::string signs;           // "" for the default of K
  std::vector<std::string> class_names;  // empty: exlatent::class_names's own
  std::string order = "e";
  int max_iter = 500;
  double tol = 1e-8;
  std::string start;  // "" for the API's default starting values
  int starts = 1;
  std::uint64_t seed = 0;
  std::string numerics = "factorised";
  std::string background = "uniform";  // uniform, product or both
  unsigned threads = 0;
  std::string trace;  // "" none, "-" standard output
  std::string out = "exlatent-out";
  bool quiet = false;
  bool posterior = false;
  bool marginals = false;
  std::string plot;
};

struct SimulateSettings {
  // Signed, so that a negative count is refused rather than wrapped.
  long long subjects = 0;
  std::optional<long long> dims;
  std::optional<int> classes;
  std::string params;
  std::uint64_t seed = 1;
  std::string output = "-";
};

int run_fit(const FitSettings& settings);
int run_simulate(const SimulateSettings& settings);

}  // namespace exlatent::cli
