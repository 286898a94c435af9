// Answers at given parameters: likelihoods, the most probable pattern, the
// diagonal and per-dimension posteriors, the posterior of one pattern. All
// are built on the forward and backward sweeps of subject.hpp.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/pool.hpp"
#include "factorised/factorised.hpp"
#include "factorised/passes.hpp"
#include "factorised/reduction.hpp"
#include "factorised/subject.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {

namespace {

// The evaluations here take subjects in groups of the baseline's width, in
// code built for the baseline (the passes' builds give the same bits).
constexpr std::size_t kW = kBaselineWidth;
using Group = SubjectGroupOf<kW>;
using GroupLanes = LanesOf<kW>;

// log(K^J - K) = J log K + log1p(-K^(1 - J)).
double log_nondiagonal_count(std::size_t n_class, std::size_t n_dim) {
  const double log_k = log_of(static_cast<double>(n_class));
  return static_cast<double>(n_dim) * log_k + std::log1p(-exp_of((1.0 - static_cast<double>(n_dim)) * log_k));
}

// K^J - K as a double when it is exact in one (below 2^53), else 0.
double small_nondiagonal_count(std::size_t n_class, std::size_t n_dim) {
  double count = 1.0;
  for (std::size_t j = 0; j < n_dim; ++j) {
    count *= static_cast<double>(n_class);
    if (count > 9007199254740992.0) return 0.0;
  }
  return count - static_cast<double>(n_class);
}

// The log of a pattern's term in the likelihood (its prior times its
// density) for lane l, after forward_sweep with log f kept; class_of(j) gives
// the class of dimension j.
template <class ClassOf>
double pattern_log_term(const ModelTerms& t, const Group& s, std::size_t l, ClassOf class_of) {
  const std::size_t K = t.n_class, J = t.n_dim;
  const std::size_t first = class_of(0);
  bool diagonal = true;
  for (std::size_t j = 1; j < J && diagonal; ++j) diagonal = class_of(j) == first;
  if (diagonal) return s.diagonal_log[first * kW + l];
  double lp = t.log_nondiagonal_prior;
  for (std::size_t j = 0; j < J; ++j) {
    const std::size_t k = class_of(j);
    lp += log_of(t.background[k]) + s.log_f[(j * K + k) * kW + l];
  }
  return lp;
}

// forward_sweep with the loops over 2, 3 or 4 classes unrolled, as the
// passes run it.
void sweep(const ModelTerms& t, Group& s, bool keep_log_f) {
  switch (t.n_class) {
    case 2: return forward_sweep<2>(t, s, keep_log_f);
    case 3: return forward_sweep<3>(t, s, keep_log_f);
    case 4: return forward_sweep<4>(t, s, keep_log_f);
    default: return forward_sweep<0>(t, s, keep_log_f);
  }
}

}  // namespace

double log_delta(double mass, std::size_t n_class, std::size_t n_dim) {
  return log_of(mass) - log_nondiagonal_count(n_class, n_dim);
}

double delta(double mass, std::size_t n_class, std::size_t n_dim) {
  const double count = small_nondiagonal_count(n_class, n_dim);
  return count > 0 ? mass / count : exp_of(log_delta(mass, n_class, n_dim));
}

double nondiagonal_mass_of_delta(double d, std::size_t n_class, std::size_t n_dim) {
  const double count = small_nondiagonal_count(n_class, n_dim);
  return count > 0 ? d * count : exp_of(log_of(d) + log_nondiagonal_count(n_class, n_dim));
}

double peak_bytes(const Problem& problem, unsigned threads) {
  const double N = static_cast<double>(problem.n_subj), J = static_cast<double>(problem.n_dim),
               K = static_cast<double>(problem.n_class);
  const double workers = static_cast<double>(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency()));
  const double lanes = static_cast<double>(kLanes);
  // The sums of a block: mass, two moments per cell, K diagonal and K class
  // counts, the non-diagonal mass and the log-likelihood; twice, for the
  // likelihood-only passes' rows.
  const double width = 3 * J * K + 2 * K + 2;
  const double per_subject = 2 * N;
  const double blocks = static_cast<double>(block_count(problem.n_subj)) * (width + 1);
  // A subject group (observations, five J x K arrays, a few K arrays), its
  // lane sums, and the per-thread buffers of the marginals and summaries.
  const double per_thread = (J + 6 * J * K + 8 * K + width) * lanes + 2 * kSubjectsPerBlock * J * K;
  return 8.0 * (per_subject + blocks + workers * per_thread);
}

