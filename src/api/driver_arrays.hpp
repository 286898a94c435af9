// The arrays of one driver call, owned by the API: the host's argument list
// built over vectors, for the scaled steps, which run on the drivers' step
// sequence and reuse their table-only steps.
#pragma once

#include <vector>

#include "api/checks.hpp"
#include "driver/fit_args.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::detail {

struct DriverArrays {
  DriverArrays(const ProblemSize& size, const Observations& data, const Params& start,
               const FitOptions& options);

  driver::FitArgs args();
  driver::FitShape shape() const { return shape_; }
  Params params() const { return {pi_diag, delta, mu, sigma2}; }

  int n_subj, n_class, n_dim;
  int start_level = 1;
  int constrain;
  int max_iter;
  int converged = 0;
  double delta;
  double loglik = 0.0;
  double tol;
  std::vector<int> pattern;
  std::vector<int> sign_code;
  std::vector<double> ez;
  std::vector<double> pi_diag, mu, sigma2;
  const double* x;

 private:
  driver::FitShape shape_;
};

}  // namespace exlatent::detail
