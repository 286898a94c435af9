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
// Two numerics compute the fit (FitOptions::numerics; factorised is the
// default, here as in every interface). In exact mode a fit gives the same
// bits, and the same trace bytes, as the exported C drivers em_zorn_kelt_exchange and
// em_zorn_kelt_exchange_me on the same input, whatever the number of threads
// and whether the posterior table is kept; unlike the drivers it has no
// 32-bit limit on N * K^J. It enumerates the K^J patterns, so it serves small
// J only. Factorised mode fits the same model with the same steps from
// per-dimension quantities, in O(N * J * K) time per iteration, for any J (1000
// and beyond), with missing observations (NaN) and subjects far from every
// class; it sums in its own order and is not bit-identical to exact mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "exlatent/order.hpp"
#include "exlatent/reduction.hpp"

#if defined(_WIN32) || defined(__CYGWIN__)
#  define EXLATENT_CPP_API
#else
#  define EXLATENT_CPP_API __attribute__((visibility("default")))
#endif

// Numbering: fields of these structs count subjects, dimensions, classes and
// patterns from 0, as C++ indexes arrays. Messages (exceptions, Breakdown::what)
// count subjects and dimensions from 1 and classes from 0, as the trace does.
namespace exlatent {

// The library version, "MAJOR.MINOR.PATCH".
EXLATENT_CPP_API std::string version();

// The CPUs this process may run on now: the CPUs of its affinity mask
// (sched_getaffinity; taskset, a batch scheduler's binding) and its cgroup's
// CPU quota (cgroup v2 cpu.max, else v1 cpu.cfs_quota_us / cpu.cfs_period_us,
// rounded up), whichever is lower; at least 1. Other processes' load is not
// counted.
EXLATENT_CPP_API unsigned available_cpus();

// A view of N x J observations, row-major, one row per subject. The data must
// outlive the calls that read it. A NaN value is a cell that was not observed
// (factorised numerics only; exact mode refuses it): it is integrated out of
// that subject's likelihood and adds nothing to that dimension's sums.
struct Observations {
  std::span<const double> values;  // N * J values
  std::size_t n_subjects = 0;      // N
  std::size_t n_dims = 0;          // J
};

// Model parameters for K classes on J dimensions.
//
// The prior weight of the non-diagonal patterns is held twice: as delta, the
// weight of each one (exact mode's parameter), and as nondiagonal_mass, their
// total (K^J - K) * delta (factorised mode's, since delta underflows to 0 long
// before J = 1000). Factorised mode reads the mass when it is set, else
// derives it from delta; exact mode reads delta only. Fits return both.
struct Params {
  std::vector<double> pi_diag;  // K weights of the diagonal patterns
  double delta = 0.0;           // weight of each non-diagonal pattern (may be 0 by underflow)
  std::vector<double> mu;       // J x K means, row-major
  std::vector<double> sigma2;   // J x K variances, row-major
  std::optional<double> nondiagonal_mass = std::nullopt;  // prior mass of all non-diagonal patterns
  // The product background prior (factorised mode): K weights summing to 1,
  // giving the non-diagonal pattern P the weight
  // nondiagonal_mass * prod_j w[P_j] / (1 - sum_k w[k]^J). Empty: 1/K each,
  // which is the exchangeable prior, every non-diagonal pattern weighing delta.
  std::vector<double> background_weights = {};

