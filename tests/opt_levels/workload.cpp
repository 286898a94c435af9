// A fixed randomised workload over all ten exported functions, printed as
// hex bit patterns (and the drivers' traces). Built against the library
// compiled at several optimisation levels; the outputs must be identical.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exlatent.h"

namespace {

// Draws every input from one generator state, so the order of the draws is part of the output:
// adding, dropping or moving one changes all inputs after it. For each shape the code prints
// single patterns first, then each subject's sums and posterior, then four fits that start from
// copies of the same parameters.
std::uint64_t state = 0x9e3779b97f4a7c15ULL;

// Advances the state modulo 2^64 and scales its top 53 bits by 2^-53. A double holds 53 bits
// exactly, so the conversion does not round.
double uniform(double lo, double hi) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return lo + (hi - lo) * static_cast<double>(state >> 11) * 0x1.0p-53;
}

void print(const char* what, double v) {
  std::uint64_t b;
  // Copying the bits keeps apart values that compare equal, such as 0.0 and -0.0.
  std::memcpy(&b, &v, sizeof b);
  // The sign of a NaN depends on operand order where two NaNs meet, which
  // the optimiser may choose; every other bit is compared.
  if (std::isnan(v)) std::printf("%s nan\n", what);
  else std::printf("%s %016" PRIx64 "\n", what, b);
}

void print(const char* what, const std::vector<double>& v) {
  for (double d : v) print(what, d);
}

struct Shape {
  int n_subj, n_class, n_dim;
};

void run(const Shape& shape) {
  int N = shape.n_subj, K = shape.n_class, J = shape.n_dim;
  // One column of ez per pattern: K = 3 and J = 3 give 27, so 12 subjects need 324 entries.
  const int NP = static_cast<int>(std::pow(double(K), double(J)));
  std::vector<double> x(N * J), mu(J * K), sigma2(J * K), pi_diag(K), ez(N * NP);
  for (auto& v : x) v = uniform(-3, 3);
  x[0] = 60.0;  // subject 1's densities underflow
  for (auto& v : mu) v = uniform(-2, 2);
  for (auto& v : sigma2) v = uniform(0.2, 2.5);
  for (auto& v : pi_diag) v = uniform(0.05, 0.4);
  // This range ends where that of pi_diag begins, which keeps the diagonal weight pi_diag[k] -
  // delta from going negative.
  double delta = uniform(0.001, 0.05);
  for (auto& v : ez) v = uniform(0, 1);
  std::vector<int> pattern(J);
  int one = 1;

  for (int q = 0; q < NP; ++q) {
    // Peels off base-K digits from the last dimension back: with K = 3 and J = 3, q = 19 gives 2,
    // 0, 1, and index_of should return 19.
    for (int j = J - 1, r = q; j >= 0; --j, r /= K) pattern[j] = r % K;
    std::printf("index %d\n", index_of(&K, &J, pattern.data()));
    for (int s = 1; s <= N; ++s)
      print("density", prod_of(&N, &K, &J, &s, &J, pattern.data(), x.data(), mu.data(),
                               sigma2.data()));
  }
  for (int s = 1; s <= N; ++s) {
    print("diagonal", fkeltpart1_k(&N, &K, &J, &s, pi_diag.data(), &delta, x.data(), mu.data(),
                                   sigma2.data()));
    // Starting at level 1 overwrites the whole of pattern, so from here on it is only scratch
    // space.
    print("sum", nest_of_fkeltpart2_k(&N, &K, &J, &s, &one, pattern.data(), x.data(), mu.data(),
                                      sigma2.data()));
    // nest_ez_k writes into the table it is given; the copy leaves ez as drawn for the sums below
    // and for later subjects.
    std::vector<double> row = ez;
    nest_ez_k(&N, &K, &J, &s, &one, pattern.data(), row.data(), pi_diag.data(), &delta, x.data(),
              mu.data(), sigma2.data());
    print("posterior", row);
    // Dimensions count from 1, classes from 0.
    for (int dim = 1; dim <= J; ++dim)
      for (int cls = 0; cls < K; ++cls) {
        print("num", nest_of_mu_jj_num_k(&N, &K, &J, &s, &one, &dim, &cls, pattern.data(),
                                         ez.data(), pi_diag.data(), x.data(), mu.data(),
                                         sigma2.data()));
        print("den", nest_of_mu_jj_den_k(&N, &K, &J, &s, &one, &dim, &cls, pattern.data(),
                                         ez.data(), pi_diag.data(), x.data(), mu.data(),
                                         sigma2.data()));
        print("var", nest_of_sigma_jj_num_k(&N, &K, &J, &s, &one, &dim, &cls, pattern.data(),
                                            ez.data(), pi_diag.data(), x.data(), mu.data(),
                                            sigma2.data()));
      }
  }

  x[0] = uniform(-3, 3);  // the fits start from ordinary data
  for (int order = 0; order < 2; ++order)
    for (int constrain = 0; constrain <= 1; ++constrain) {
      std::vector<double> f_ez = ez, f_pi = pi_diag, f_mu = mu, f_sigma2 = sigma2;
      std::vector<int> codes(J * K);
      for (auto& c : codes) c = static_cast<int>(uniform(-1, 3));  // -1, 0, 1, 2
      double f_delta = delta, loglik = 0.0, tol = 1e-9;
      // A printed 99 would show that the fit never set converged.
      int max_iter = 6, converged = 99;
      std::fflush(stdout);
      (order ? em_zorn_kelt_exchange_me : em_zorn_kelt_exchange)(
          &N, &K, &J, &one, pattern.data(), f_ez.data(), f_pi.data(), &f_delta, x.data(),
          f_mu.data(), f_sigma2.data(), &loglik, &tol, &constrain, codes.data(), &max_iter,
          &converged);
      std::printf("converged %d\n", converged);
      print("loglik", loglik);
      print("delta", f_delta);
      print("pi", f_pi);
      print("mu", f_mu);
      print("sigma2", f_sigma2);
      print("ez", f_ez);
    }
}

}  // namespace

int main() {
  for (Shape s : {Shape{12, 2, 2}, Shape{10, 3, 2}, Shape{9, 2, 3}, Shape{12, 3, 3}, Shape{8, 4, 2}})
    run(s);
  return 0;
}
