// Small problems for the API tests: data simulated from a known model, start
// values near it, sign codes and a starting posterior table.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent::testing {

// Options of exact mode, for the tests of what it shares with the drivers
// (the API's default is factorised).
inline FitOptions exact_fit() {
  FitOptions o;
  o.numerics = Numerics::Exact;
  return o;
}
inline EvaluationOptions exact_evaluation() {
  EvaluationOptions o;
  o.numerics = Numerics::Exact;
  return o;
}

// A model with class means spread around 0, all variances near 1.
inline Params true_model(std::size_t K, std::size_t J) {
  Params p;
  const std::uint64_t n_pattern = pattern_count(K, J);
  p.pi_diag.assign(K, 0.6 / static_cast<double>(K));
  p.delta = 0.4 / static_cast<double>(n_pattern - K);
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      p.mu.push_back((static_cast<double>(k) - 0.5 * static_cast<double>(K - 1)) * 3.0 +
                     0.1 * static_cast<double>(j));
      p.sigma2.push_back(1.0 + 0.05 * static_cast<double>(j + k));
    }
  return p;
}

// -1, 0, 1 for K = 3 (down, null, up); -1 then 1 for K = 2.
inline std::vector<int> sign_codes(std::size_t K, std::size_t J) {
  std::vector<int> codes;
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k)
      codes.push_back(K == 3 ? static_cast<int>(k) - 1 : (k == 0 ? -1 : 1));
  return codes;
}

// A start away from the truth: means moved, variances and weights changed.
inline Params rough_start(const Params& truth) {
  Params p = truth;
  for (std::size_t i = 0; i < p.mu.size(); ++i) {
    p.mu[i] = p.mu[i] * 0.7 + 0.2;
    p.sigma2[i] = p.sigma2[i] * 1.5;
  }
  return p;
}

// A positive N x K^J table whose rows sum to 1, from a simple hash.
inline std::vector<double> start_table(std::size_t N, std::uint64_t n_pattern) {
  std::vector<double> t(N * n_pattern);
  for (std::size_t s = 0; s < N; ++s) {
    double total = 0.0;
    for (std::uint64_t q = 0; q < n_pattern; ++q) {
      const std::uint64_t h = (s * 2654435761u + q * 40503u + 7) % 1000;
      t[s * n_pattern + q] = 0.05 + static_cast<double>(h) / 1000.0;
      total += t[s * n_pattern + q];
    }
    for (std::uint64_t q = 0; q < n_pattern; ++q) t[s * n_pattern + q] /= total;
  }
  return t;
}

// Everything written to a temporary stream.
class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() {
    if (f_) std::fclose(f_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  std::FILE* get() { return f_; }
  std::string text() {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// The index (dimension 1 most significant) of row s of an N x J table of
// class patterns, as FitResult::subjects and Simulation hold them.
inline std::uint64_t pattern_index(const std::vector<std::uint16_t>& rows, std::size_t s, std::size_t K,
                                   std::size_t J) {
  std::uint64_t index = 0;
  for (std::size_t j = 0; j < J; ++j) index = index * K + rows[s * J + j];
  return index;
}

}  // namespace exlatent::testing
