/*
 * Runs one start of a fit, or one evaluation, on the factorised engine and converts parameters and
 * results between its types and the API's. A fit first fills in missing background weights, then
 * gives the engine an observer that inspects each pass and can stop the run. The observer keeps
 * the parameters of the last pass it accepted, which become the result if a later pass breaks
 * down. Otherwise the summaries and the optional table are computed from the final parameters once
 * the engine has returned.
 */
#include "api/factorised_run.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/thread_count.hpp"

namespace exlatent::detail {

// Passes a pointer to the observations' values, not a copy, so `data` has to stay alive and
// unresized while the problem is in use.
factorised::Problem factorised_problem(const Observations& data, std::size_t n_class) {
  return {data.values.data(), data.n_subjects, data.n_dims, n_class};
}

factorised::Parameters factorised_parameters(const Params& p) {
  return {p.pi_diag, p.mass(), p.mu, p.sigma2, p.background_weights};
}

Params api_params(const factorised::Parameters& p, std::size_t n_class, std::size_t n_dim) {
  Params out;
  out.pi_diag = p.pi_diag;
  // delta can underflow to 0 where the mass is still an ordinary number, so both are handed back
  // and the mass remains the value to compute with.
  out.delta = delta_of_mass(p.nondiagonal_mass, n_class, n_dim);
  out.mu = p.mu;
  out.sigma2 = p.sigma2;
  out.nondiagonal_mass = p.nondiagonal_mass;
  out.background_weights = p.background;
  return out;
}

namespace {

// What is wrong with the parameters of a pass, or nothing: as exact mode's
// monitor, with the mass in place of delta (which may underflow here).
std::optional<std::string> parameter_fault(const factorised::Parameters& p, bool constrained) {
  const std::size_t K = p.pi_diag.size();
  // Turns a flat index into a label, with dimensions counted from 1 and classes from 0: for K = 3,
  // i = 7 gives "[dim 3, class 1]".
  auto cell = [K](std::size_t i) {
    return "[dim " + std::to_string(i / K + 1) + ", class " + std::to_string(i % K) + "] = ";
  };
  for (std::size_t k = 0; k < K; ++k)
    if (!std::isfinite(p.pi_diag[k])) return "pi_diag[class " + std::to_string(k) + "] = " + format_real(p.pi_diag[k]);
  if (!std::isfinite(p.nondiagonal_mass)) return "nondiagonal_mass = " + format_real(p.nondiagonal_mass);
  if (constrained && p.nondiagonal_mass == 0.0)
    return std::string("nondiagonal_mass = 0, which the constrained diagonal correction divides by");
  for (std::size_t i = 0; i < p.mu.size(); ++i) {
    if (!std::isfinite(p.mu[i])) return "mu" + cell(i) + format_real(p.mu[i]);
    if (!(std::isfinite(p.sigma2[i]) && p.sigma2[i] > 0.0)) return "sigma2" + cell(i) + format_real(p.sigma2[i]);
  }
  // An empty background passes, since the loop then has nothing to look at.
  for (std::size_t k = 0; k < p.background.size(); ++k)
    if (!(std::isfinite(p.background[k]) && p.background[k] > 0.0))
      return "background_weights[class " + std::to_string(k) + "] = " + format_real(p.background[k]);
  return std::nullopt;
}

}  // namespace

std::vector<double> background_from_data(const factorised::Problem& problem, const factorised::Parameters& start,
                                         unsigned threads, Reduction* shared) {
  const std::size_t K = problem.n_class;
  factorised::Parameters uniform = start;
  // These even weights serve twice: as the prior of the counting pass below and as the fallback
  // wherever that pass gives nothing usable.
  uniform.background.assign(K, 1.0 / static_cast<double>(K));
  // The share of each class among all cells, each cell counted by its
  // posterior under the start with the exchangeable background: where one
  // class holds nearly every cell (sparse sharing), a uniform background
  // would price each non-diagonal pattern at K^-J and the first step would
  // put all the mass on the diagonal. Summed in subject order on this thread.
  std::vector<double> share(K, 0.0);
  bool failed = false;
  auto add_own = [&] {
    try {
      factorised::dimension_posteriors(
          problem, uniform,
          [&](std::size_t, std::size_t count, std::span<const double> values) {
            // `c` runs over the block's cells, subject by subject and dimension by dimension: with
            // 2 dimensions and K = 3, the second subject's second dimension is c = 3, entries 9 to
            // 11.
            for (std::size_t c = 0; c < count * problem.n_dim; ++c)
              for (std::size_t k = 0; k < K; ++k) share[k] += values[c * K + k];
          },
          threads);
    } catch (const std::invalid_argument&) {
      // The exception may leave `share` partly summed; the flag makes sure that sum is never used.
      // Catching it here also keeps this process taking part in the gathers below.
      failed = true;  // the fit itself says what is wrong with the start
    }
  };
  std::size_t n_subjects = problem.n_subj;
  if (!shared) {
    add_own();
  } else {
    // The same sum in subject order over every process's subjects: the
    // running sums go from process to process, one gather each, every
    // process adding its own in its turn.
    const double mine = static_cast<double>(shared->first_subject());
    // The gathered first subjects set the order of the turns, so the processes must come back in
    // subject order and no two may share a first subject.
    const std::vector<double> firsts = shared->all_gather(std::span<const double>(&mine, 1));
    n_subjects = shared->total_subjects();
    std::vector<double> running(K + 1, 0.0);  // the sums and whether a process failed
    for (double first : firsts) {
      std::vector<double> part;
      if (first == mine) {
        // Continuing from the running sums, rather than adding a separate subtotal, keeps the
        // additions in the order one process would make them over the whole table.
        std::copy(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(K), share.begin());
        failed = running[K] != 0.0;
        if (!failed) add_own();
        part.assign(share.begin(), share.end());
        part.push_back(failed ? 1.0 : 0.0);
      }
      // Every process gathers once per turn, even after a failure. Those out of turn contribute an
      // empty part, so the result is just the K sums and the flag of the process whose turn it is.
      running = shared->all_gather(part);
    }
    std::copy(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(K), share.begin());
    failed = running[K] != 0.0;
  }
  if (failed) return uniform.background;
  // Every class keeps at least a thousandth of an even share.
  const double least = 1e-3 * static_cast<double>(n_subjects) * static_cast<double>(problem.n_dim) /
                       static_cast<double>(K);
  double total = 0.0;
  for (double& w : share) {
    // Tested before the floor is applied, because a single infinite or NaN sum would spoil the
    // total and with it every weight.
    if (!std::isfinite(w)) return uniform.background;
    // With 1000 subjects, 10 dimensions and 4 classes an even share is 2500 cells and the floor
    // 2.5. A class that no cell favours thus starts near 0.00025 instead of 0, which
    // parameter_fault would reject.
    w = std::max(w, least);
    total += w;
  }
  for (double& w : share) w /= total;
  return share;
}

FitResult run_factorised_start(const ProblemSize& size, const Observations& data, const Params& start,
                               const FitOptions& o, unsigned threads, int start_index) {
  const std::size_t K = size.n_class, J = size.n_dim;
  const factorised::Problem problem = factorised_problem(data, K);
  factorised::Parameters p = factorised_parameters(start);
  factorised::Settings settings;
  settings.order = o.order;
  settings.constrained = size.constrained;
  settings.sign_code = o.sign_codes ? o.sign_codes->data() : nullptr;
  settings.max_iter = o.max_iter;
  settings.tol = o.tol;
  settings.threads = threads;
  settings.update_background = o.background == Background::Product;
  settings.reduction = o.reduction;
  // Weights that come with the start are kept. In a shared fit this call gathers from all
  // processes, so they must all take this branch or none.
  if (settings.update_background && p.background.empty())
    p.background = background_from_data(problem, p, threads, o.reduction);

  FitResult r;
  std::optional<Breakdown> breakdown;
  // Beginning with the start means that a breakdown in the very first pass still has parameters to
  // return.
  Params last_sound = start;
  double last_sound_loglik = 0.0;
  const factorised::Observer observer = [&](const factorised::PassReport& pass) {
    // Recorded before any check, so the history also holds the value of the pass that broke down.
    r.loglik_history.push_back(pass.loglik);
    const std::string when = " in iteration " + std::to_string(pass.iteration);
    // Parameters are checked before the likelihood, so that the message names the cause and not
    // the bad likelihood that follows from it.
    if (const auto fault = parameter_fault(pass.params, size.constrained)) {
      breakdown = Breakdown{std::nullopt, pass.iteration, *fault + when};
      return false;
    }
    if (pass.first_bad_subject != factorised::kNoSubject || !std::isfinite(pass.loglik)) {
      std::optional<std::size_t> subject;
      std::string what = "the log-likelihood is " + format_real(pass.loglik) + when;
      if (pass.first_bad_subject != factorised::kNoSubject) {
        // The breakdown stores the subject counted from 0, while the message counts from 1.
        subject = pass.first_bad_subject;
        what = "the likelihood or the posteriors of subject " + std::to_string(*subject + 1) + " are not finite" + when;
      }
      breakdown = Breakdown{subject, pass.iteration, what};
      return false;
    }
    last_sound = api_params(pass.params, K, J);
    last_sound_loglik = pass.loglik;
    if (o.progress) o.progress(Progress{start_index, pass.iteration, pass.loglik, last_sound});
    return true;
  };
  // The engine updates `p` in place, so after a breakdown `p` may hold the rejected values and
  // only `last_sound` is returned.
  const factorised::Outcome outcome = engine_refusals([&] { return factorised::fit(problem, p, settings, observer); });

  if (breakdown) {
    r.breakdown = breakdown;
    r.ending = Ending::NumericalBreakdown;
    r.params = std::move(last_sound);
    const int at = breakdown->iteration;
    // A breakdown in iteration 5 reports 4 iterations and the last accepted log-likelihood. In
    // iteration 0 no pass was accepted, so the recorded value of that pass is reported with the
    // starting parameters.
    r.iterations = at > 0 ? at - 1 : 0;
    r.loglik = at > 0 ? last_sound_loglik : r.loglik_history[0];
    return r;
  }
  r.params = api_params(p, K, J);
  r.loglik = outcome.loglik;
  r.iterations = outcome.iterations;
  r.converged = outcome.converged;
  r.ending = r.converged ? Ending::Converged : Ending::IterationCap;
  const factorised::Summaries sm = factorised::summaries(problem, p, settings.threads);
  r.subjects.best_pattern = sm.best_pattern;
  r.subjects.best_posterior = sm.best_posterior;
  r.subjects.diagonal_posterior = sm.diagonal_posterior;
  if (o.keep_posterior) {
    // Sized first because the engine writes the table through a bare pointer.
    r.posterior.resize(size.table_entries());
    factorised::pattern_posteriors(problem, p, r.posterior.data());
  }
  return r;
}

Evaluation factorised_evaluation(const ProblemSize& size, const Observations& data, const Params& params,
                                 const EvaluationOptions& o, bool with_rows, unsigned threads) {
  const std::size_t N = size.n_subj, J = size.n_dim, K = size.n_class;
  const factorised::Problem problem = factorised_problem(data, K);
  const factorised::Parameters p = factorised_parameters(params);
  Evaluation r;
  r.subject_loglik = factorised::subject_logliks(problem, p, threads);
  r.loglik = factorised::loglik(problem, p, threads);
  r.subject_likelihood.resize(N);
  // The exponential underflows to 0 for very low values, such as exp(-800), so the check below
  // looks at the logarithm: a likelihood of 0 here is no breakdown by itself.
  for (std::size_t s = 0; s < N; ++s) r.subject_likelihood[s] = std::exp(r.subject_loglik[s]);
  for (std::size_t s = 0; s < N; ++s) {
    if (std::isfinite(r.subject_loglik[s])) continue;
    r.breakdown = Breakdown{s, 0,
                            "the log-likelihood of subject " + std::to_string(s + 1) + " is " +
                                format_real(r.subject_loglik[s]) + " under these parameters"};
    // Only the first such subject is reported; the per-subject values stay in the result, and no
    // summaries or posteriors are computed.
    return r;
  }
  if (!with_rows) return r;
  const factorised::Summaries sm = factorised::summaries(problem, p, threads);
  r.subjects.best_pattern = sm.best_pattern;
  r.subjects.best_posterior = sm.best_posterior;
  r.subjects.diagonal_posterior = sm.diagonal_posterior;
  if (o.keep_posterior) {
    r.posterior.resize(size.table_entries());
    factorised::pattern_posteriors(problem, p, r.posterior.data());
  }
  if (o.dimension_posteriors || o.keep_dimension_posteriors) {
    if (o.keep_dimension_posteriors) r.dimension_posterior.resize(N * J * K);
    // A posterior is the diagonal part plus the rest, which can round to a
    // last bit above 1 (or below 0): each is kept in [0, 1].
    std::vector<double> block;
    factorised::dimension_posteriors(
        problem, p,
        [&](std::size_t first, std::size_t count, std::span<const double> values) {
          // The engine's values are read-only, so they are copied before clipping, and both the
          // kept table and the callback get the clipped copy. The buffer is reused for the next
          // block, so the callback's span holds only during the call.
          block.assign(values.begin(), values.end());
          for (double& v : block) v = v > 1.0 ? 1.0 : v < 0.0 ? 0.0 : v;
          // Blocks are placed by their first subject: first = 100 with J = 5 and K = 3 starts at
          // entry 1500.
          if (o.keep_dimension_posteriors) std::copy(block.begin(), block.end(), r.dimension_posterior.begin() + first * J * K);
          if (o.dimension_posteriors) o.dimension_posteriors(first, count, std::span<const double>(block));
        },
        threads);
  }
  return r;
}

}  // namespace exlatent::detail
