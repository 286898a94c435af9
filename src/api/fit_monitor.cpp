#include "api/fit_monitor.hpp"

#include <cmath>
#include <string>

#include "api/checks.hpp"

namespace exlatent::api {

FitMonitor::FitMonitor(const driver::FitArgs& args, const driver::FitShape& shape,
                       const double* lik_by_subj, int start,
                       const std::function<void(const Progress&)>& progress)
    : a_(args), shape_(shape), lik_by_subj_(lik_by_subj), start_(start), progress_(progress) {
  last_sound_ = current();
}

Params FitMonitor::current() const {
  const std::size_t cells = static_cast<std::size_t>(shape_.n_cells());
  return Params{std::vector<double>(a_.pi_diag, a_.pi_diag + shape_.n_class), *a_.delta,
                std::vector<double>(a_.mu, a_.mu + cells),
                std::vector<double>(a_.sigma2, a_.sigma2 + cells)};
}

void FitMonitor::stop(std::optional<std::size_t> subject, std::string what) {
  breakdown_ = Breakdown{subject, iteration(), std::move(what)};
  throw BreakdownStop{};
}

void FitMonitor::check_parameters() {
  const int n_class = shape_.n_class;
  const std::string when = " in iteration " + std::to_string(iteration());
  auto cell = [n_class](int i) {
    return "[dim " + std::to_string(i / n_class + 1) + ", class " + std::to_string(i % n_class) + "]";
  };
  for (int k = 0; k < n_class; ++k)
    if (!std::isfinite(a_.pi_diag[k]))
      stop(std::nullopt, "pi_diag[class " + std::to_string(k) + "] = " +
                             format_real(a_.pi_diag[k]) + when);
  if (!std::isfinite(*a_.delta)) stop(std::nullopt, "delta = " + format_real(*a_.delta) + when);
  if (shape_.constrained && *a_.delta == 0.0)
    stop(std::nullopt, "delta = 0" + when + ": the constrained diagonal correction divides by it");
  for (int i = 0; i < shape_.n_cells(); ++i) {
    if (!std::isfinite(a_.mu[i]))
      stop(std::nullopt, "mu" + cell(i) + " = " + format_real(a_.mu[i]) + when +
                             ": the class has no posterior weight on this dimension");
    if (!(std::isfinite(a_.sigma2[i]) && a_.sigma2[i] > 0.0))
      stop(std::nullopt, "sigma2" + cell(i) + " = " + format_real(a_.sigma2[i]) + when +
                             ": variances must stay positive and finite");
  }
}

void FitMonitor::after_likelihood_pass() {
  const double loglik = *a_.loglik;
  history_.push_back(loglik);
  for (int s = 0; s < shape_.n_subj; ++s) {
    const double lik = lik_by_subj_[s];
    if (!(std::isfinite(lik) && lik > 0.0))
      stop(static_cast<std::size_t>(s),
           "the likelihood of subject " + std::to_string(s + 1) + " is " + format_real(lik) +
               " in iteration " + std::to_string(iteration()) +
               (lik == 0.0 ? " (every pattern density underflows; Numerics::Scaled avoids this)"
                           : ""));
  }
  last_sound_ = current();
  last_sound_loglik_ = loglik;
  if (progress_) progress_(Progress{start_, iteration(), loglik, last_sound_});
  ++passes_;
}

}  // namespace exlatent::api
