#include "api/scaled_steps.hpp"

#include <cmath>
#include <cstddef>

#include "model/density.hpp"
#include "model/pattern.hpp"

namespace exlatent::api {

ScaledSteps::ScaledSteps(const driver::FitArgs& a, const driver::FitShape& shape,
                         driver::Scratch& scratch, driver::Trace& trace, FitMonitor& monitor)
    : a_(a),
      shape_(shape),
      scratch_(scratch),
      trace_(trace),
      monitor_(monitor),
      table_steps_(a, shape, scratch, trace),
      factor_(static_cast<std::size_t>(shape.n_cells())),
      scale_by_subj_(static_cast<std::size_t>(shape.n_subj)),
      pattern_(static_cast<std::size_t>(shape.n_dim)) {}

double ScaledSteps::scale_subject(int s) {
  const int K = shape_.n_class;
  const double* xs = a_.x + static_cast<std::ptrdiff_t>(s - 1) * shape_.n_dim;
  double log_max = 0.0;
  for (int j = 0; j < shape_.n_dim; ++j) {
    double* f = factor_.data() + static_cast<std::ptrdiff_t>(j) * K;
    double top = -HUGE_VAL;
    for (int k = 0; k < K; ++k) {
      const double m = a_.mu[j * K + k], v = a_.sigma2[j * K + k];
      const double q = (((xs[j] - m) * 0.5) * (xs[j] - m)) / v;
      f[k] = -q - std::log(std::sqrt(v * model::kTwoPi8));
      if (f[k] > top) top = f[k];
    }
    for (int k = 0; k < K; ++k) f[k] = std::exp(f[k] - top);
    log_max = log_max + top;
  }
  return log_max;
}

double ScaledSteps::scaled_density(const int* pattern) const {
  const int K = shape_.n_class;
  double product = factor_[pattern[0]];
  for (int j = 1; j < shape_.n_dim; ++j) product = factor_[j * K + pattern[j]] * product;
  return product;
}

double ScaledSteps::scaled_diagonal(int k) const {
  const int K = shape_.n_class;
  double product = factor_[k];
  for (int j = 1; j < shape_.n_dim; ++j) product = factor_[j * K + k] * product;
  return product;
}

// The exact diagonal part's form: the weight difference first, summed in
// class order.
double ScaledSteps::scaled_diagonal_part() const {
  double sum = 0.0;
  for (int k = 0; k < shape_.n_class; ++k) {
    const double w = a_.pi_diag[k] - *a_.delta;
    sum = scaled_diagonal(k) * w + sum;
  }
  return sum;
}

double ScaledSteps::scaled_pattern_sum() {
  auto leaf = [&] { return scaled_density(pattern_.data()); };
  return model::nested_pattern_sum(shape_.n_class, shape_.n_dim, 1, pattern_.data(),
                                   model::HeldClass{}, leaf);
}

void ScaledSteps::likelihood_pass() {
  *a_.loglik = 0;
  for (int s = 1; s <= shape_.n_subj; ++s) {
    const double log_max = scale_subject(s);
    const double lik = scaled_diagonal_part() + *a_.delta * scaled_pattern_sum();
    scratch_.lik_by_subj[s - 1] = lik;
    scale_by_subj_[s - 1] = log_max;
    scratch_.loglik_by_subj[s - 1] = log_max + std::log(lik);
    *a_.loglik = *a_.loglik + scratch_.loglik_by_subj[s - 1];
    if (!shape_.constrained)
      trace_.subject_likelihood(s, std::exp(log_max) * lik, scratch_.loglik_by_subj[s - 1]);
  }
}

bool ScaledSteps::after_likelihood(int iteration) {
  for (int s = 0; s < shape_.n_subj; ++s) {
    const double lik = scratch_.lik_by_subj[s];
    if (!(std::isfinite(lik) && lik > 0.0))
      return monitor_.on_pass(iteration, *a_.loglik, static_cast<std::size_t>(s), lik);
  }
  return monitor_.on_pass(iteration, *a_.loglik, std::nullopt, 0.0);
}

void ScaledSteps::posterior_pass() {
  const double delta = *a_.delta;
  for (int s = 1; s <= shape_.n_subj; ++s) {
    scale_subject(s);
    const double lik = scaled_diagonal_part() + delta * scaled_pattern_sum();
    double* row = a_.ez + shape_.row_offset(s);
    std::ptrdiff_t q = 0;  // leaves come in pattern-index order
    auto leaf = [&] {
      row[q++] = (delta * scaled_density(pattern_.data())) / lik;
      return 0.0;
    };
    model::nested_pattern_sum(shape_.n_class, shape_.n_dim, 1, pattern_.data(),
                              model::HeldClass{}, leaf);
  }
}

void ScaledSteps::diagonal_correction() {
  if (shape_.constrained) {
    table_steps_.diagonal_correction();
    return;
  }
  // The density of the current parameters over the likelihood of the last
  // pass, which in maximisation-first order belongs to other parameters, so
  // the two scales need not cancel.
  for (int s = 1; s <= shape_.n_subj; ++s) {
    const double rescale = std::exp(scale_subject(s) - scale_by_subj_[s - 1]);
    double* row = a_.ez + shape_.row_offset(s);
    for (int k = 0; k < shape_.n_class; ++k) {
      const int q = model::diagonal_index(shape_.n_class, shape_.n_dim, k);
      row[q] = (scaled_diagonal(k) * rescale) * a_.pi_diag[k] / scratch_.lik_by_subj[s - 1];
    }
  }
}

}  // namespace exlatent::api
