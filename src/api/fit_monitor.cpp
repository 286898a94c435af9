/*
 * Judges each likelihood pass of a fit and tells the numerics whether to go on. A pass is recorded
 * in the history first, then its parameters, any subject the numerics name and its log-likelihood
 * are checked in that order; the first fault is stored as the breakdown and ends the fit. Only a
 * pass without fault replaces the last sound parameters and reaches the progress callback.
 */
#include "api/fit_monitor.hpp"

#include <cmath>
#include <string>

#include "api/checks.hpp"

namespace exlatent::detail {

namespace {

// What is wrong with the parameters of a pass, or nothing. The non-diagonal
// weight is named as the numerics hold it: the mass where it is set (delta
// may underflow there), else delta.
std::optional<std::string> parameter_fault(const Params& p, bool constrained) {
  const std::size_t K = p.pi_diag.size();
  // Dimensions count from 1 and classes from 0: for K = 3, i = 4 gives "[dim 2, class 1]".
  auto cell = [K](std::size_t i) {
    return "[dim " + std::to_string(i / K + 1) + ", class " + std::to_string(i % K) + "] = ";
  };
  for (std::size_t k = 0; k < K; ++k)
    if (!std::isfinite(p.pi_diag[k])) return "pi_diag[class " + std::to_string(k) + "] = " + format_real(p.pi_diag[k]);
  const char* weight = p.nondiagonal_mass ? "nondiagonal_mass" : "delta";
  const double w = p.nondiagonal_mass ? *p.nondiagonal_mass : p.delta;
  if (!std::isfinite(w)) return std::string(weight) + " = " + format_real(w);
  if (constrained && w == 0.0)
    return std::string(weight) + " = 0, which the constrained diagonal correction divides by";
  for (std::size_t i = 0; i < p.mu.size(); ++i) {
    if (!std::isfinite(p.mu[i])) return "mu" + cell(i) + format_real(p.mu[i]);
    if (!(std::isfinite(p.sigma2[i]) && p.sigma2[i] > 0.0)) return "sigma2" + cell(i) + format_real(p.sigma2[i]);
  }
  for (std::size_t k = 0; k < p.background_weights.size(); ++k)
    if (!(std::isfinite(p.background_weights[k]) && p.background_weights[k] > 0.0))
      return "background_weights[class " + std::to_string(k) + "] = " + format_real(p.background_weights[k]);
  return std::nullopt;
}

}  // namespace

// The callback is held by reference and must outlive the monitor, whereas the start is copied.
FitMonitor::FitMonitor(const Params& start, bool constrained, int start_index,
                       const std::function<void(const Progress&)>& progress)
    : constrained_(constrained), start_(start_index), progress_(progress), last_sound_(start) {}

bool FitMonitor::on_pass(const numerics::Pass& pass) {
  history_.push_back(pass.loglik);
  const std::string when = " in iteration " + std::to_string(pass.iteration);
  if (const auto fault = parameter_fault(*pass.params, constrained_)) {
    breakdown_ = Breakdown{std::nullopt, pass.iteration, *fault + when};
    return false;
  }
  // Comes before the log-likelihood check, because a named subject tells more than a total that is
  // not finite.
  if (pass.bad_subject) {
    breakdown_ = Breakdown{pass.bad_subject, pass.iteration, pass.subject_fault + when + pass.advice};
    return false;
  }
  if (!std::isfinite(pass.loglik)) {
    breakdown_ = Breakdown{std::nullopt, pass.iteration, "the log-likelihood is " + format_real(pass.loglik) + when};
    return false;
  }
  // Copied, because the fit goes on changing its parameters after this pass.
  last_sound_ = *pass.params;
  last_sound_loglik_ = pass.loglik;
  if (progress_) progress_(Progress{start_, pass.iteration, pass.loglik, last_sound_});
  return true;
}

}  // namespace exlatent::detail
