// Answers at given parameters: likelihoods, the most probable pattern, the
// diagonal and per-dimension posteriors, the posterior of one pattern. All
// are built on the forward and backward sweeps of subject.hpp.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "factorised/crew.hpp"
#include "factorised/factorised.hpp"
#include "factorised/passes.hpp"
#include "factorised/reduction.hpp"
#include "factorised/subject.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {

namespace {

// log(K^J - K) = J log K + log1p(-K^(1 - J)).
double log_nondiagonal_count(std::size_t n_class, std::size_t n_dim) {
  const double log_k = std::log(static_cast<double>(n_class));
  return static_cast<double>(n_dim) * log_k + std::log1p(-std::exp((1.0 - static_cast<double>(n_dim)) * log_k));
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

// The log of a pattern's term in the likelihood (its prior times its density),
// after forward_sweep; class_of(j) gives the class of dimension j.
template <class ClassOf>
double pattern_log_term(const ModelTerms& t, const SubjectScratch& s, ClassOf class_of) {
  const std::size_t K = t.n_class, J = t.n_dim;
  const std::size_t first = class_of(0);
  bool diagonal = true;
  for (std::size_t j = 1; j < J && diagonal; ++j) diagonal = class_of(j) == first;
  if (diagonal) return s.diagonal_log[first];
  double lp = t.log_nondiagonal_prior;
  for (std::size_t j = 0; j < J; ++j) {
    const std::size_t k = class_of(j);
    lp += std::log(t.background[k]) + s.log_f[j * K + k];
  }
  return lp;
}

}  // namespace

double log_delta(double mass, std::size_t n_class, std::size_t n_dim) {
  return std::log(mass) - log_nondiagonal_count(n_class, n_dim);
}

double delta(double mass, std::size_t n_class, std::size_t n_dim) {
  const double count = small_nondiagonal_count(n_class, n_dim);
  return count > 0 ? mass / count : std::exp(log_delta(mass, n_class, n_dim));
}

double nondiagonal_mass_of_delta(double d, std::size_t n_class, std::size_t n_dim) {
  const double count = small_nondiagonal_count(n_class, n_dim);
  return count > 0 ? d * count : std::exp(std::log(d) + log_nondiagonal_count(n_class, n_dim));
}

std::vector<double> subject_logliks(const Problem& problem, const Parameters& params, unsigned threads) {
  check(problem, params);
  std::vector<double> out(problem.n_subj);
  Crew crew(threads);
  Passes passes(problem, crew);
  passes.run(ModelTerms(problem.n_class, problem.n_dim, params), PassRequest{false, nullptr, out.data()});
  return out;
}

double loglik(const Problem& problem, const Parameters& params, unsigned threads) {
  check(problem, params);
  Crew crew(threads);
  Passes passes(problem, crew);
  return passes.run(ModelTerms(problem.n_class, problem.n_dim, params), PassRequest{}).loglik;
}

Summaries summaries(const Problem& problem, const Parameters& params, unsigned threads) {
  check(problem, params);
  const std::size_t N = problem.n_subj, J = problem.n_dim, K = problem.n_class;
  const ModelTerms t(K, J, params);
  Summaries out;
  out.best_pattern.resize(N * J);
  out.best_posterior.resize(N);
  out.diagonal_posterior.resize(N * K);
  std::vector<double> log_w(K);
  for (std::size_t k = 0; k < K; ++k) log_w[k] = std::log(t.background[k]);
  Crew crew(threads);
  std::vector<SubjectScratch> scratch(crew.size(), SubjectScratch(K, J));
  std::vector<std::vector<std::uint16_t>> candidate(crew.size(), std::vector<std::uint16_t>(J));
  auto job = [&](std::size_t block, unsigned thread) {
    SubjectScratch& s = scratch[thread];
    std::uint16_t* best_row = nullptr;
    const std::size_t first = block * kSubjectsPerBlock, last = std::min(N, first + kSubjectsPerBlock);
    for (std::size_t subj = first; subj < last; ++subj) {
      const SubjectTerms terms = forward_sweep(t, problem.x + subj * J, s);
      best_row = out.best_pattern.data() + subj * J;
      // The best diagonal pattern.
      std::size_t best_k = 0;
      for (std::size_t k = 0; k < K; ++k) {
        out.diagonal_posterior[subj * K + k] = terms.posterior_of(s.diagonal_log[k]);
        if (s.diagonal_log[k] > s.diagonal_log[best_k]) best_k = k;
      }
      // The best non-diagonal pattern: the per-dimension argmax of
      // log w + log f, or, when that is diagonal, its cheapest single change.
      std::vector<std::uint16_t>& p = candidate[thread];
      double lg_sum = t.log_nondiagonal_prior;
      for (std::size_t j = 0; j < J; ++j) {
        const double* lf = s.log_f.data() + j * K;
        std::size_t arg = 0;
        for (std::size_t k = 1; k < K; ++k)
          if (log_w[k] + lf[k] > log_w[arg] + lf[arg]) arg = k;
        p[j] = static_cast<std::uint16_t>(arg);
        lg_sum += log_w[arg] + lf[arg];
      }
      bool diagonal = std::all_of(p.begin(), p.end(), [&](std::uint16_t c) { return c == p[0]; });
      if (diagonal) {
        const std::size_t kd = p[0];
        double least = std::numeric_limits<double>::infinity();
        std::size_t at_j = 0, to_c = kd == 0 ? 1 : 0;
        for (std::size_t j = 0; j < J; ++j) {
          const double* lf = s.log_f.data() + j * K;
          for (std::size_t c = 0; c < K; ++c) {
            if (c == kd) continue;
            const double loss = (log_w[kd] + lf[kd]) - (log_w[c] + lf[c]);
            if (loss < least) {
              least = loss;
              at_j = j;
              to_c = c;
            }
          }
        }
        lg_sum -= (log_w[kd] + s.log_f[at_j * K + kd]) - (log_w[to_c] + s.log_f[at_j * K + to_c]);
        p[at_j] = static_cast<std::uint16_t>(to_c);
      }
      const double nondiagonal_log_post = lg_sum;  // both without the common - log L
      const double diagonal_log_post = s.diagonal_log[best_k];
      // A tie goes to the pattern that comes first (dimension 1 most significant).
      bool take_diagonal = diagonal_log_post > nondiagonal_log_post;
      if (diagonal_log_post == nondiagonal_log_post) {
        take_diagonal = true;
        for (std::size_t j = 0; j < J; ++j)
          if (p[j] != best_k) {
            take_diagonal = best_k < p[j];
            break;
          }
      }
      if (take_diagonal) {
        std::fill(best_row, best_row + J, static_cast<std::uint16_t>(best_k));
        out.best_posterior[subj] = terms.posterior_of(s.diagonal_log[best_k]);
      } else {
        std::copy(p.begin(), p.end(), best_row);
        // lg_sum and log L are sums of different terms: where they are large
        // (a subject far from every class) they agree to about |log L| * 1e-16.
        out.best_posterior[subj] = std::min(1.0, terms.posterior_of(lg_sum));
      }
    }
  };
  crew.for_blocks(block_count(N), job);
  return out;
}

void dimension_posteriors(const Problem& problem, const Parameters& params, const MarginalVisitor& visit,
                          unsigned threads) {
  check(problem, params);
  const std::size_t N = problem.n_subj, J = problem.n_dim, K = problem.n_class;
  const ModelTerms t(K, J, params);
  Crew crew(threads);
  std::vector<SubjectScratch> scratch(crew.size(), SubjectScratch(K, J));
  // A round of blocks is worked out side by side, then handed over in order.
  const std::size_t per_round = 2 * static_cast<std::size_t>(crew.size());
  const std::size_t stride = kSubjectsPerBlock * J * K;
  std::vector<double> buffer(per_round * stride);
  const std::size_t n_blocks = block_count(N);
  for (std::size_t round = 0; round < n_blocks; round += per_round) {
    const std::size_t in_round = std::min(per_round, n_blocks - round);
    auto job = [&](std::size_t i, unsigned thread) {
      SubjectScratch& s = scratch[thread];
      const std::size_t first = (round + i) * kSubjectsPerBlock, last = std::min(N, first + kSubjectsPerBlock);
      for (std::size_t subj = first; subj < last; ++subj) {
        double* out = buffer.data() + i * stride + (subj - first) * J * K;
        const SubjectTerms terms = forward_sweep(t, problem.x + subj * J, s);
        double* diagonal_posterior = s.factor.data();
        for (std::size_t k = 0; k < K; ++k) diagonal_posterior[k] = terms.posterior_of(s.diagonal_log[k]);
        backward_sweep(t, terms, terms.loglik, s, [&](std::size_t j, std::size_t k, double nondiagonal) {
          out[j * K + k] = diagonal_posterior[k] + nondiagonal;
        });
      }
    };
    crew.for_blocks(in_round, job);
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
  SubjectScratch s(K, J);
  const SubjectTerms terms = forward_sweep(t, problem.x + subject * J, s);
  return std::min(1.0, terms.posterior_of(
      pattern_log_term(t, s, [&](std::size_t j) { return static_cast<std::size_t>(pattern[j]); })));
}

}  // namespace exlatent::factorised
