// The entropy of the posterior over patterns without enumerating them: under
// the product form of the non-diagonal prior (see concordance.cpp), the sum
// of q log q over every pattern is an expectation of a sum over dimensions,
// from which the diagonal patterns' background share is taken back and their
// own posterior added.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "runtime/pool.hpp"

namespace exlatent {
namespace {
constexpr double log_two_pi = 1.8378770664093454836;
constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// p log p for p = exp(log_p), 0 at p = 0.
double plogp(double log_p) { return std::isfinite(log_p) ? std::exp(log_p) * log_p : 0.0; }
}  // namespace

double classification_entropy(const Observations& data, const Params& params, unsigned threads) {
  const std::size_t K = params.n_classes(), J = params.n_dims(), N = data.n_subjects;
  if (K < 1 || params.mu.size() != J * K || params.sigma2.size() != J * K || data.n_dims != J ||
      data.values.size() != N * J)
    throw InvalidInput("classification_entropy: the data and the parameters do not have the same shape");
  std::vector<double> log_w(K);
  double sum_wj = 0;
  for (std::size_t k = 0; k < K; ++k) {
    log_w[k] = params.background_weights.size() == K ? std::log(params.background_weights[k]) : -std::log(double(K));
    sum_wj += std::exp(double(J) * log_w[k]);
  }
  const double mass = params.mass();
  const double log_c = J >= 2 && mass > 0 && sum_wj < 1 ? std::log(mass) - std::log1p(-sum_wj) : minus_inf;

  // Subject s's sum over patterns of p log p.
  struct Scratch {
    std::vector<double> g, diag_f, back, own;
  };
  const auto subject_sum = [&](std::size_t s, Scratch& w) {
    std::vector<double>&g = w.g, &diag_f = w.diag_f, &back = w.back, &own = w.own;
    std::fill(diag_f.begin(), diag_f.end(), 0.0);
    double log_nd = log_c, expected_g = 0;  // log of the product measure's total; sum_j E_j[g]
    for (std::size_t j = 0; j < J; ++j) {
      const double x = data.values[s * J + j];
      double top = minus_inf;
      for (std::size_t k = 0; k < K; ++k) {
        double lf = 0;
        if (!std::isnan(x)) {
          const double s2 = params.sigma2[j * K + k], d = x - params.mu[j * K + k];
          lf = -0.5 * (log_two_pi + std::log(s2) + d * d / s2);
        }
        diag_f[k] += lf;
        g[k] = log_w[k] + lf;
        top = std::max(top, g[k]);
      }
      double z = 0, eg = 0;
      for (std::size_t k = 0; k < K; ++k) {
        const double e = std::exp(g[k] - top);
        z += e;
        eg += e * g[k];
      }
      log_nd += top + std::log(z);
      expected_g += eg / z;
    }
    // log L: the product measure, less the diagonal patterns' share of it,
    // plus their own weight.
    double shift = log_nd;
    for (std::size_t k = 0; k < K; ++k) {
      back[k] = log_c + double(J) * log_w[k] + diag_f[k];
      own[k] = params.pi_diag[k] > 0 ? std::log(params.pi_diag[k]) + diag_f[k] : minus_inf;
      shift = std::max({shift, own[k]});
    }
    double l = std::isfinite(log_nd) ? std::exp(log_nd - shift) : 0.0;
    for (std::size_t k = 0; k < K; ++k)
      l += (std::isfinite(own[k]) ? std::exp(own[k] - shift) : 0.0) -
           (std::isfinite(back[k]) ? std::exp(back[k] - shift) : 0.0);
    const double log_l = shift + std::log(l);
    double sum = 0;  // sum over patterns of p log p
    if (std::isfinite(log_nd)) {
      sum += std::exp(log_nd - log_l) * (log_c - log_l + expected_g);
      for (std::size_t k = 0; k < K; ++k) sum -= plogp(back[k] - log_l);
    }
    for (std::size_t k = 0; k < K; ++k) sum += plogp(own[k] - log_l);
    return sum;
  };

  // The subjects' sums are worked out in blocks side by side, a round of
  // blocks at a time, and added on this thread in subject order: the same
  // total whatever the thread count.
  constexpr std::size_t kBlock = 1024, kRound = 64 * kBlock;
  const std::size_t n_blocks = (N + kBlock - 1) / kBlock;
  if (threads == 0) threads = available_cpus();
  threads = unsigned(std::max<std::size_t>(1, std::min<std::size_t>(threads, n_blocks)));
  runtime::Pool pool(threads);
  std::vector<Scratch> scratch(pool.size(), Scratch{std::vector<double>(K), std::vector<double>(K),
                                                    std::vector<double>(K), std::vector<double>(K)});
  std::vector<double> sums(std::min(N, kRound));
  double entropy = 0;
  for (std::size_t first = 0; first < N; first += kRound) {
    const std::size_t count = std::min(kRound, N - first);
    auto job = [&](std::size_t b, unsigned thread) {
      const std::size_t from = b * kBlock, to = std::min(count, from + kBlock);
      for (std::size_t i = from; i < to; ++i) sums[i] = subject_sum(first + i, scratch[thread]);
    };
    pool.for_blocks((count + kBlock - 1) / kBlock, job);
    for (std::size_t i = 0; i < count; ++i) entropy -= sums[i];
  }
  return entropy;
}

}  // namespace exlatent
