// The two steps that read no posterior and compute nothing from the model:
// the sign step and the final report. Every way of computing a fit shares
// them.
#pragma once

#include <cstddef>

#include "steps/trace.hpp"

namespace exlatent::steps {

// Code -1 keeps a mean at or below 0, code 1 at or above 0 (both tests
// strict, so a mean of exactly 0 stays), code 0 fixes the cell at mean 0 and
// variance 1; any other code leaves the cell alone.
inline void apply_sign_codes(const int* sign_code, double* mu, double* sigma2,
                             std::size_t n_cells) {
  for (std::size_t i = 0; i < n_cells; ++i) {
    const int code = sign_code[i];
    if (code == -1 && mu[i] > 0) mu[i] = 0;
    if (code == 0) {
      mu[i] = 0;
      sigma2[i] = 1.0;
    }
    if (code == 1 && mu[i] < 0) mu[i] = 0;
  }
}

// The weights, delta, then every cell's mean and variance in storage order.
inline void write_final_report(Trace& trace, const double* pi_diag, std::size_t n_class,
                               double delta, const double* mu, const double* sigma2,
                               std::size_t n_cells) {
  for (std::size_t k = 0; k < n_class; ++k) trace.weight(static_cast<int>(k), pi_diag[k]);
  trace.delta(delta);
  for (std::size_t i = 0; i < n_cells; ++i)
    trace.cell_report(static_cast<int>(i), mu[i], sigma2[i]);
}

}  // namespace exlatent::steps