std::vector<double> subject_logliks(const Problem& problem, const Parameters& params, unsigned threads) {
  check(problem, params);
  std::vector<double> out(problem.n_subj);
  Pool pool(threads);
  Passes passes(problem, pool);
  passes.run(ModelTerms(problem.n_class, problem.n_dim, params), PassRequest{false, nullptr, out.data()});
  return out;
}

double loglik(const Problem& problem, const Parameters& params, unsigned threads) {
  check(problem, params);
  Pool pool(threads);
  Passes passes(problem, pool);
  return passes.run(ModelTerms(problem.n_class, problem.n_dim, params), PassRequest{}).loglik;
}

namespace {

// The summaries of the subjects [first, last) into `out`, whose rows start
// at subject `base`; s and candidate are the thread's own.
void summarise(const ModelTerms& t, std::span<const double> log_w, const double* x, std::size_t first,
               std::size_t last, std::size_t base, Group& s, std::vector<std::uint16_t>& p, Summaries& out) {
  const std::size_t J = t.n_dim, K = t.n_class;
  for (std::size_t g0 = first; g0 < last; g0 += kW) {
    const std::size_t n = std::min(kW, last - g0);
    s.load(x, g0, n);
    sweep(t, s, true);
    for (std::size_t l = 0; l < n; ++l) {
      const std::size_t row = g0 + l - base;
      auto log_f = [&](std::size_t j, std::size_t k) { return s.log_f[(j * K + k) * kW + l]; };
      auto diagonal_log = [&](std::size_t k) { return s.diagonal_log[k * kW + l]; };
      std::uint16_t* best_row = out.best_pattern.data() + row * J;
      // The best diagonal pattern.
      std::size_t best_k = 0;
      for (std::size_t k = 0; k < K; ++k) {
        out.diagonal_posterior[row * K + k] = s.diagonal_posterior[k * kW + l];
        if (diagonal_log(k) > diagonal_log(best_k)) best_k = k;
      }
      // The best non-diagonal pattern: the per-dimension argmax of
      // log w + log f, or, when that is diagonal, its cheapest single change.
      double lg_sum = t.log_nondiagonal_prior;
      for (std::size_t j = 0; j < J; ++j) {
        std::size_t arg = 0;
        for (std::size_t k = 1; k < K; ++k)
          if (log_w[k] + log_f(j, k) > log_w[arg] + log_f(j, arg)) arg = k;
        p[j] = static_cast<std::uint16_t>(arg);
        lg_sum += log_w[arg] + log_f(j, arg);
      }
      const bool diagonal = std::all_of(p.begin(), p.end(), [&](std::uint16_t c) { return c == p[0]; });
      if (diagonal) {
        const std::size_t kd = p[0];
        double least = std::numeric_limits<double>::infinity();
        std::size_t at_j = 0, to_c = kd == 0 ? 1 : 0;
        for (std::size_t j = 0; j < J; ++j)
          for (std::size_t c = 0; c < K; ++c) {
            if (c == kd) continue;
            const double loss = (log_w[kd] + log_f(j, kd)) - (log_w[c] + log_f(j, c));
            if (loss < least) {
              least = loss;
              at_j = j;
              to_c = c;
            }
          }
        lg_sum -= (log_w[kd] + log_f(at_j, kd)) - (log_w[to_c] + log_f(at_j, to_c));
        p[at_j] = static_cast<std::uint16_t>(to_c);
      }
      // Both without the common - log L. A tie goes to the pattern that
      // comes first (dimension 1 most significant).
      const double diagonal_term = diagonal_log(best_k);
      bool take_diagonal = diagonal_term > lg_sum;
      if (diagonal_term == lg_sum) {
        take_diagonal = true;
        for (std::size_t j = 0; j < J; ++j)
          if (p[j] != best_k) {
            take_diagonal = best_k < p[j];
            break;
          }
      }
      if (take_diagonal) {
        std::fill(best_row, best_row + J, static_cast<std::uint16_t>(best_k));
        out.best_posterior[row] = s.diagonal_posterior[best_k * kW + l];
      } else {
        std::copy(p.begin(), p.end(), best_row);
        // lg_sum and log L are sums of different terms: where they are
        // large (a subject far from every class) they agree to about
        // |log L| * 1e-16.
        out.best_posterior[row] = std::min(1.0, s.posterior_of(l, lg_sum));
      }
    }
  }
}

void size_summaries(Summaries& out, std::size_t n, std::size_t J, std::size_t K) {
  out.best_pattern.resize(n * J);
  out.best_posterior.resize(n);
  out.diagonal_posterior.resize(n * K);
}

std::vector<double> log_weights(const ModelTerms& t) {
  std::vector<double> log_w(t.n_class);
  for (std::size_t k = 0; k < t.n_class; ++k) log_w[k] = log_of(t.background[k]);
  return log_w;
}

}  // namespace

