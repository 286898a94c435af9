// Watches a fit after every likelihood pass: records its log-likelihood,
// reports progress, and ends the fit at the first numerical breakdown. It
// only reads the fit's parameters, so the fit's bits do not change.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "steps/problem.hpp"

namespace exlatent::detail {

class FitMonitor {
 public:
  // `params` shows the parameters of the fit, of n_class weights and n_cells
  // cells.
  FitMonitor(const steps::ParamsView& params, std::size_t n_class, std::size_t n_cells,
             bool constrained, int start,
             const std::function<void(const Progress&)>& progress);

  // After the likelihood pass of `iteration`, whose parameters the view
  // shows: `bad_subject` (0-based) is the first subject whose likelihood
  // `bad_lik` is not positive and finite, if any. Returns false at a
  // breakdown: a parameter not finite, a variance not positive, delta 0 in
  // constrained mode (the next diagonal correction divides by it), or such a
  // subject.
  bool on_pass(int iteration, double loglik, std::optional<std::size_t> bad_subject,
               double bad_lik);

  const std::vector<double>& history() const { return history_; }
  const std::optional<Breakdown>& breakdown() const { return breakdown_; }
  // The parameters of the last pass without breakdown (the start before any).
  const Params& last_sound() const { return last_sound_; }
  double last_sound_loglik() const { return last_sound_loglik_; }

 private:
  Params current() const;
  // What is wrong with the parameters of the pass, or nothing.
  std::optional<std::string> parameter_fault() const;

  steps::ParamsView view_;
  std::size_t n_class_, n_cells_;
  bool constrained_;
  int start_;
  const std::function<void(const Progress&)>& progress_;
  std::vector<double> history_;
  std::optional<Breakdown> breakdown_;
  Params last_sound_;
  double last_sound_loglik_ = 0.0;
};

}  // namespace exlatent::detail