  std::size_t n_classes() const { return pi_diag.size(); }
  std::size_t n_dims() const { return pi_diag.empty() ? 0 : mu.size() / pi_diag.size(); }
  // nondiagonal_mass, or (K^J - K) * delta when it is not set.
  EXLATENT_CPP_API double mass() const;
  // log10 of mass() / (K^J - K), finite where delta underflows (-inf for a
  // mass of 0).
  EXLATENT_CPP_API double log10_delta() const;
};

// Exact reproduces the exported drivers bit for bit, enumerating the K^J
// patterns. Factorised computes the same steps from per-dimension products in
// the log domain: O(N * J * K) per iteration, memory O(N + threads * J * K),
// no underflow for subjects far from every class or for any J, missing cells
// allowed. It agrees with Exact to about 1e-12 relative where Exact stays
// finite and is NOT bit-identical to it; its results do not depend on the
// thread count either. It has no trace, and keeps a posterior table only
// where K^J is small enough to hold. Factorised is the default of
// FitOptions and EvaluationOptions; ask for Exact where the drivers' bits or
// the trace are wanted.
enum class Numerics { Exact, Factorised };

// The prior over the non-diagonal patterns (factorised mode): Uniform, the
// exchangeable prior (every non-diagonal pattern weighs delta), or Product,
// whose background weights (Params::background_weights) are fitted too.
// Both fits under each (Uniform from the start without its background
// weights, Product from the start as given) and returns the fit with the
// lower BIC, Uniform on a tie, one that broke down only if both did;
// FitResult::background says which it is and FitResult::backgrounds how
// each went.
enum class Background { Uniform, Product, Both };

// The null class (the classes coded 0): Theoretical fixes it at mean 0 and
// variance 1 on every dimension; Empirical (factorised mode) fits each
// dimension's null mean and variance, starting from 0 and 1, and keeps the
// classes coded -1 and 1 below and above that dimension's null mean. Real
// z-scores seldom follow N(0, 1) under the null: an empirical null keeps a
// wider or shifted null from being taken up by the signed classes, which
// would then call null subjects concordant.
enum class NullModel { Theoretical, Empirical };

// How a fit ended.
enum class Ending {
  Converged,           // |change of log-likelihood| < tol before max_iter
  IterationCap,        // max_iter iterations ran without that
  NumericalBreakdown,  // a likelihood or a parameter stopped being usable; see Breakdown
};

// Where a numerical breakdown first showed. It is looked for after every
// likelihood pass: a parameter of that pass not finite, a variance not
// positive, delta 0 in constrained mode (the diagonal correction divides by
// it), or a subject likelihood of 0, below 0 or not finite.
struct Breakdown {
  std::optional<std::size_t> subject;  // the first such subject; none for a parameter
  int iteration = 0;  // 0 = the starting likelihood pass, i = in iteration i
  std::string what;   // e.g. "the likelihood of subject 17 is 0 in iteration 0"
};

// Passed to FitOptions::progress after every likelihood pass that ran without
// breakdown: the starting pass (iteration 0) and the closing pass of every
// iteration. An exception thrown by the callback ends the fit and propagates
// out of fit(); this is the way to cancel a fit. Called on the thread that
// called fit(); `params` is valid during the call only.
struct Progress {
  int start;             // which start (0-based) is running
  int iteration;         // 0 = starting pass, i = after iteration i
  double loglik;         // log-likelihood of params
  const Params& params;  // the parameters that pass evaluated
};

struct FitOptions {
  Order order = Order::ExpectationFirst;
  int max_iter = 500;  // iteration cap, 0 or more (0: only the starting pass)
  double tol = 1e-8;   // stop once |change of log-likelihood| < tol; 0: never
  // J x K sign codes: -1 keeps a mean <= 0, 1 keeps it >= 0, 0 fixes the
  // cell at mean 0 and variance 1, any other code leaves it free. With codes
  // the fit runs in constrained mode; without, in unconstrained mode (which
  // also selects the detailed trace).
  std::optional<std::vector<int>> sign_codes;
  // MaximisationFirst in exact mode only: the N x K^J starting posterior
  // table, entries finite and not negative, not all 0. Its data must outlive
  // the call. Factorised mode starts the maximisation-first order from one
  // expectation step at the starting values and refuses a table.
  std::span<const double> start_posterior;
  Numerics numerics = Numerics::Factorised;
  // Factorised mode only: Product also fits the background weights (from
  // Params::background_weights, or 1/K each when empty).
  Background background = Background::Uniform;
  // Factorised mode with sign codes only: see NullModel.
  NullModel null = NullModel::Theoretical;
  // Threads that compute, the calling one included. 0 (the default) chooses
  // the count: one per CPU this process may run on (available_cpus());
  // exact mode at most 8 (beyond, the table sum, which one thread adds alone,
  // bounds an iteration) and at most one per 64 subjects; factorised mode at
  // most one per block of 128 subjects (it has no serial sum).
  // Any other count is used as given, even above the CPUs available. Results
  // and trace do not depend on it. Memory, exact mode: each thread beyond the
  // calling one takes four rows of 4 x K^J doubles and a block's scratch,
  // about 32 * (4 + 2/K + 1/(K-1)) bytes per pattern (165 at K = 3: 120 KB
  // at K^J = 729); the calling thread one row and the scratch, about 70.
  // Memory: before it allocates anything, a fit computes its whole peak (the
  // kept tables, the per-subject sums, each worker's rows) and compares it
  // with the lowest of physical memory, the cgroup's memory.max (cgroup v1:
  // memory.limit_in_bytes) and RLIMIT_AS, each less what the process holds
  // already (RLIMIT_AS also counts each worker's stack). With 0 it lowers the
  // automatic count until the fit fits and says so in FitResult::threads_note;
  // a given count that does not fit, or a fit that does not fit on one
  // thread, is a ResourceError naming the amount and the limit. Factorised
  // mode: each thread takes O(J * K) doubles for its group of subjects.
  unsigned threads = 0;
  // Keep the N x K^J posterior table in FitResult::posterior. Without it the
  // fit streams subjects through per-thread rows, recomputing a row where a
  // later step needs it again (the same bits): memory O(N*J*K + threads*K^J),
  // and the summaries in FitResult::subjects are still produced. In
  // factorised mode the table is that of the fitted parameters, refused where
  // N x K^J does not fit in memory (set it false there).
  bool keep_posterior = true;
  // Return the subjects' summaries in FitResult::subjects. Without them a
  // factorised fit holds no N-long summaries; posterior() at the fitted
  // parameters gives the same values, all at once or block by block.
  bool keep_summaries = true;
  // The trace lines of the exported drivers (exact mode only: the same bytes),
  // or nullptr for none. With several starts, each start's trace in turn. A
  // fit that breaks down ends its trace with the final report right after the
  // likelihood pass where the breakdown showed. Each start's lines are
  // flushed to the stream (fflush) when it ends; a line that cannot be
  // written (a full disk, a stream not open for writing) makes fit() throw
  // ResourceError("cannot write the trace: <strerror>") at the end of that
  // start (Resource::TraceWrite, the strerror text in its facts' cause), and
  // the result is not returned.
  std::FILE* trace = nullptr;
  // Called after every likelihood pass; see Progress.
  std::function<void(const Progress&)> progress;
  // Several starts (ExpectationFirst only): start 0 is the given Params, start
  // i > 0 perturbs it with a generator seeded from (seed, i): every free mean
  // moves by 0.5 * sqrt(its variance) * z and every free variance is scaled by
  // exp(0.5 * z'), z and z' standard normal; the weights stay, the sign codes
  // are applied. The start with the best final log-likelihood among those that
  // did not break down is returned (the earliest on a tie).
  int starts = 1;
  std::uint64_t seed = 0;
  // A fit shared among processes (factorised mode only; see
  // exlatent/reduction.hpp), or nullptr for a fit of `data` alone. Shared,
  // `data` is this process's part of the table (its subjects from
  // reduction->first_subject() on), every process calls fit() with the same
  // starting values and options, and every one returns the same parameters,
  // log-likelihoods, endings and BIC as a fit of the whole table in one
  // process, bit for bit; a breakdown's subject counts in the whole table;
  // FitResult::subjects and posterior hold this process's subjects.
  Reduction* reduction = nullptr;
};

// Per-subject summaries. Exact mode: of the returned posterior table (the rows
// of the last iteration), also produced when the table is not kept; empty when
// there is no such table (no iteration ran in ExpectationFirst order). Factorised
// mode: at the fitted parameters, found in O(J * K) per subject. Empty after a
// breakdown.
struct SubjectSummaries {
  // N x J: the classes of each subject's most probable pattern (the first in
  // pattern index order on a tie), one row of J classes per subject.
  std::vector<std::uint16_t> best_pattern;
  std::vector<double> best_posterior;       // N: its posterior
  std::vector<double> diagonal_posterior;   // N x K: posterior of each diagonal pattern
};

// How one of several starts went.
struct StartReport {
  Params start;  // the starting values it ran from
  double loglik = 0.0;
  int iterations = 0;
  Ending ending = Ending::IterationCap;
  std::optional<Breakdown> breakdown;
};

struct FitResult {
  // The fitted parameters. After a breakdown: the parameters of the last
  // likelihood pass before it (the start if it broke down in iteration 0).
  Params params;
  // N x K^J if keep_posterior, else empty. The table of the last iteration,
  // computed from the parameters that iteration used (as the drivers return
  // it); MaximisationFirst with no iteration: start_posterior. Empty after a
  // breakdown.
  std::vector<double> posterior;
  double loglik = 0.0;                 // log-likelihood of params
  // [0] the starting pass, [i] after iteration i, for i = 0..iterations; after
  // a breakdown in iteration i > 0, one more entry: that pass's value.
  std::vector<double> loglik_history;
  int iterations = 0;                  // iterations run (before a breakdown)
  bool converged = false;              // ending == Converged
  Ending ending = Ending::IterationCap;
  std::optional<Breakdown> breakdown;  // set when ending == NumericalBreakdown
  SubjectSummaries subjects;
  std::size_t n_free_parameters = 0;  // see free_parameter_count
  double bic = 0.0;  // -2 loglik + n_free_parameters * log(N)
  double aic = 0.0;  // -2 loglik + 2 n_free_parameters
  std::vector<StartReport> starts;  // one per start, in order
  unsigned threads = 0;  // the worker threads the fit ran on
  // The prior the returned fit ran under (Uniform or Product; with
  // Background::Both the one kept).
  Background background = Background::Uniform;
  // With Background::Both: how the fit under each went, Uniform first.
  struct BackgroundFit {
    Background background;
    double loglik = 0.0;
    double bic = 0.0;
    int iterations = 0;
    Ending ending = Ending::IterationCap;
  };
  std::vector<BackgroundFit> backgrounds;
  // Empty unless the automatic thread count was lowered to fit in memory:
  // "3 worker threads instead of 6 to fit in the 2.0 GiB of this machine".
  std::string threads_note;
};

// Bad input: sizes, shapes, non-finite or out-of-range values. The message
// names what is wrong and where, in words; the same facts are fields, for a
// host that reports them in its own terms (an option name of its own for
// `field`, say).
struct InputPlace {
  // The argument or member at fault, by the API's own name: "observations",
  // "n_classes", "pi_diag", "delta", "nondiagonal_mass", "mu", "sigma2",
  // "background_weights", "sign_codes", "start_posterior", "max_iter", "tol",
  // "starts", "numerics", "background", "null", "trace", "reduction",
  // "keep_posterior", "dimension_posteriors", "class_names", "pattern", ...;
  // empty where no single one is.
  std::string field;
  // Where the fault is in it, where it is one subject, dimension or class
  // (counted from 0, as the fields of the structs count).
  std::optional<std::size_t> subject;
  std::optional<std::size_t> dimension;
  std::optional<std::size_t> class_index;
  // The numerics or option that the input asks for beside `field`, where the
  // fault is a combination ("numerics" for a product background with exact
  // numerics); empty otherwise.
  std::string other_field;
};

class EXLATENT_CPP_API InvalidInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;  // a message alone: no field known
  InvalidInput(const std::string& message, InputPlace place);
  ~InvalidInput() override;
  const InputPlace& place() const noexcept;
  const std::string& field() const noexcept { return place().field; }

