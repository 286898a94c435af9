/*
 * Carries out the steps of a fit by calling the exported building blocks on the caller's arrays,
 * with 1-based subjects and dimensions and 0-based classes. The likelihood pass leaves per-subject
 * likelihoods in the scratch, and the unconstrained diagonal correction later divides by them.
 * That correction follows the posterior pass and replaces the equal-class entries. The weight
 * update then leaves its sum for the delta update, and the means are updated before the variances,
 * whose building block is given the new means.
 */
#include "reference/reference_steps.hpp"

#include <cmath>

#include "exlatent.h"
#include "steps/closing_steps.hpp"
#include "steps/updates.hpp"

namespace exlatent::reference {

void ReferenceSteps::fill_pattern(int* pattern, int value) const {
  for (int j = 0; j < shape_.n_dim; ++j) pattern[j] = value;
}

void ReferenceSteps::likelihood_pass() {
  *a_.loglik = 0;
  for (int s = 1; s <= shape_.n_subj; ++s) {
    // The buffer is shared with other steps, which leave their own classes in it, so it is zeroed
    // again for each subject.
    fill_pattern(a_.pattern, 0);
    const double d = fkeltpart1_k(a_.n_subj, a_.n_class, a_.n_dim, &s, a_.pi_diag, a_.delta,
                                  a_.x, a_.mu, a_.sigma2);
    const double p = nest_of_fkeltpart2_k(a_.n_subj, a_.n_class, a_.n_dim, &s, a_.start_level,
                                          a_.pattern, a_.x, a_.mu, a_.sigma2);
    // Only p is scaled by delta here; d was computed with the weights already passed in. With d =
    // 0.02, delta = 0.1 and p = 0.3, lik is 0.05.
    const double lik = d + *a_.delta * p;
    scratch_.lik_by_subj[s - 1] = lik;
    // A zero likelihood gives minus infinity, which carries into the total; the pass still covers
    // the remaining subjects.
    scratch_.loglik_by_subj[s - 1] = std::log(lik);
    *a_.loglik = *a_.loglik + scratch_.loglik_by_subj[s - 1];
    if (!shape_.constrained) trace_.subject_likelihood(s, lik, scratch_.loglik_by_subj[s - 1]);
  }
}

void ReferenceSteps::posterior_pass() {
  for (int s = 1; s <= shape_.n_subj; ++s) {
    fill_pattern(a_.pattern, 0);
    nest_ez_k(a_.n_subj, a_.n_class, a_.n_dim, &s, a_.start_level, a_.pattern, a_.ez,
              a_.pi_diag, a_.delta, a_.x, a_.mu, a_.sigma2);
  }
}

void ReferenceSteps::diagonal_correction() {
  for (int s = 1; s <= shape_.n_subj; ++s) {
    for (int k = 0; k < shape_.n_class; ++k) {
      fill_pattern(a_.pattern, k);
      const int q = index_of(a_.n_class, a_.n_dim, a_.pattern);
      if (shape_.constrained) {
        // Exchanges the weight delta for the class's own, so it must run once per posterior pass:
        // 0.2 with pi 0.3 and delta 0.1 becomes 0.6, and a second run would scale it again.
        ez_at(s, q) = ez_at(s, q) * a_.pi_diag[k] / *a_.delta;
      } else {
        // Recomputed from the densities rather than scaled, so delta is not a divisor here;
        // lik_by_subj must come from a likelihood pass at the same parameters.
        const double d = prod_of(a_.n_subj, a_.n_class, a_.n_dim, &s, a_.n_dim, a_.pattern,
                                 a_.x, a_.mu, a_.sigma2);
        ez_at(s, q) = d * a_.pi_diag[k] / scratch_.lik_by_subj[s - 1];
      }
    }
  }
}

void ReferenceSteps::weight_update() {
  double total = 0;
  const std::ptrdiff_t size = shape_.table_size();
  for (std::ptrdiff_t i = 0; i < size; ++i) total = total + a_.ez[i];
  // Sums column q, the pattern with class k in every dimension, over the subjects.
  const auto diagonal_total = [&](std::size_t k) {
    fill_pattern(a_.pattern, static_cast<int>(k));
    const int q = index_of(a_.n_class, a_.n_dim, a_.pattern);
    double diagonal = 0;
    for (int s = 1; s <= shape_.n_subj; ++s) diagonal = diagonal + ez_at(s, q);
    return diagonal;
  };
  weight_sum_ = steps::update_weights(diagonal_total, total, a_.pi_diag,
                                      static_cast<std::size_t>(shape_.n_class),
                                      shape_.constrained, trace_);
}

void ReferenceSteps::delta_update() {
  steps::update_delta(weight_sum_, static_cast<std::size_t>(shape_.n_pattern),
                      static_cast<std::size_t>(shape_.n_class), a_.delta, shape_.constrained,
                      trace_);
}

void ReferenceSteps::cell_update(bool variance) {
  double* numerators = variance ? scratch_.sigma_num_by_subj : scratch_.mu_num_by_subj;
  double* target = variance ? a_.sigma2 : a_.mu;
  for (int j = 1; j <= shape_.n_dim; ++j) {
    for (int k = 0; k < shape_.n_class; ++k) {
      for (int s = 1; s <= shape_.n_subj; ++s) {
        fill_pattern(scratch_.pattern_num, 0);
        fill_pattern(scratch_.pattern_den, 0);
        numerators[s - 1] =
            variance ? nest_of_sigma_jj_num_k(a_.n_subj, a_.n_class, a_.n_dim, &s,
                                              a_.start_level, &j, &k, scratch_.pattern_num,
                                              a_.ez, a_.pi_diag, a_.x, a_.mu, a_.sigma2)
                     : nest_of_mu_jj_num_k(a_.n_subj, a_.n_class, a_.n_dim, &s, a_.start_level,
                                           &j, &k, scratch_.pattern_num, a_.ez, a_.pi_diag,
                                           a_.x, a_.mu, a_.sigma2);
        scratch_.den_by_subj[s - 1] =
            nest_of_mu_jj_den_k(a_.n_subj, a_.n_class, a_.n_dim, &s, a_.start_level, &j, &k,
                                scratch_.pattern_den, a_.ez, a_.pi_diag, a_.x, a_.mu, a_.sigma2);
      }
      const std::size_t N = static_cast<std::size_t>(shape_.n_subj);
      double num_total, den_total;
      // Floating-point sums depend on the order of addition, so the subjects' terms are stored
      // first and then added in a separate step.
      steps::subject_order_sums(numerators, 1, N, &num_total);
      steps::subject_order_sums(scratch_.den_by_subj, 1, N, &den_total);
      // Classes run fastest within a dimension: with 3 classes, j = 2 and k = 1 give cell 4.
      const std::size_t cell = static_cast<std::size_t>((j - 1) * shape_.n_class + k);
      target[cell] = num_total / den_total;
      if (!shape_.constrained)
        steps::trace_cell_update(trace_, cell, static_cast<std::size_t>(shape_.n_class),
                                 numerators, scratch_.den_by_subj, 1, N, num_total, den_total,
                                 target[cell]);
    }
  }
}

void ReferenceSteps::mean_update() { cell_update(false); }
void ReferenceSteps::variance_update() { cell_update(true); }

// Covers the n_dim * n_class cells in the layout that cell_update() writes.
void ReferenceSteps::sign_step() {
  steps::apply_sign_codes(a_.sign_code, a_.mu, a_.sigma2, static_cast<std::size_t>(shape_.n_cells()));
}

void ReferenceSteps::final_report() {
  steps::write_final_report(trace_, a_.pi_diag, static_cast<std::size_t>(shape_.n_class), *a_.delta,
                     a_.mu, a_.sigma2, static_cast<std::size_t>(shape_.n_cells()));
}

}  // namespace exlatent::reference
