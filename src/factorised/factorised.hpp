// The factorised engine: the same exchangeable model and the same EM steps as
// the drivers, computed from per-dimension quantities in O(N * J * K) time per
// iteration instead of enumerating the K^J class patterns.
//
// Why the enumeration is not needed: with f[j,k] the normal density of a
// subject's observation on dimension j under class k,
//   - the diagonal pattern of class k has density prod_j f[j,k], carried in
//     logs (sum_j log f[j,k]), so it never underflows;
//   - the non-diagonal patterns together, and the non-diagonal patterns that
//     put dimension j in class k, are sums of products that prefix and suffix
//     products over the dimensions give without subtraction (see subject.hpp).
// Every dimension's factors are normalised to sum 1, so every such product
// lies in [0, 1]; the scale of each dimension and the prior weight of a
// non-diagonal pattern (K^-J and below) stay in logs, and a subject's K
// diagonal terms and its non-diagonal term are combined by log-sum-exp. A
// subject far from every class (z = 60 on every dimension) and J = 1000 are
// ordinary here.
//
// Non-diagonal prior. A non-diagonal pattern P has the prior mass
//   nondiagonal_mass * prod_j background[P_j] / Z,  Z = 1 - sum_k background[k]^J,
// which for background[k] = 1/K is the common weight delta of the exchangeable
// model, mass / (K^J - K). The non-diagonal sums are always formed from
// g[j,k] = background[k] * f[j,k], so the exchangeable model is that same code
// with 1/K in every background weight.
//
// Missing observations: a NaN observation is "not observed". Its factor is 1
// for every class (the dimension is integrated out), and it adds nothing to
// that dimension's mean and variance sums.
//
// Results do not depend on the thread count: subjects are worked on in fixed
// blocks (reduction.hpp), handed to threads in any order, and the blocks'
// partial sums are combined by a fixed tree over the block indices. They are
// not bit-identical to the exact engine, which sums in another order; they
// agree with it to about 1e-12 relative where it does not underflow.
//
// Memory besides the caller's arrays: two doubles per subject, the blocks'
// partial sums (3 J K + 2 K + 2 doubles per block of kSubjectsPerBlock
// subjects) and per thread a few J x K arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "exlatent/order.hpp"
#include "exlatent/reduction.hpp"