 private:
  std::shared_ptr<const InputPlace> place_;  // shared: copying an exception must not throw
};

// Which limit a ResourceError met.
enum class Resource {
  Memory,        // physical memory, or a cgroup's memory limit (ResourceShortfall::limit says which)
  AddressSpace,  // the address-space limit (RLIMIT_AS)
  Threads,       // worker threads that the system would not start
  PatternCount,  // K^J patterns, or N x K^J table positions, beyond 64 bits
  TraceWrite,    // the trace stream (FitOptions::trace) could not be written
  Other,
};

// The facts of a ResourceError. Amounts are in bytes for Memory and
// AddressSpace, in patterns or table positions for PatternCount, in threads
// for Threads; absent where not known.
struct ResourceShortfall {
  Resource resource = Resource::Other;
  std::optional<double> needed;
  std::optional<double> available;
  // The limit in words: "of this machine", "of memory.max of cgroup /job",
  // "left under the address-space limit (RLIMIT_AS)"; empty where none.
  std::string limit;
  // The job it was for: "fit", "evaluation", "simulation"; empty where the
  // error is not one job's (pattern_count, check_row_memory).
  std::string job;
  // What alone does not fit, where it is one part of the job: "posterior
  // table", "posterior row", "table positions"; empty for the job's whole peak.
  std::string part;
  // The option whose change would make it fit, by the API's own name:
  // "keep_posterior" (stream the table), "threads" (fewer threads),
  // "numerics" (factorised numerics enumerate no patterns); empty where none.
  std::string field;
  // The threads asked for, and the most that would fit, where known.
  std::optional<unsigned> threads;
  std::optional<unsigned> threads_that_fit;
  // The system's own words for Threads and TraceWrite ("No space left on device").
  std::string cause;
  // The message without its advice: what() is this, or this followed by
  // "; " and advice in the API's own terms (which a host replaces by its own,
  // from `field`).
  std::string statement;
};

