// Random fits for comparing the engine with the literal composition: a
// fixture of host arrays, a runner that captures the trace bytes, and a
// bitwise comparison of everything a fit writes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exact/numerics.hpp"
#include "exports/fit.hpp"
#include "reference/numerics.hpp"
#include "model/pattern.hpp"

namespace exlatent::testing {

struct HostFit {
  int n_subj = 0, n_class = 0, n_dim = 0, n_pattern = 0;
  int start_level = 1, constrain = 1, max_iter = 4, converged = -99;
  double delta = 0, loglik = 0, tol = 0;
  std::vector<int> pattern, sign_code;
  std::vector<double> ez, pi_diag, x, mu, sigma2;
  std::string trace;

  reference::FitArgs args() {
    return {&n_subj,        &n_class,   &n_dim,           &start_level, pattern.data(), ez.data(),
            pi_diag.data(), &delta,     x.data(),         mu.data(),    sigma2.data(),  &loglik,
            &tol,           &constrain, sign_code.data(), &max_iter,    &converged};
  }
};

// Subjects drawn around the class means, with a few far from every class
// (their densities underflow to 0 and their rows turn NaN) when `degenerate`.
inline HostFit random_fit(std::uint64_t seed, int n_subj, int K, int J, bool degenerate = false) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  HostFit f;
  f.n_subj = n_subj;
  f.n_class = K;
  f.n_dim = J;
  f.n_pattern = model::pattern_count(K, J);
  f.pattern.assign(J, 0);
  f.ez.assign(static_cast<std::size_t>(n_subj) * f.n_pattern, 0.0);
  f.mu.resize(J * K);
  f.sigma2.resize(J * K);
  f.sign_code.resize(J * K);
  for (int c = 0; c < J * K; ++c) {
    f.mu[c] = (c % K) * 2.0 - (K - 1) + 0.3 * z(rng);
    f.sigma2[c] = 0.5 + u(rng);
    f.sign_code[c] = static_cast<int>(rng() % 5) - 2;  // -2 .. 2: codes outside -1..1 too
  }
  f.pi_diag.resize(K);
  double pi_total = 0;
  for (int k = 0; k < K; ++k) pi_total += f.pi_diag[k] = 0.1 + u(rng) * 0.2;
  f.delta = (1.0 - pi_total) / (f.n_pattern - K);
  if (f.delta <= 0) f.delta = 1e-3;
  f.x.resize(static_cast<std::size_t>(n_subj) * J);
  for (int s = 0; s < n_subj; ++s) {
    const int cls = static_cast<int>(rng() % K);
    for (int j = 0; j < J; ++j) {
      double v = f.mu[j * K + cls] + z(rng);
      if (s % 7 == 3) v = -0.0;                         // negative zeros in the observations
      if (degenerate && s % 5 == 1) v = 60.0 + 10 * j;  // far from every class
      f.x[s * J + j] = v;
    }
  }
  return f;
}

// A starting table for the maximisation-first order: rows of positive values
// adding up to about 1.
inline void random_table(HostFit& f, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.05, 1.0);
  for (int s = 0; s < f.n_subj; ++s) {
    double total = 0;
    double* row = f.ez.data() + static_cast<std::size_t>(s) * f.n_pattern;
    for (int m = 0; m < f.n_pattern; ++m) total += row[m] = u(rng);
    for (int m = 0; m < f.n_pattern; ++m) row[m] /= total;
  }
}

// Runs the fit and keeps its trace bytes.
inline void run(HostFit& f, Order order, const numerics::Numerics& backend) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  exports::run_fit(f.args(), order, backend, out);
  std::fclose(out);
  f.trace.assign(buffer, size);
  std::free(buffer);
}

inline std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The same bits, or NaN on both sides (a NaN's sign and payload depend on
// the order in which the hardware meets two NaNs, which nothing fixes).
inline bool same_value(double a, double b) {
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

inline ::testing::AssertionResult same_values(const char* what, const std::vector<double>& a,
                                              const std::vector<double>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_value(a[i], b[i]))
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: " << a[i] << " vs " << b[i] << " (bits " << std::hex
             << bits(a[i]) << " vs " << bits(b[i]) << ")";
  return ::testing::AssertionSuccess();
}

// Position and neighbourhood of the first difference of two traces.
inline std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const std::size_t from = i < 80 ? 0 : i - 80;
  return "at byte " + std::to_string(i) + ":\n" + a.substr(from, 160) + "\n----\n" +
         b.substr(from, 160);
}

// The trace with "-nan" written as "nan". Where NaNs of both signs meet in one
// operation (0/0 gives -nan; exp(-q) of a NaN q flips its sign), the hardware
// passes on the NaN of the operand that the compiler happened to place first;
// nothing in the source fixes that order, for the literal composition no more
// than for the engine, and compilers differ in it. Every other byte is fixed.
inline std::string nan_sign_free(std::string t) {
  for (std::size_t at = t.find("-nan"); at != std::string::npos; at = t.find("-nan", at))
    t.erase(at, 1);
  return t;
}

inline void expect_same_fit(const HostFit& a, const HostFit& b) {
  EXPECT_TRUE(same_values("ez", a.ez, b.ez));
  EXPECT_TRUE(same_values("pi_diag", a.pi_diag, b.pi_diag));
  EXPECT_TRUE(same_values("mu", a.mu, b.mu));
  EXPECT_TRUE(same_values("sigma2", a.sigma2, b.sigma2));
  EXPECT_TRUE(same_value(a.delta, b.delta)) << a.delta << " vs " << b.delta;
  EXPECT_TRUE(same_value(a.loglik, b.loglik)) << a.loglik << " vs " << b.loglik;
  EXPECT_EQ(a.converged, b.converged);
  EXPECT_EQ(a.pattern, b.pattern);
  // Byte for byte, but for the sign of a NaN (see nan_sign_free).
  const std::string ta = nan_sign_free(a.trace), tb = nan_sign_free(b.trace);
  EXPECT_TRUE(ta == tb) << first_difference(ta, tb);
}

}  // namespace exlatent::testing
