// Watches a fit after every likelihood pass, whichever numerics compute it:
// records its log-likelihood, reports progress, and ends the fit at the
// first numerical breakdown. It only reads the fit's parameters, so the
// fit's bits do not change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "numerics/contract.hpp"

namespace exlatent::detail {

class FitMonitor final : public numerics::Monitor {
 public:
  FitMonitor(const Params& start, bool constrained, int start_index,
             const std::function<void(const Progress&)>& progress);

  // False at a breakdown: a parameter not finite, a variance not positive,
  // delta (or, where the numerics work with it, the non-diagonal mass) 0 in
  // constrained mode (the next diagonal correction divides by it), a
  // background weight not positive, a subject the numerics name, or a
  // log-likelihood that is not finite.
  bool on_pass(const numerics::Pass& pass) override;

  const std::vector<double>& history() const { return history_; }
  const std::optional<Breakdown>& breakdown() const { return breakdown_; }
  // The parameters of the last pass without breakdown (the start before any).
  const Params& last_sound() const { return last_sound_; }
  double last_sound_loglik() const { return last_sound_loglik_; }

 private:
  bool constrained_;
  int start_;
  const std::function<void(const Progress&)>& progress_;
  std::vector<double> history_;
  std::optional<Breakdown> breakdown_;
  Params last_sound_;
  double last_sound_loglik_ = 0.0;
};

}  // namespace exlatent::detail
