// A small model with fixed, unremarkable values, and the calls of the five
// recursive functions on it, for tests that look at the recursion itself.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "exlatent.h"

namespace exlatent_test {

struct SmallModel {
  int n_subj, n_class, n_dim;
  std::vector<double> x, mu, sigma2, pi_diag, ez;
  double delta;

  int n_pattern() const { return static_cast<int>(std::pow(double(n_class), double(n_dim))); }

  // Deterministic values: observations in [-1.5, 1.5], means spread over the
  // classes, variances in [0.6, 1.4], weights summing to less than 1, and a
  // posterior table of distinct positive values.
  SmallModel(int n, int k, int j) : n_subj(n), n_class(k), n_dim(j) {
    for (int i = 0; i < n * j; ++i) x.push_back(-1.5 + 0.37 * ((i * 7) % 9));
    for (int i = 0; i < j * k; ++i) {
      mu.push_back(-1.0 + 2.0 * (i % k) / (k > 1 ? k - 1 : 1) + 0.1 * (i / k));
      sigma2.push_back(0.6 + 0.2 * ((i * 3) % 5));
    }
    for (int i = 0; i < k; ++i) pi_diag.push_back(0.5 / k + 0.01 * i);
    delta = 0.3 / n_pattern();
    for (int i = 0; i < n * n_pattern(); ++i) ez.push_back(0.01 + 0.001 * ((i * 13) % 37));
  }
};

// One of the five recursive functions, bound to a model and a subject: it is
// called with a level and a pattern and returns its sum (nest_ez_k: 0).
struct NestCall {
  std::string name;
  int held_dim;  // 0: the function holds no dimension
  int held_cls;
  std::function<double(SmallModel&, int subj, const int* level, int* pattern)> call;
};

inline std::vector<NestCall> nest_calls(int dim, int cls) {
  auto sum = [dim, cls](auto fn) {
    return [fn, dim, cls](SmallModel& m, int subj, const int* level, int* pattern) {
      return fn(&m.n_subj, &m.n_class, &m.n_dim, &subj, level, &dim, &cls, pattern, m.ez.data(),
                m.pi_diag.data(), m.x.data(), m.mu.data(), m.sigma2.data());
    };
  };
  return {
      {"nest_of_fkeltpart2_k", 0, 0,
       [](SmallModel& m, int subj, const int* level, int* pattern) {
         return nest_of_fkeltpart2_k(&m.n_subj, &m.n_class, &m.n_dim, &subj, level, pattern,
                                     m.x.data(), m.mu.data(), m.sigma2.data());
       }},
      {"nest_ez_k", 0, 0,
       [](SmallModel& m, int subj, const int* level, int* pattern) {
         nest_ez_k(&m.n_subj, &m.n_class, &m.n_dim, &subj, level, pattern, m.ez.data(),
                   m.pi_diag.data(), &m.delta, m.x.data(), m.mu.data(), m.sigma2.data());
         return 0.0;
       }},
      {"nest_of_mu_jj_num_k", dim, cls, sum(nest_of_mu_jj_num_k)},
      {"nest_of_mu_jj_den_k", dim, cls, sum(nest_of_mu_jj_den_k)},
      {"nest_of_sigma_jj_num_k", dim, cls, sum(nest_of_sigma_jj_num_k)},
  };
}

}  // namespace exlatent_test