// A fit that cannot run here, e.g. a posterior table too large for memory.
class EXLATENT_CPP_API ResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;  // a message alone: Resource::Other
  ResourceError(const std::string& message, ResourceShortfall facts);
  ~ResourceError() override;
  const ResourceShortfall& facts() const noexcept;
  Resource resource() const noexcept { return facts().resource; }

 private:
  std::shared_ptr<const ResourceShortfall> facts_;
};

// The resource's name as hosts spell it in their own errors: "memory",
// "address_space", "threads", "pattern_count", "trace_write", "other".
EXLATENT_CPP_API const char* resource_name(Resource resource) noexcept;

// Number of class patterns K^J; throws ResourceError if it overflows 64 bits.
EXLATENT_CPP_API std::uint64_t pattern_count(std::size_t n_classes, std::size_t n_dims);

// ln(K^J) = J ln K, for any J.
EXLATENT_CPP_API double log_pattern_count(std::size_t n_classes, std::size_t n_dims);

// The weight delta of each non-diagonal pattern for a non-diagonal mass, as
// mass / (K^J - K) (0 once it underflows), and the mass of weight delta.
EXLATENT_CPP_API double delta_of_mass(double nondiagonal_mass, std::size_t n_classes, std::size_t n_dims);
EXLATENT_CPP_API double mass_of_delta(double delta, std::size_t n_classes, std::size_t n_dims);

// The name of the per-dimension posterior column "subject in class k on the
// dimension headed `dimension`": "<dimension>:<k>". Every interface names
// these columns with it.
EXLATENT_CPP_API std::string dimension_class_label(std::string_view dimension, std::size_t class_index);

// The classes of pattern `index`, dimension 1 first.
EXLATENT_CPP_API std::vector<int> pattern_classes(std::uint64_t index, std::size_t n_classes,
                                                  std::size_t n_dims);

// Free parameters of the model: K weights (pi_diag and delta, tied by
// sum(pi_diag) + (K^J - K) delta = 1) and a mean and a variance per cell,
// less the two of every cell that a sign code 0 fixes (none under the
// empirical null, where several classes coded 0 on a dimension share one
// mean); the product background adds its K - 1 free weights
// (Background::Both counts as Uniform here: which prior a fit under both
// keeps, and so its count, FitResult::n_free_parameters says).
EXLATENT_CPP_API std::size_t free_parameter_count(
    std::size_t n_classes, std::size_t n_dims,
    const std::optional<std::vector<int>>& sign_codes = std::nullopt,
    Background background = Background::Uniform, NullModel null = NullModel::Theoretical);

// The prior of a start sums to 1: the K diagonal weights and the mass of the
// non-diagonal patterns, (K^J - K) * delta as exact numerics read it, or
// nondiagonal_mass (else derived from delta) as factorised numerics read it.
// fit() refuses a start whose prior_mass is further than this from 1
// (InvalidInput naming the fields).
inline constexpr double prior_mass_tolerance = 1e-9;
EXLATENT_CPP_API double prior_mass(const Params& p, std::size_t n_dims, Numerics numerics);

// A dimension whose observed values are too far apart for their variance to
// be a double (values near 1e308 of both signs): no fit has a finite
// variance to start from or to reach. fit() refuses such data, and
// default_start() where its sample shows it (InvalidInput naming the
// dimension); this finds the first such
// dimension (0-based) and its largest magnitude, for a host to name it in
// its own terms. A fit shared among processes checks its own part only.
struct ColumnSpread {
  std::size_t dimension = 0;
  double largest = 0.0;
};
EXLATENT_CPP_API std::optional<ColumnSpread> column_spread_fault(const Observations& data);

// Throws ResourceError if a single subject's posterior row, K^J doubles,
// is more than the memory this process may take (see FitOptions::threads):
// every fit holds such rows, even one that streams subjects, and fit() makes
// the same check. Unlike pattern_count, K^J may be beyond 64 bits here, so a
// caller can refuse an absurd K before it takes anything of that size.
EXLATENT_CPP_API void check_row_memory(std::size_t n_classes, std::size_t n_dims);

// How a fit of N subjects x J dimensions with K classes and these options
// would run, as fit() plans it before it allocates anything (see
// FitOptions::threads): the worker threads and the note of a lowered
// automatic count. Throws ResourceError as fit() would for lack of memory.
// Reads nothing of options.start_posterior or options.trace.
struct ThreadPlan {
  unsigned threads = 1;
  std::string note;  // as FitResult::threads_note
};
EXLATENT_CPP_API ThreadPlan plan_fit(std::size_t n_subjects, std::size_t n_dims,
                                     std::size_t n_classes, const FitOptions& options);

struct EvaluationOptions;
// The plan of a fit followed, while its result is still held, by posterior()
// with `then` (whose threads are not read): one thread count on which both
// fit, options.threads (refused if either does not fit it) or the automatic
// count lowered until both fit. Run both on the count returned.
EXLATENT_CPP_API ThreadPlan plan_fit_then_posterior(std::size_t n_subjects, std::size_t n_dims,
                                                    std::size_t n_classes,
                                                    const FitOptions& options,
                                                    const EvaluationOptions& then);