Summaries summaries(const Problem& problem, const Parameters& params, unsigned threads) {
  check(problem, params);
  const std::size_t N = problem.n_subj, J = problem.n_dim, K = problem.n_class;
  const ModelTerms t(K, J, params);
  Summaries out;
  size_summaries(out, N, J, K);
  const std::vector<double> log_w = log_weights(t);
  Pool pool(threads);
  std::vector<Group> groups(pool.size(), Group(K, J));
  std::vector<std::vector<std::uint16_t>> candidate(pool.size(), std::vector<std::uint16_t>(J));
  auto job = [&](std::size_t block, unsigned thread) {
    const std::size_t first = block * kSubjectsPerBlock, last = std::min(N, first + kSubjectsPerBlock);
    summarise(t, log_w, problem.x, first, last, 0, groups[thread], candidate[thread], out);
  };
  pool.for_blocks(block_count(N), job);
  return out;
}

void summaries(const Problem& problem, const Parameters& params, const SummaryVisitor& visit, unsigned threads) {
  check(problem, params);
  const std::size_t N = problem.n_subj, J = problem.n_dim, K = problem.n_class;
  const ModelTerms t(K, J, params);
  const std::vector<double> log_w = log_weights(t);
  Pool pool(threads);
  std::vector<Group> groups(pool.size(), Group(K, J));
  std::vector<std::vector<std::uint16_t>> candidate(pool.size(), std::vector<std::uint16_t>(J));
  // A round of blocks is worked out side by side, then handed over in order.
  const std::size_t per_round = 2 * static_cast<std::size_t>(pool.size());
  std::vector<Summaries> round_out(per_round);
  const std::size_t n_blocks = block_count(N);
  for (std::size_t round = 0; round < n_blocks; round += per_round) {
    const std::size_t in_round = std::min(per_round, n_blocks - round);
    auto job = [&](std::size_t i, unsigned thread) {
      const std::size_t first = (round + i) * kSubjectsPerBlock, last = std::min(N, first + kSubjectsPerBlock);
      size_summaries(round_out[i], last - first, J, K);
      summarise(t, log_w, problem.x, first, last, first, groups[thread], candidate[thread], round_out[i]);
    };
    pool.for_blocks(in_round, job);
    for (std::size_t i = 0; i < in_round; ++i) visit((round + i) * kSubjectsPerBlock, round_out[i]);
  }
}

