#include "factorised/numerics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "factorised/reduction.hpp"
#include "numerics/words.hpp"

namespace exlatent::factorised {

Problem problem_of(const numerics::Problem& problem) {
  return {problem.x, problem.shape.n_subj, problem.shape.n_dim, problem.shape.n_class};
}

Problem problem_of(const Observations& data, std::size_t n_class) {
  return {data.values.data(), data.n_subjects, data.n_dims, n_class};
}

Parameters parameters_of(const Params& p) {
  return {p.pi_diag, p.mass(), p.mu, p.sigma2, p.background_weights};
}

Params params_of(const Parameters& p, std::size_t n_class, std::size_t n_dim) {
  Params out;
  out.pi_diag = p.pi_diag;
  out.delta = delta_of_mass(p.nondiagonal_mass, n_class, n_dim);
  out.mu = p.mu;
  out.sigma2 = p.sigma2;
  out.nondiagonal_mass = p.nondiagonal_mass;
  out.background_weights = p.background;
  return out;
}

namespace {

// The background weights a product fit starts from when the start gives
// none: the share of each class among all cells, each cell counted by its
// posterior under the start with the exchangeable background: where one
// class holds nearly every cell (sparse sharing), a uniform background
// would price each non-diagonal pattern at K^-J and the first step would
// put all the mass on the diagonal. Summed in subject order on this thread
// (in a shared fit, over every process's subjects in the whole table's
// order); uniform weights where it cannot be computed.
std::vector<double> background_from_data(const Problem& problem, const Parameters& start, unsigned threads,
                                         Reduction* shared) {
  const std::size_t K = problem.n_class;
  Parameters uniform = start;
  uniform.background.assign(K, 1.0 / static_cast<double>(K));
  std::vector<double> share(K, 0.0);
  bool failed = false;
  auto add_own = [&] {
    try {
      dimension_posteriors(
          problem, uniform,
          [&](std::size_t, std::size_t count, std::span<const double> values) {
            for (std::size_t c = 0; c < count * problem.n_dim; ++c)
              for (std::size_t k = 0; k < K; ++k) share[k] += values[c * K + k];
          },
          threads);
    } catch (const std::invalid_argument&) {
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
    const std::vector<double> firsts = shared->all_gather(std::span<const double>(&mine, 1));
    n_subjects = shared->total_subjects();
    std::vector<double> running(K + 1, 0.0);  // the sums and whether a process failed
    for (double first : firsts) {
      std::vector<double> part;
      if (first == mine) {
        std::copy(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(K), share.begin());
        failed = running[K] != 0.0;
        if (!failed) add_own();
        part.assign(share.begin(), share.end());
        part.push_back(failed ? 1.0 : 0.0);
      }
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
    if (!std::isfinite(w)) return uniform.background;
    w = std::max(w, least);
    total += w;
  }
  for (double& w : share) w /= total;
  return share;
}

void copy_summaries(Summaries&& from, SubjectSummaries& to) {
  to.best_pattern = std::move(from.best_pattern);
  to.best_posterior = std::move(from.best_posterior);
  to.diagonal_posterior = std::move(from.diagonal_posterior);
}

class FactorisedNumerics final : public numerics::Numerics {
 public:
  numerics::Capabilities capabilities() const override {
    numerics::Capabilities c;
    c.name = "factorised numerics";
    c.enumerates_patterns = false;
    c.missing_cells = c.product_background = c.empirical_null = c.shared_fit = true;
    c.dimension_posteriors = c.holds_mass = true;
    return c;
  }

  void check(const numerics::Problem& problem, const Params& params, bool whole_table) const override {
    factorised::check(problem_of(problem), parameters_of(params), whole_table);
  }

  // No serial sum: the blocks of subjects are reduced by a tree, so every
  // block can have a thread (at (10^5, 3, 20) 14 threads run 9.2x faster than
  // one, bench/README.md).
  unsigned useful_threads(std::size_t n_subjects) const override {
    return static_cast<unsigned>(std::max<std::size_t>(1, block_count(n_subjects)));
  }

  numerics::Outcome fit(const numerics::Problem& problem, Params& params, const numerics::Controls& c,
                        numerics::Monitor& monitor) const override {
    const std::size_t K = problem.shape.n_class, J = problem.shape.n_dim;
    const Problem pr = problem_of(problem);
    Parameters p = parameters_of(params);
    Settings settings;
    settings.order = c.order;
    settings.constrained = problem.constrained;
    settings.sign_code = problem.sign_code;
    settings.max_iter = c.max_iter;
    settings.tol = c.tol;
    settings.threads = c.threads;
    settings.update_background = c.fit_background;
    settings.reduction = c.reduction;
    settings.empirical_null = c.empirical_null;
    if (settings.update_background && p.background.empty())
      p.background = background_from_data(pr, p, c.threads, c.reduction);

    Params last = params;
    const Observer observer = [&](const PassReport& report) {
      numerics::Pass pass;
      pass.iteration = report.iteration;
      pass.loglik = report.loglik;
      last = params_of(report.params, K, J);
      pass.params = &last;
      if (report.first_bad_subject != kNoSubject) {
        pass.bad_subject = report.first_bad_subject;
        pass.subject_fault = "the likelihood or the posteriors of subject " +
                             std::to_string(report.first_bad_subject + 1) + " are not finite";
      }
      return monitor.on_pass(pass);
    };
    const Outcome o = factorised::fit(pr, p, settings, observer);
    numerics::Outcome out;
    out.loglik = o.loglik;
    out.iterations = o.iterations;
    out.converged = o.converged;
    out.stopped = o.stopped;
    if (o.stopped) {
      params = std::move(last);
      return out;
    }
    params = params_of(p, K, J);
    if (c.summaries) copy_summaries(summaries(pr, p, c.threads), out.subjects);
    if (c.table != nullptr) {
      pattern_posteriors(pr, p, c.table);
      out.has_table = true;
    }
    return out;
  }

  Evaluation evaluate(const numerics::Problem& problem, const Params& params, const EvaluationOptions& o,
                      bool with_rows, unsigned threads) const override {
    const std::size_t N = problem.shape.n_subj, J = problem.shape.n_dim, K = problem.shape.n_class;
    const Problem pr = problem_of(problem);
    const Parameters p = parameters_of(params);
    Evaluation r;
    r.subject_loglik = subject_logliks(pr, p, threads);
    r.loglik = loglik(pr, p, threads);
    r.subject_likelihood.resize(N);
    for (std::size_t s = 0; s < N; ++s) r.subject_likelihood[s] = std::exp(r.subject_loglik[s]);
    for (std::size_t s = 0; s < N; ++s) {
      if (std::isfinite(r.subject_loglik[s])) continue;
      r.breakdown = Breakdown{s, 0,
                              "the log-likelihood of subject " + std::to_string(s + 1) + " is " +
                                  numerics::format_real(r.subject_loglik[s]) + " under these parameters"};
      return r;
    }
    if (!with_rows) return r;
    if (o.keep_summaries) copy_summaries(summaries(pr, p, threads), r.subjects);
    if (o.summaries) {
      SubjectSummaries block;
      summaries(
          pr, p,
          [&](std::size_t first, const Summaries& from) {
            block.best_pattern.assign(from.best_pattern.begin(), from.best_pattern.end());
            block.best_posterior.assign(from.best_posterior.begin(), from.best_posterior.end());
            block.diagonal_posterior.assign(from.diagonal_posterior.begin(), from.diagonal_posterior.end());
            o.summaries(first, block);
          },
          threads);
    }
    if (o.keep_posterior) {
      r.posterior.resize(problem.shape.table_entries());
      pattern_posteriors(pr, p, r.posterior.data());
    }
    if (o.dimension_posteriors || o.keep_dimension_posteriors) {
      if (o.keep_dimension_posteriors) r.dimension_posterior.resize(N * J * K);
      // A posterior is the diagonal part plus the rest, which can round to a
      // last bit above 1 (or below 0): each is kept in [0, 1].
      dimension_posteriors(
          pr, p,
          [&](std::size_t first, std::size_t count, std::span<const double> values) {
            if (o.keep_dimension_posteriors)
              std::copy(values.begin(), values.end(), r.dimension_posterior.begin() + first * J * K);
            if (o.dimension_posteriors) o.dimension_posteriors(first, count, values);
          },
          threads, true);
    }
    return r;
  }

  // The table of the fitted parameters, after any number of iterations.
  bool makes_table(Order, int) const override { return true; }

  // No posterior rows: per subject its likelihoods and the summaries (best
  // pattern as J classes, its posterior, the diagonal posteriors), per thread
  // its subject group.
  numerics::MemoryTerms fit_memory(const steps::Shape& shape, Order) const override {
    const Problem problem{nullptr, shape.n_subj, shape.n_dim, shape.n_class};
    const double one = peak_bytes(problem, 1), two = peak_bytes(problem, 2);
    const double N = static_cast<double>(shape.n_subj), K = static_cast<double>(shape.n_class),
                 J = static_cast<double>(shape.n_dim);
    const double summaries = N * (2.0 + K) * sizeof(double) + N * J * sizeof(std::uint16_t);
    return {summaries + one, two - one, 0.0, two - one};
  }

  // Those of a fit, and the result's likelihoods and their logs; with rows
  // the summaries are made and then copied into the result.
  numerics::MemoryTerms evaluation_memory(const steps::Shape& shape, bool with_rows) const override {
    numerics::MemoryTerms terms = fit_memory(shape, Order::ExpectationFirst);
    const double N = static_cast<double>(shape.n_subj), K = static_cast<double>(shape.n_class),
                 J = static_cast<double>(shape.n_dim);
    terms.fixed += N * 2.0 * sizeof(double);
    if (with_rows) terms.fixed += N * (2.0 + K) * sizeof(double) + N * J * sizeof(std::uint16_t);
    return terms;
  }
};

}  // namespace

const numerics::Numerics& numerics() {
  static const FactorisedNumerics instance;
  return instance;
}

}  // namespace exlatent::factorised