// Deterministic starting values for K classes from the data alone:
// on dimension j the mean of class k is the (k + 0.5) / K quantile of the
// observations on j (linear between order statistics), so classes are
// ordered by mean; every variance of dimension j is the variance of the
// observations on j (divisor their count; 1 if that is 0); missing (NaN)
// cells are left out of both; half the prior mass is on the diagonal,
// pi_diag[k] = 0.5 / K, nondiagonal_mass = 0.5 and delta = 0.5 / (K^J - K). With sign codes,
// the sign constraints are applied to these values: code 0 gives mean 0 and
// variance 1, code -1 caps a mean at 0, code 1 floors it at 0. Of a large
// table only a fixed sample is read: the subjects 0, m, 2m, ... with m =
// default_start_spacing(N) (1, every subject, up to 65536 of them), so that a
// fit shared among processes can gather the same sample to the same values.
EXLATENT_CPP_API std::size_t default_start_spacing(std::size_t n_subjects);
EXLATENT_CPP_API Params default_start(
    const Observations& data, std::size_t n_classes,
    const std::optional<std::vector<int>>& sign_codes = std::nullopt);

// One candidate of choose_start: its class placement ("quantiles", the rule
// of default_start, or "tails L", the lowest class at the column's quantile
// L), its non-diagonal mass, and how its short run ended.
struct StartCandidate {
  std::string placement;
  double nondiagonal_mass = 0.0;
  double loglik = 0.0;  // after StartChoice::iterations iterations on the sample
  Ending ending = Ending::IterationCap;  // NumericalBreakdown: left out
};

struct StartChoice {
  Params start;                          // the chosen candidate's starting values
  std::vector<StartCandidate> candidates;  // in the order they were tried
  std::size_t chosen = 0;                // index into candidates
  std::size_t subjects = 0;              // the subjects they ran on
  int iterations = 0;                    // the iterations each ran (at most)
};

// The default start of the command: a fit from default_start can settle on a
// poorer optimum (a signed class that takes up subjects that are signed on
// some dimensions only, the non-diagonal mass driven to 0), so several
// candidates run for 10 iterations each on a sample of the subjects, and the
// starting values of the one with the highest log-likelihood there (the
// earliest on a tie) are the start: the fit runs from them as from any start
// (its iteration cap and trace count its own iterations only). When every
// candidate breaks down the start is default_start's.
// Candidates, in order: "quantiles" (default_start's placement) with
// non-diagonal mass 0.5 (default_start itself) and 0.01, "tails 0.05" and
// "tails 0.005" with mass 0.01; pi_diag[k] = (1 - mass) / K. "tails L" puts
// class k's mean on dimension j at the quantile L + (1 - 2 L) k / (K - 1) of
// the sampled observations on j, every variance of j the square of their
// interquartile range / 1.349; the sign codes are applied. The runs use
// factorised numerics with the options' sign codes, background (Uniform for
// Both), null (with codes), tolerance and threads; nothing else of the
// options is read. The
// sample: every m-th subject of default_start's sample, m chosen so that it
// holds at most max(2048 subjects, 2^16 cells); up to 2^16 cells it is the
// whole table. So a table chooses the same start on
// every thread count, and a fit shared among processes, which gathers
// default_start's sample and calls this on it, starts where a fit in one
// process does.
EXLATENT_CPP_API StartChoice choose_start(const Observations& data, std::size_t n_classes,
                                          const FitOptions& options);

// Runs a fit (one per start). Throws InvalidInput or ResourceError before
// anything runs, ResourceError if memory runs out during the fit (the trace
// then holds the lines written so far; nothing of the caller's changes) or
// if the trace cannot be written (see FitOptions::trace), and
// passes on what the progress callback throws. A numerical breakdown is not
// an exception: it is FitResult::ending. fit() keeps no state; calls on
// other threads may run at the same time.
EXLATENT_CPP_API FitResult fit(const Observations& data, const Params& start,
                               const FitOptions& options = {});

// Passed to EvaluationOptions::progress on the thread that called
// evaluate() or posterior(), as the evaluation goes over the subjects: after
// every round of subjects, counted over all the evaluation's passes: 32768
// subjects in factorised numerics; in exact numerics 1024, or fewer where
// K^J is above 256 (about 2^18 subject patterns, at least 4 subjects). Where the calls fall, and how many there are, depends on N, J, K
// and the options only, never on the thread count. An exception thrown by the
// callback ends the evaluation and propagates out of evaluate() or
// posterior(); this is the way to cancel one (e.g. on Ctrl-C).
struct EvaluationProgress {
  std::size_t round;  // 1, 2, ...: the rounds done so far
};