namespace exlatent::factorised {

using exlatent::Order;  // which half of the EM iteration comes first

// The observations: N x J row-major, NaN = not observed.
struct Problem {
  const double* x = nullptr;
  std::size_t n_subj = 0;   // N >= 1
  std::size_t n_dim = 0;    // J >= 2
  std::size_t n_class = 0;  // K >= 2
};

// The model's parameters. The non-diagonal prior mass is the working
// parameter: delta = mass / (K^J - K) underflows long before J = 1000.
struct Parameters {
  std::vector<double> pi_diag;     // K weights of the diagonal patterns
  double nondiagonal_mass = 0.0;   // prior mass of all non-diagonal patterns together
  std::vector<double> mu, sigma2;  // J x K, row-major (one row per dimension)
  // K background weights, summing to 1; 1/K each is the exchangeable model.
  // Left empty, it means 1/K each.
  std::vector<double> background;
};

// The weight of one non-diagonal pattern under the exchangeable prior,
// mass / (K^J - K), as its natural logarithm (finite for any J) and as a
// double (0 once it underflows).
double log_delta(double nondiagonal_mass, std::size_t n_class, std::size_t n_dim);
double delta(double nondiagonal_mass, std::size_t n_class, std::size_t n_dim);
// The inverse: the mass of K^J - K patterns of weight delta each.
double nondiagonal_mass_of_delta(double delta, std::size_t n_class, std::size_t n_dim);

struct Settings {
  Order order = Order::ExpectationFirst;
  // Constrained mode applies sign_code (J x K: -1 keeps a mean <= 0, 1 >= 0,
  // 0 fixes mean 0 and variance 1, other codes leave the cell free) after
  // every maximisation step. Unconstrained mode has no sign step and divides
  // the diagonal part of each posterior by the likelihood of the previous
  // likelihood pass, as the drivers' diagonal correction does.
  bool constrained = false;
  const int* sign_code = nullptr;  // read in constrained mode only; required there
  // With sign codes: the cells coded 0 are fitted (each dimension's null mean
  // and variance), and the classes coded -1 and 1 stay below and above that
  // dimension's null mean rather than 0.
  bool empirical_null = false;
  int max_iter = 500;              // 0 or less: only the starting likelihood pass
  double tol = 1e-8;               // stop once |change of log-likelihood| < tol
  unsigned threads = 1;            // 0 = all hardware threads; results do not depend on it
  // Whether the maximisation step also fits the background weights (the
  // product prior of the non-diagonal patterns); off, they stay as given
  // (1/K each when left empty: the exchangeable model).
  bool update_background = false;
  // A fit shared among processes (see exlatent/reduction.hpp): the problem is
  // this process's consecutive subjects, and every pass's sums are combined
  // with the others' by the whole table's tree, so that every process makes
  // the same steps with the bits of the whole table's fit. Subjects in
  // PassReport and Outcome count in the whole table. nullptr: one process.
  exlatent::Reduction* reduction = nullptr;
};

inline constexpr std::size_t kNoSubject = std::numeric_limits<std::size_t>::max();

// Reported after every likelihood pass (the starting pass is iteration 0).
struct PassReport {
  int iteration;
  double loglik;
  // 0-based first subject whose log-likelihood is not finite, or whose
  // posteriors for the next maximisation step are not (in the unconstrained
  // mode of the maximisation-first order a diagonal posterior is divided by
  // the previous pass's likelihood, and overflows for a subject whose
  // likelihood grew by a factor beyond the largest double); else kNoSubject.
  // The fit ends after such a pass, with the parameters of that pass.
  std::size_t first_bad_subject;
  const Parameters& params;  // the parameters that pass evaluated
};

// Called on the calling thread after every likelihood pass; false ends the fit
// after that pass.
using Observer = std::function<bool(const PassReport&)>;

// What the last maximisation step saw besides the new parameters, for an
// update of the background weights: c[k], the expected number of dimensions in
// class k among the non-diagonal patterns, and M, the expected number of
// subjects with a non-diagonal pattern (both summed over subjects, from the
// posteriors of the step's expectation).
struct NondiagonalCounts {
  std::vector<double> class_dimensions;  // c, K values
  double subjects = 0.0;                 // M
};

struct Outcome {
  double loglik = 0.0;   // of the returned parameters (the last likelihood pass)
  int iterations = 0;    // iterations run
  bool converged = false;
  // The observer ended the fit, or a pass found a subject whose likelihood
  // or posteriors are not finite (first_bad_subject says which; see
  // PassReport). The parameters are then those of the last likelihood pass.
  bool stopped = false;
  std::size_t first_bad_subject = kNoSubject;
  NondiagonalCounts counts;  // of the last maximisation step; empty if none ran
};

// Refuses input the model cannot take, naming the cause and the place
// (subjects and dimensions counted from 1), by std::invalid_argument: K < 2,
// J < 2, N < 1, an infinite observation, a subject or a dimension with no
// observation, parameters of the wrong size, not finite, variances not
// positive, weights or mass negative, background weights that are not a
// distribution over K classes, constrained mode without sign codes. A part of
// a shared table (whole_table false) may have a dimension without
// observations; the whole table is checked for it by whoever holds it.
void check(const Problem& problem, const Parameters& params, bool whole_table = true);

// Runs the fit: the starting likelihood pass, then the iterations of
// settings.order until |change| < tol or max_iter, as the drivers order their
// steps. The maximisation-first order starts from the posteriors of the
// starting values (one expectation step, no starting table). `params` holds
// the starting values and, on return, the fitted ones. Checks its input first
// (check()); throws std::bad_alloc or std::system_error if memory or threads
// cannot be had.
Outcome fit(const Problem& problem, Parameters& params, const Settings& settings,
            const Observer& observer = {});

// The most memory a fit of `problem` on `threads` threads (0 = all hardware
// threads) takes besides the caller's observations and parameters: the two
// per-subject likelihoods, the blocks' partial sums and every thread's
// working arrays, in bytes (an upper estimate, for planning).
double peak_bytes(const Problem& problem, unsigned threads);

// ---- Evaluation at given parameters -------------------------------------
// All of these check their input as fit() does and give the same bits for
// every thread count (0 = all hardware threads).

// The log-likelihood of each subject (N values) and their total (summed by
// the fit's fixed tree, so it equals the fit's log-likelihood bit for bit).
std::vector<double> subject_logliks(const Problem& problem, const Parameters& params,
                                    unsigned threads = 1);
double loglik(const Problem& problem, const Parameters& params, unsigned threads = 1);

// Per subject: the most probable class pattern (found in O(J K): the best
// non-diagonal pattern is the per-dimension argmax of background * density,
// or, when that is diagonal, its best single change; it is compared with the
// K diagonal patterns), its posterior, and the posterior of each diagonal
// pattern.
struct Summaries {
  std::vector<std::uint16_t> best_pattern;  // N x J classes, one row per subject
  std::vector<double> best_posterior;       // N
  std::vector<double> diagonal_posterior;   // N x K
};
Summaries summaries(const Problem& problem, const Parameters& params, unsigned threads = 1);
// The same summaries handed to `visit` block by block in increasing subject
// order, on the calling thread: visit(first_subject, block) with the block's
// rows alone (valid during the call only). Memory: a few blocks per thread.
using SummaryVisitor = std::function<void(std::size_t first_subject, const Summaries& block)>;
void summaries(const Problem& problem, const Parameters& params, const SummaryVisitor& visit,
               unsigned threads = 1);

// The per-dimension class posteriors P(subject s is in class k on dimension j),
// handed to `visit` block by block in increasing subject order, on the
// calling thread: visit(first_subject, count, values) with values count x J x
// K (valid during the call only). Missing cells get the posterior that the
// other dimensions and the prior give them. Memory: a few blocks per thread.
using MarginalVisitor =
    std::function<void(std::size_t first_subject, std::size_t count, std::span<const double> values)>;
// With `bounded` each value is kept in [0, 1] (the diagonal part plus the
// rest can round to a last bit beyond).
void dimension_posteriors(const Problem& problem, const Parameters& params, const MarginalVisitor& visit,
                          unsigned threads = 1, bool bounded = false);

// The posterior of one given pattern (J classes) for subject s (0-based).
double pattern_posterior(const Problem& problem, const Parameters& params, std::size_t subject,
                         std::span<const int> pattern);

// Every subject's posterior over all K^J patterns, N x K^J row-major in
// pattern index order (a pattern read as a base-K number, dimension 1 most
// significant), into `table`. Only for K^J small enough to hold.
void pattern_posteriors(const Problem& problem, const Parameters& params, double* table);

}  // namespace exlatent::factorised