void dimension_posteriors(const Problem& problem, const Parameters& params, const MarginalVisitor& visit,
                          unsigned threads, bool bounded) {
  check(problem, params);
  const std::size_t N = problem.n_subj, J = problem.n_dim, K = problem.n_class;
  const ModelTerms t(K, J, params);
  Pool pool(threads);
  std::vector<Group> groups(pool.size(), Group(K, J));
  std::vector<std::vector<double>> diagonals(pool.size(), std::vector<double>(K * kW));
  // A round of blocks is worked out side by side, then handed over in order.
  const std::size_t per_round = 2 * static_cast<std::size_t>(pool.size());
  const std::size_t stride = kSubjectsPerBlock * J * K;
  std::vector<double> buffer(per_round * stride);
  const std::size_t n_blocks = block_count(N);
  for (std::size_t round = 0; round < n_blocks; round += per_round) {
    const std::size_t in_round = std::min(per_round, n_blocks - round);
    auto job = [&](std::size_t i, unsigned thread) {
      Group& s = groups[thread];
      const std::size_t first = (round + i) * kSubjectsPerBlock, last = std::min(N, first + kSubjectsPerBlock);
      for (std::size_t g0 = first; g0 < last; g0 += kW) {
        const std::size_t n = std::min(kW, last - g0);
        s.load(problem.x, g0, n);
        sweep(t, s, false);
        double* out = buffer.data() + i * stride + (g0 - first) * J * K;
        std::vector<double>& diagonal = diagonals[thread];
        for (std::size_t k = 0; k < K; ++k)
          store_lanes(&diagonal[k * kW], load_lanes<kW>(&s.diagonal_posterior[k * kW]));
        backward_sweep(t, s, [](std::size_t) {}, [&](std::size_t j, std::size_t k, GroupLanes nondiagonal) {
          const GroupLanes v = load_lanes<kW>(&diagonal[k * kW]) + nondiagonal;
          for (std::size_t l = 0; l < n; ++l) {
            const double u = v[l];
            out[l * J * K + j * K + k] = !bounded ? u : u > 1.0 ? 1.0 : u < 0.0 ? 0.0 : u;
          }
        });
      }
    };
    pool.for_blocks(in_round, job);
    for (std::size_t i = 0; i < in_round; ++i) {
      const std::size_t first = (round + i) * kSubjectsPerBlock, count = std::min(N, first + kSubjectsPerBlock) - first;
      visit(first, count, std::span<const double>(buffer.data() + i * stride, count * J * K));
    }
  }
}

double pattern_posterior(const Problem& problem, const Parameters& params, std::size_t subject,
                         std::span<const int> pattern) {
  check(problem, params);
  const std::size_t J = problem.n_dim, K = problem.n_class;
  if (subject >= problem.n_subj)
    throw std::invalid_argument("there is no subject " + std::to_string(subject + 1));
  if (pattern.size() != J)
    throw std::invalid_argument("a pattern has J = " + std::to_string(J) + " classes, not " +
                                std::to_string(pattern.size()));
  for (std::size_t j = 0; j < J; ++j)
    if (pattern[j] < 0 || static_cast<std::size_t>(pattern[j]) >= K)
      throw std::invalid_argument("the class of dimension " + std::to_string(j + 1) + " is not in 0 .. " +
                                  std::to_string(K - 1));
  const ModelTerms t(K, J, params);
  Group s(K, J);
  s.load(problem.x, subject, 1);
  forward_sweep(t, s, true);
  return std::min(1.0, s.posterior_of(0, pattern_log_term(t, s, 0, [&](std::size_t j) {
                    return static_cast<std::size_t>(pattern[j]);
                  })));
}

void pattern_posteriors(const Problem& problem, const Parameters& params, double* table) {
  check(problem, params);
  const std::size_t N = problem.n_subj, J = problem.n_dim, K = problem.n_class;
  std::size_t n_pattern = 1;
  for (std::size_t j = 0; j < J; ++j) n_pattern *= K;
  const ModelTerms t(K, J, params);
  std::vector<double> log_w(K);
  for (std::size_t k = 0; k < K; ++k) log_w[k] = log_of(t.background[k]);
  Group s(K, J);
  std::vector<double> term(J * K);  // log w[k] + log f[j,k]
  std::vector<std::size_t> classes(J);
  for (std::size_t subj = 0; subj < N; ++subj) {
    s.load(problem.x, subj, 1);
    sweep(t, s, true);
    for (std::size_t j = 0; j < J; ++j)
      for (std::size_t k = 0; k < K; ++k) term[j * K + k] = log_w[k] + s.log_f[(j * K + k) * kW];
    double* row = table + subj * n_pattern;
    std::fill(classes.begin(), classes.end(), 0);
    for (std::size_t q = 0; q < n_pattern; ++q) {
      double lp = t.log_nondiagonal_prior;
      for (std::size_t j = 0; j < J; ++j) lp += term[j * K + classes[j]];
      row[q] = std::min(1.0, s.posterior_of(0, lp));
      // The next pattern: the last dimension is the least significant digit.
      for (std::size_t j = J; j-- > 0;) {
        if (++classes[j] < K) break;
        classes[j] = 0;
      }
    }
    // The diagonal patterns carry their own weights.
    const std::size_t step = (n_pattern - 1) / (K - 1);
    for (std::size_t k = 0; k < K; ++k) row[k * step] = s.diagonal_posterior[k * kW];
  }
}

}  // namespace exlatent::factorised