// Options of posterior() and evaluate().
struct EvaluationOptions {
  // The mode whose expectation step posterior() follows, with the codes of
  // FitOptions::sign_codes (J x K): with codes, a constrained fit's, whose
  // diagonal correction scales each diagonal entry by pi_diag[k] / delta
  // (delta must not be 0); without, an unconstrained fit's, which sets it to
  // the diagonal pattern's density * pi_diag[k] / the subject's likelihood.
  // The codes are not applied to the parameters. evaluate() checks their
  // shape and reads nothing else of them. (Both modes give the posterior at
  // the parameters; they differ in how it is computed.)
  std::optional<std::vector<int>> sign_codes;
  // Exact: the same bits as a fit's likelihood pass and expectation step.
  // Factorised: the factorised engine's (NaN cells allowed; the table only
  // where it fits, the codes' mode does not matter).
  Numerics numerics = Numerics::Factorised;
  // Threads, the calling one included; 0 (the default) = the automatic count, as for
  // FitOptions::threads. Results do not depend on it.
  unsigned threads = 0;
  // posterior() only: also return the N x K^J table in
  // Evaluation::posterior. Without it rows are streamed and only the
  // summaries are kept: memory O(N*K + threads*K^J).
  bool keep_posterior = false;
  // posterior() only: return the subjects' summaries in Evaluation::subjects
  // (false leaves them empty, for a caller that reads the per-dimension
  // posteriors alone or takes the summaries block by block from `summaries`).
  bool keep_summaries = true;
  // posterior() in factorised mode only: the subjects' summaries handed to
  // this callback block by block in increasing subject order on the calling
  // thread, as (first_subject, summaries of the block's subjects), valid
  // during the call only: the same values as Evaluation::subjects holds.
  std::function<void(std::size_t first_subject, const SubjectSummaries& block)> summaries;
  // posterior() in factorised mode only: the per-dimension class posteriors
  // P(subject s is in class k on dimension j), handed to this callback block
  // by block in increasing subject order on the calling thread, as
  // (first_subject, count, values) with values count x J x K (valid during the
  // call only). A missing cell gets the posterior that the other dimensions
  // and the prior give it. Memory: a few blocks per thread.
  std::function<void(std::size_t first_subject, std::size_t count, std::span<const double> values)>
      dimension_posteriors;
  // posterior() in factorised mode only: also return them whole, N x J x K, in
  // Evaluation::dimension_posterior.
  bool keep_dimension_posteriors = false;
  // Called as the evaluation goes; see EvaluationProgress. Results do not
  // depend on it.
  std::function<void(const EvaluationProgress&)> progress;
};

// The model evaluated at fixed parameters.
struct Evaluation {
  // Exact: the sum of log(subject_likelihood[s]), added in subject order.
  // Factorised: the sum of subject_loglik by the fit's fixed tree.
  double loglik = 0.0;
  // N: every subject's likelihood, sum over patterns of prior weight x density
  // (factorised: exp(subject_loglik), which may underflow to 0).
  std::vector<double> subject_likelihood;
  // N: their logarithms (factorised mode only; empty in exact mode).
  std::vector<double> subject_loglik;
  // posterior() only; both empty after a breakdown.
  SubjectSummaries subjects;
  std::vector<double> posterior;  // N x K^J when keep_posterior, else empty
  // N x J x K when keep_dimension_posteriors, else empty.
  std::vector<double> dimension_posterior;
  // The first subject whose likelihood is 0, below 0 or not finite, if any
  // (iteration 0): its posterior row would not be a distribution.
  std::optional<Breakdown> breakdown;
  unsigned threads = 0;       // as FitResult::threads
  std::string threads_note;   // as FitResult::threads_note
};

// The log-likelihood and every subject's likelihood under `params`, as the
// likelihood pass of a fit computes them (its loglik_history[0] for the same
// start). Throws InvalidInput or ResourceError as fit() does.
EXLATENT_CPP_API Evaluation evaluate(const Observations& data, const Params& params,
                                     const EvaluationOptions& options = {});

// evaluate(), and every subject's posterior over the patterns under `params`
// as the expectation step of the mode of options.sign_codes computes it from
// them (the posterior table of a one-iteration fit from `params`): its
// summaries always, the table itself if options.keep_posterior.
EXLATENT_CPP_API Evaluation posterior(const Observations& data, const Params& params,
                                      const EvaluationOptions& options = {});

// Labels of classes and patterns. Every interface (the command's files, R,
// Python) names classes and patterns with these functions, so that one
// subject's pattern reads the same everywhere.
//
// The default sign codes for K classes, one per class in class order: for odd
// K, (K - 1) / 2 codes -1, one 0, (K - 1) / 2 codes 1 (K = 3: -1, 0, 1;
// K = 5: -1, -1, 0, 1, 1); for even K none, since no class sits in the middle
// (give codes explicitly, or fit without).
EXLATENT_CPP_API std::optional<std::vector<int>> default_class_signs(std::size_t n_classes);

// J x K sign codes (FitOptions::sign_codes) from one code per class, the same
// on every dimension.
EXLATENT_CPP_API std::vector<int> dimension_sign_codes(std::span<const int> class_signs, std::size_t n_dims);

// A null with heavier tails than a normal one: the null as a normal scale
// mixture of `n_null` classes coded 0 that share one mean per dimension
// under NullModel::Empirical (each with its own variance). The codes of
// `class_signs` (one per class) with its one class coded 0 repeated n_null
// times in its place: -1, 0, 1 and 2 give -1, 0, 0, 1. InvalidInput unless
// exactly one class is coded 0 and n_null is at least 1. The mixture's cells
// mix independently only under Background::Product: fit it with that prior.
EXLATENT_CPP_API std::vector<int> null_mixture_signs(std::span<const int> class_signs, std::size_t n_null);
// Starting values for such a mixture: the classes coded 0 of `sign_codes`
// (J x K) after the first on each dimension get 4, 16, ... times its
// variance and its mean, since classes that start alike stay alike in EM.
EXLATENT_CPP_API void spread_null_classes(Params& start, std::span<const int> sign_codes);

// One name per class, in class index order:
// - `user_names` when given, as given: K different names, each a letter
//   followed by letters, digits, '_' or '-' (InvalidInput otherwise);
// - codes -1, 0, 1 each used at most once: "down", "null", "up";
// - two classes coded -1, one 0 and two 1 (the K = 5 default): "strong_down",
//   "down", "null", "up", "strong_up";
// - either of these with the null made of several classes coded 0 (a scale
//   mixture, null_mixture_signs): "null", "null_wide", "null_wide2", ... by
//   their variance summed over the dimensions, the narrowest first;
// - otherwise "class0", "class1", ...
// Where classes share a code (or no codes are given), names follow the order
// of their means averaged over the dimensions of `params` (the lower mean
// first; the lower class index on a tie), not the class index, so that two
// starts that find the same classes in another order name them alike.
// `class_signs` holds one code per class, or J x K codes whose rows are all
// the same (otherwise the names are "class0", ...).
EXLATENT_CPP_API std::vector<std::string> class_names(
    const Params& params, const std::optional<std::vector<int>>& class_signs,
    std::span<const std::string> user_names = {});

