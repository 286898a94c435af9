/*
 * Lays out a fit's parameters and options as the ints and arrays that a driver call takes by
 * pointer. The constructor refuses sizes beyond 32-bit positions and copies the inputs, except the
 * observations, which stay the caller's and must outlive this object. args() then points into the
 * members, so the object must neither move nor be destroyed while that list is in use.
 */
#include "api/driver_arrays.hpp"

namespace exlatent::detail {

namespace {

// Positions in the driver's arrays are 32-bit signed.
bool fits_int(std::uint64_t v) { return v < (std::uint64_t{1} << 31); }

}  // namespace

DriverArrays::DriverArrays(const ProblemSize& size, const Observations& data, const Params& start,
                           const FitOptions& options)
    : delta(start.delta),
      tol(options.tol),
      pi_diag(start.pi_diag),
      mu(start.mu),
      sigma2(start.sigma2),
      x(data.values.data()) {
  // These tests also cover the narrowing casts below, as no single count exceeds the products.
  // With 2^20 patterns, 2047 subjects fit, while 2048 reach exactly 2^31 and are refused.
  if (!fits_int(size.n_pattern) || !fits_int(size.table_entries()) ||
      !fits_int(size.n_subj * size.n_dim))
    throw ResourceError("K^J = " + std::to_string(size.n_class) + "^" + std::to_string(size.n_dim) +
                        " patterns x " + std::to_string(size.n_subj) +
                        " subjects reach 2^31 table positions; Numerics::Scaled runs below that "
                        "(Numerics::Exact does not)");
  n_subj = static_cast<int>(size.n_subj);
  n_class = static_cast<int>(size.n_class);
  n_dim = static_cast<int>(size.n_dim);
  constrain = size.constrained ? 1 : 0;
  max_iter = options.max_iter;
  pattern.assign(size.n_dim, 0);
  if (options.sign_codes) sign_code = *options.sign_codes;
  // The maximisation-first order reads the table before any expectation step has filled it, so the
  // caller's start must be copied in.
  if (options.order == Order::MaximisationFirst)
    ez.assign(options.start_posterior.begin(), options.start_posterior.end());
  else
    ez.assign(size.table_entries(), 0.0);
  shape_ = driver::FitShape{n_subj, n_class, n_dim, static_cast<int>(size.n_pattern),
                            size.constrained};
}

driver::FitArgs DriverArrays::args() {
  // Unconstrained mode never reads the sign codes.
  const int* codes = sign_code.empty() ? nullptr : sign_code.data();
  return {&n_subj, &n_class, &n_dim,   &start_level,   pattern.data(), ez.data(),
          pi_diag.data(), &delta, x,   mu.data(),      sigma2.data(),  &loglik,
          &tol,    &constrain, codes, &max_iter,       &converged};
}

}  // namespace exlatent::detail
