// exlatent C++ API: fit an exchangeable latent-class model with normal
// observations by EM, from typed inputs.
//
// The model: N subjects, each with one observation on each of J dimensions;
// on every dimension a subject is in one of K classes, and its class pattern
// (one class per dimension) is one of K^J. Given the pattern, observations
// are independent normals with the mean and variance of (dimension, class).
// The prior gives the diagonal pattern of class k (class k everywhere) the
// weight pi_diag[k], and every other pattern the common weight delta.
//
// Layouts: observations are N x J row-major (one row per subject); mu,
// sigma2 and sign codes are J x K row-major (one row per dimension); the
// posterior table is N x K^J, one row per subject, its columns in pattern
// index order (a pattern read as a base-K number, dimension 1 most
// significant).
//
// In exact mode (the default) a fit gives the same bits, and the same trace
// bytes, as the exported C drivers em_zorn_kelt_exchange and
// em_zorn_kelt_exchange_me on the same input, whatever the number of threads
// and whether the posterior table is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace exlatent {

// The library version, "MAJOR.MINOR.PATCH".
std::string version();

// A view of N x J observations, row-major, one row per subject.
struct Observations {
  std::span<const double> values;
  std::size_t n_subjects = 0;
  std::size_t n_dims = 0;
};

// Model parameters for K classes on J dimensions.
struct Params {
  std::vector<double> pi_diag;  // K weights of the diagonal patterns
  double delta = 0.0;           // weight of each non-diagonal pattern
  std::vector<double> mu;       // J x K means, row-major
  std::vector<double> sigma2;   // J x K variances, row-major

  std::size_t n_classes() const { return pi_diag.size(); }
};

// Which half of an EM iteration comes first. MaximisationFirst starts from a
// posterior table (FitOptions::start_posterior) instead of parameters.
enum class Order { ExpectationFirst, MaximisationFirst };

// Exact reproduces the exported drivers bit for bit. Scaled computes every
// subject's densities relative to its largest pattern density, so subjects
// far from every class still contribute finite posteriors; it agrees with
// Exact to about 1e-12 relative where Exact stays finite, and is not
// bit-identical to it.
enum class Numerics { Exact, Scaled };

// How a fit ended.
enum class Ending {
  Converged,           // |change of log-likelihood| < tol before max_iter
  IterationCap,        // max_iter iterations ran without that
  NumericalBreakdown,  // a subject likelihood became 0 or not finite (Exact)
};

// Where a numerical breakdown first showed.
struct Breakdown {
  std::size_t subject = 0;  // 0-based subject
  int iteration = 0;        // 0 = the starting likelihood pass, i = after iteration i
  std::string what;         // e.g. "the likelihood of subject 17 is 0"
};

// Passed to FitOptions::progress after the starting pass (iteration 0) and
// after every iteration.
struct Progress {
  int iteration;
  double loglik;
  const Params& params;
};

struct FitOptions {
  Order order = Order::ExpectationFirst;
  int max_iter = 500;
  double tol = 1e-8;
  // J x K sign codes: -1 keeps a mean <= 0, 1 keeps it >= 0, 0 fixes the
  // cell at mean 0 and variance 1, any other code leaves it free. With codes
  // the fit runs in constrained mode; without, in unconstrained mode (which
  // also selects the detailed trace).
  std::optional<std::vector<int>> sign_codes;
  // MaximisationFirst only: the N x K^J starting posterior table.
  std::span<const double> start_posterior;
  Numerics numerics = Numerics::Exact;
  // Worker threads; 0 = all hardware threads. Results and trace do not
  // depend on it.
  unsigned threads = 1;
  // Keep the N x K^J posterior table in FitResult::posterior. Without it the
  // fit streams subjects through per-thread rows, memory O(N*J + threads*K^J).
  bool keep_posterior = true;
  // The exact trace of the exported drivers, or nullptr for none.
  std::FILE* trace = nullptr;
  std::function<void(const Progress&)> progress;
  // Several starts (ExpectationFirst): start 0 is the given Params, later ones
  // are seeded perturbations of it; the best log-likelihood is returned.
  int starts = 1;
  std::uint64_t seed = 0;
};

// Per-subject summaries of the final posterior.
struct SubjectSummaries {
  std::vector<std::uint64_t> best_pattern;  // N: index of the most probable pattern
  std::vector<double> best_posterior;       // N: its posterior
  std::vector<double> diagonal_posterior;   // N x K: posterior of each diagonal pattern
};

struct StartReport {
  double loglik;
  int iterations;
  Ending ending;
};

struct FitResult {
  Params params;
  std::vector<double> posterior;       // N x K^J if keep_posterior, else empty
  double loglik = 0.0;                 // log-likelihood of params
  std::vector<double> loglik_history;  // [0] the starting pass, [i] after iteration i
  int iterations = 0;
  bool converged = false;
  Ending ending = Ending::IterationCap;
  std::optional<Breakdown> breakdown;
  SubjectSummaries subjects;
  std::size_t n_free_parameters = 0;
  double bic = 0.0;  // -2 loglik + n_free_parameters * log(N)
  double aic = 0.0;  // -2 loglik + 2 n_free_parameters
  std::vector<StartReport> starts;  // one per start, in order
};

// Bad input: sizes, shapes, non-finite or out-of-range values. The message
// names what is wrong and where.
class InvalidInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A fit that cannot run here, e.g. a posterior table too large for memory.
class ResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Number of class patterns K^J; throws ResourceError if it overflows 64 bits.
std::uint64_t pattern_count(std::size_t n_classes, std::size_t n_dims);

// The classes of pattern `index`, dimension 1 first.
std::vector<int> pattern_classes(std::uint64_t index, std::size_t n_classes, std::size_t n_dims);

// Deterministic starting values for K classes, documented in the
// implementation: class means from per-dimension quantiles, variances from the
// data, equal diagonal weights and a delta that makes all weights sum to 1;
// cells that the sign codes fix (code 0) start at mean 0 and variance 1.
Params default_start(const Observations& data, std::size_t n_classes,
                     const std::optional<std::vector<int>>& sign_codes = std::nullopt);

// Runs a fit. Throws InvalidInput or ResourceError before anything runs.
FitResult fit(const Observations& data, const Params& start, const FitOptions& options = {});

}  // namespace exlatent