// A pattern as its classes' names joined by '.', dimension 1 first
// ("down.null.up"): text that no spreadsheet or table reader turns into a
// number or a date.
EXLATENT_CPP_API std::string pattern_name(std::span<const int> classes, std::span<const std::string> names);
EXLATENT_CPP_API std::string pattern_name(std::span<const std::uint16_t> classes,
                                          std::span<const std::string> names);

// Concordance with an error rate, from fitted parameters.
//
// A subject is concordant up when every dimension it was observed on is in
// a class coded 1 (concordant down: every one in a class coded -1), whatever
// pattern takes it there: with several classes of one sign the posterior sums
// over all their patterns, not over the diagonal patterns alone. Its local
// FDR is 1 - P(concordant up) - P(concordant down), the posterior that calling
// it concordant is false. Sorting subjects by local FDR, the running mean of
// the local FDRs is the list's Bayesian FDR, the expected share of false calls
// in it under the model. All of it is exact under the model (the uniform or
// the product background of Params) and costs O(J * K) per subject; the
// replication posteriors add O(J^2).
struct ConcordanceOptions {
  // Sign codes, one per class or J x K (as FitOptions::sign_codes). At least
  // one class must be coded 0 on every dimension: without a null class there is
  // no concordance to speak of (InvalidInput).
  std::vector<int> sign_codes;
  // Also the posterior of being non-null (in a class not coded 0) in at least
  // r of the observed dimensions, r = 1..J.
  bool replication = false;
  unsigned threads = 0;  // 0: available_cpus(); results do not depend on it
};

struct Concordance {
  std::vector<double> up;         // N: P(concordant up)
  std::vector<double> down;       // N: P(concordant down)
  std::vector<double> local_fdr;  // N: 1 - up - down (1 for a subject with nothing observed)
  std::vector<int> direction;     // N: 1 up, -1 down (the likelier), 0 nothing observed
  std::vector<std::size_t> order;  // the subjects by increasing local FDR (the lower index on a tie)
  std::vector<double> running_fdr;  // N, along `order`: the mean of the first i + 1 local FDRs
  // With replication: N x J, [s * J + r - 1] = P(non-null in at least r of the
  // observed dimensions of s) (0 beyond its observed count).
  std::vector<double> replicated;
  std::vector<std::size_t> observed;  // N: observed dimensions of each subject
  // The largest list (the first n of `order`) whose Bayesian FDR is at most
  // `level`.
  EXLATENT_CPP_API std::size_t list_size(double level) const;
};

// Throws InvalidInput for parameters or codes of the wrong shape, or codes
// without a null class.
EXLATENT_CPP_API Concordance concordance(const Observations& data, const Params& params,
                                         const ConcordanceOptions& options);

// The largest list whose Bayesian FDR is at most `level` among subjects ranked
// by `local_fdr` (a posterior of being a false call each): its size and the
// ranked subjects with the running FDR.
struct RankedList {
  std::vector<std::size_t> order;
  std::vector<double> running_fdr;
  std::size_t size = 0;
};
EXLATENT_CPP_API RankedList ranked_list(std::span<const double> local_fdr, double level);

// The classification entropy of the fit, - sum over subjects and patterns of
// p log p with p each subject's posterior over the K^J patterns at `params`
// (a missing cell's class counted as a pattern's other classes are), found in
// O(J * K) per subject. ICL = BIC + 2 * entropy penalises classes that
// overlap, where BIC alone keeps favouring more classes on large tables.
// threads: 0 for available_cpus(); the result does not depend on it.
EXLATENT_CPP_API double classification_entropy(const Observations& data, const Params& params,
                                               unsigned threads = 0);

// The null a fit uses when none is asked for, the same in every interface:
// Empirical where the numerics can fit it and every dimension has a class
// coded 0 in `sign_codes` (J x n_classes), else Theoretical. Real z-scores
// seldom follow N(0, 1) under the null (see NullModel).
EXLATENT_CPP_API NullModel default_null(Numerics numerics, const std::optional<std::vector<int>>& sign_codes,
                                        std::size_t n_classes);

// Choosing the number of classes: one row per K fitted, and the criterion
// that picks among them. BIC alone keeps favouring more classes on large
// real tables, so the default is ICL.
enum class Selection { Icl, Bic };
struct ModelRow {
  std::size_t n_classes = 0;
  double loglik = 0.0;
  std::size_t n_free_parameters = 0;
  double bic = 0.0, icl = 0.0, aic = 0.0;  // icl = bic + 2 * classification_entropy
  int iterations = 0;
  Ending ending = Ending::IterationCap;
};
// The row of a fit of `data`; threads as for classification_entropy.
EXLATENT_CPP_API ModelRow model_row(const Observations& data, const FitResult& result, unsigned threads = 0);
// The index of the row with the lowest criterion, the earliest on a tie
// (the smaller K when rows are in increasing K); rows must not be empty.
EXLATENT_CPP_API std::size_t select_model(std::span<const ModelRow> rows, Selection select);

