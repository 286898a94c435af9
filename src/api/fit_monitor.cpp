#include "api/fit_monitor.hpp"

#include <cmath>
#include <string>

#include "api/checks.hpp"

namespace exlatent::detail {

FitMonitor::FitMonitor(const steps::ParamsView& params, std::size_t n_class,
                       std::size_t n_cells, bool constrained, int start,
                       const std::function<void(const Progress&)>& progress)
    : view_(params),
      n_class_(n_class),
      n_cells_(n_cells),
      constrained_(constrained),
      start_(start),
      progress_(progress) {
  last_sound_ = current();
}

Params FitMonitor::current() const {
  return Params{std::vector<double>(view_.pi_diag, view_.pi_diag + n_class_), *view_.delta,
                std::vector<double>(view_.mu, view_.mu + n_cells_),
                std::vector<double>(view_.sigma2, view_.sigma2 + n_cells_)};
}

std::optional<std::string> FitMonitor::parameter_fault() const {
  const std::size_t K = n_class_;
  auto cell = [K](std::size_t i) {
    return "[dim " + std::to_string(i / K + 1) + ", class " + std::to_string(i % K) + "] = ";
  };
  for (std::size_t k = 0; k < K; ++k)
    if (!std::isfinite(view_.pi_diag[k]))
      return "pi_diag[class " + std::to_string(k) + "] = " + format_real(view_.pi_diag[k]);
  if (!std::isfinite(*view_.delta)) return "delta = " + format_real(*view_.delta);
  if (constrained_ && *view_.delta == 0.0)
    return std::string("delta = 0, which the constrained diagonal correction divides by");
  for (std::size_t i = 0; i < n_cells_; ++i) {
    if (!std::isfinite(view_.mu[i])) return "mu" + cell(i) + format_real(view_.mu[i]);
    if (!(std::isfinite(view_.sigma2[i]) && view_.sigma2[i] > 0.0))
      return "sigma2" + cell(i) + format_real(view_.sigma2[i]);
  }
  return std::nullopt;
}

bool FitMonitor::on_pass(int iteration, double loglik, std::optional<std::size_t> bad_subject,
                         double bad_lik) {
  history_.push_back(loglik);
  const std::string when = " in iteration " + std::to_string(iteration);
  if (const auto fault = parameter_fault()) {
    breakdown_ = Breakdown{std::nullopt, iteration, *fault + when};
    return false;
  }
  if (bad_subject) {
    breakdown_ = Breakdown{
        bad_subject, iteration,
        "the likelihood of subject " + std::to_string(*bad_subject + 1) + " is " +
            format_real(bad_lik) + when +
            (bad_lik == 0.0 ? " (every pattern density underflows; Numerics::Factorised avoids this)"
                            : "")};
    return false;
  }
  last_sound_ = current();
  last_sound_loglik_ = loglik;
  if (progress_) progress_(Progress{start_, iteration, loglik, last_sound_});
  return true;
}

}  // namespace exlatent::detail
