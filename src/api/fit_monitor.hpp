// Watches a fit from between its steps: records the log-likelihood of every
// likelihood pass, reports progress, and stops the fit at the first numerical
// breakdown. It only reads the fit's arrays, so the fit's bits do not change.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "driver/fit_args.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent::api {

// Thrown from between two steps to leave the step sequence at a breakdown.
struct BreakdownStop {};

class FitMonitor {
 public:
  // `lik_by_subj` is where the likelihood pass leaves the subject likelihoods.
  FitMonitor(const driver::FitArgs& args, const driver::FitShape& shape,
             const double* lik_by_subj, int start,
             const std::function<void(const Progress&)>& progress);

  // Before a step that reads the parameters: every one finite, variances
  // positive, and in constrained mode delta not 0.
  void check_parameters();
  // After a likelihood pass: every subject likelihood positive and finite.
  void after_likelihood_pass();

  const std::vector<double>& history() const { return history_; }
  const std::optional<Breakdown>& breakdown() const { return breakdown_; }
  // The parameters of the last likelihood pass without breakdown (the start
  // before any).
  const Params& last_sound() const { return last_sound_; }
  double last_sound_loglik() const { return last_sound_loglik_; }

 private:
  Params current() const;
  [[noreturn]] void stop(std::optional<std::size_t> subject, std::string what);
  int iteration() const { return passes_; }

  driver::FitArgs a_;
  driver::FitShape shape_;
  const double* lik_by_subj_;
  int start_;
  const std::function<void(const Progress&)>& progress_;
  int passes_ = 0;  // likelihood passes completed: the iteration now running
  std::vector<double> history_;
  std::optional<Breakdown> breakdown_;
  Params last_sound_;
  double last_sound_loglik_ = 0.0;
};

// Steps of a fit with the monitor's checks between them; every step itself
// is Inner's.
template <class Inner>
class MonitoredSteps {
 public:
  MonitoredSteps(Inner& inner, FitMonitor& monitor) : inner_(inner), monitor_(monitor) {}

  void likelihood_pass() {
    monitor_.check_parameters();
    inner_.likelihood_pass();
    monitor_.after_likelihood_pass();
  }
  void posterior_pass() {
    // In maximisation-first order the posterior pass is the first to read
    // the new parameters.
    monitor_.check_parameters();
    inner_.posterior_pass();
  }
  void diagonal_correction() { inner_.diagonal_correction(); }
  void weight_update() { inner_.weight_update(); }
  void delta_update() { inner_.delta_update(); }
  void mean_update() { inner_.mean_update(); }
  void variance_update() { inner_.variance_update(); }
  void sign_step() { inner_.sign_step(); }
  void final_report() { inner_.final_report(); }

 private:
  Inner& inner_;
  FitMonitor& monitor_;
};

}  // namespace exlatent::api