// A sign of a poor optimum: the fit put (almost) no mass off the diagonal
// (below 1e-6) while subjects are, each dimension read on its own with the
// diagonal weights as prior, clearly in different classes (posterior above
// 0.95 for one class on one dimension and for another on another). When
// that is 2 % of the subjects or more, the fit likely settled where a
// signed class took up subjects signed on some dimensions only: every
// interface says so, advising more starts or a start with more mass.
struct DiagonalCheck {
  double mass = 0.0;                // the fit's non-diagonal mass
  std::size_t split_subjects = 0;   // counted only when mass is below 1e-6
  bool poor_optimum = false;
  // With poor_optimum, the finding in words that every interface shows,
  // followed by its own advice (more starts, a start with more mass).
  std::string statement;
};
EXLATENT_CPP_API DiagonalCheck diagonal_check(const Observations& data, const Params& params);
// DiagonalCheck::statement for `split_subjects` of `n_subjects` (a host
// that counts them in parts, e.g. one per process, words its sum alike).
EXLATENT_CPP_API std::string poor_optimum_statement(double mass, std::size_t split_subjects, std::size_t n_subjects);

// How well each dimension's null class describes the cells the fit gives it,
// weighting every cell by its posterior of being in a class coded 0 on that
// dimension. Under the model these weighted moments are the null class's own
// mean and variance, and a share 0.05 of the weight lies beyond 1.96 standard
// deviations of it; real z-scores often have a shifted or wider null.
struct NullFit {
  double mean = 0, sd = 1;                  // the null of the fit (the theoretical null: 0 and 1)
  double implied_mean = 0, implied_sd = 1;  // the weighted moments of the cells given to it
  double tail_share = 0;  // weighted share beyond mean +- 1.96 sd (0.05 expected)
  // What the fitted null itself puts beyond mean +- 1.96 sd: 0.05 for one
  // normal null; with several classes coded 0 (a mixture null: see
  // null_mixture_signs), mean and sd are those of the mixture, with the
  // classes' prior shares on the dimension, and this its own share.
  double expected_tail_share = 0.05;
  double cells = 0;       // the summed weight: cells given to the null
  // The middle of the dimension's observations, where null cells dominate,
  // against the fitted model's own distribution of that dimension (its
  // classes with their prior shares): the median and the interquartile range
  // / 1.349 of each. The weighted moments alone miss a null that the signed
  // classes swallow; the middle shows it.
  double central_mean = 0, central_sd = 1;              // of the observations
  double model_central_mean = 0, model_central_sd = 1;  // of the fitted model
  // Signed classes that take up the null: the distance from the null's mean
  // to the nearest mean of a class coded -1 or 1, in null sd (infinite with
  // none), and the cells within one null sd of the null's mean: how many,
  // and the share of their posterior weight outside the null. A null that is
  // wider or shifted than the one fitted leaves the marginal's middle matched
  // by a signed class moved in beside the null; that class then calls null
  // cells signed.
  double nearest_signed = 0;
  double central_cells = 0, central_nonnull = 0;
  // The null does not fit: the implied mean, or the observed median against
  // the model's, more than 0.1 null sd away; the implied sd, or the observed
  // interquartile range against the model's, off by more than 10 %; a tail
  // share outside 0.035..0.065 (heavy or light tails; 0.7..1.3 times
// expected_tail_share for a mixture null); or signed classes
  // taking up the null (absorbed). See judge_null_fit.
  bool misfit = false;
  bool absorbed = false;  // nearest_signed below 1, or central_nonnull above 0.25
};
// The misfit rule above, of a NullFit's other fields; sets misfit and absorbed.
EXLATENT_CPP_API void judge_null_fit(NullFit& f);
// One per dimension. sign_codes as ConcordanceOptions::sign_codes (a class
// coded 0 needed, else InvalidInput).
EXLATENT_CPP_API std::vector<NullFit> null_fit(const Observations& data, const Params& params,
                                               const std::vector<int>& sign_codes, unsigned threads = 0);

// What the null diagnostic means for the answers, one finding a sentence,
// worded alike by every interface; each ends a finding that has a remedy
// with its own spelling of it ("; fit again with --null empirical" in the
// command, null = "empirical" in R, ...).
struct NullAdvice {
  enum class Remedy { None, EmpiricalNull, TwoNullClasses };
  std::string statement;
  Remedy remedy = Remedy::None;
};
// The findings for `fits` (one per dimension, named by dimension_names) of a
// fit under `null` with `null_classes` classes coded 0 per dimension, in
// order: heavy tails (a fitted single null that leaves more than 5 % of its
// cells beyond 1.96 sd, by more than three binomial errors of their count),
// then, where some dimension misfits, signed classes that take up the null
// and the misfit itself. Empty when nothing is amiss.
EXLATENT_CPP_API std::vector<NullAdvice> null_fit_advice(std::span<const NullFit> fits,
                                                         std::span<const std::string> dimension_names,
                                                         NullModel null, std::size_t null_classes = 1);

// Data drawn from the model, for tests and examples.
struct Simulation {
  std::vector<double> values;           // N x J observations, row-major
  // N x J: the classes of the pattern each subject was drawn from, one row
  // per subject.
  std::vector<std::uint16_t> patterns;
  std::size_t n_subjects = 0;
  std::size_t n_dims = 0;
  Observations observations() const { return {values, n_subjects, n_dims}; }
};

// Draws N subjects from the model with `params`: each subject's pattern from
// the prior (diagonal pattern k with weight pi_diag[k], the non-diagonal
// patterns together with params.mass(), normalised by their total; a
// non-diagonal pattern drawn uniformly among the K^J - K, or from the product
// background when background_weights is set), then each observation from
// the normal of its (dimension, class). K is pi_diag.size(), J is
// mu.size() / K. The same seed gives the same data with every standard library
// (std::mt19937_64 with its own transforms, not <random>'s distributions).
// Throws InvalidInput for parameters it cannot draw from, and ResourceError,
// before anything is drawn, when N x J values and classes are more than the
// memory this process may take (or than 64-bit sizes hold).
EXLATENT_CPP_API Simulation simulate(std::size_t n_subjects, const Params& params,
                                     std::uint64_t seed);

}  // namespace exlatent
