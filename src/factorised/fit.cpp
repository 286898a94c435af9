// The factorised fit: the drivers' step order (steps/sequence.hpp) over
// steps computed by passes of the factorised recursion.
//
// Which pass makes what:
//   - expectation first: the likelihood pass of the parameters also gives the
//     posterior sums of the next iteration's expectation step, which uses the
//     same parameters; expectation() then has nothing left to do;
//   - maximisation first: the starting likelihood pass also gives the sums of
//     the starting values' posteriors, which the first maximisation step
//     reads. expectation() is a pass at the new parameters (before the sign
//     step), whose likelihoods serve the closing likelihood pass unless the
//     sign step changed a parameter. In unconstrained mode its diagonal part
//     is divided by the likelihoods of the previous likelihood pass, as the
//     drivers' diagonal correction does there.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "steps/closing_steps.hpp"
#include "steps/sequence.hpp"
#include "steps/trace.hpp"
#include "factorised/background.hpp"
#include "runtime/pool.hpp"
#include "factorised/factorised.hpp"
#include "factorised/passes.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {
namespace {

class FitSteps {
 public:
  FitSteps(const Problem& pr, Parameters& p, const Settings& s, const Observer& observer)
      : problem_(pr), p_(p), settings_(s), observer_(observer), pool_(s.threads), passes_(pr, pool_),
        previous_loglik_(pr.n_subj), new_loglik_(pr.n_subj) {
    if (s.reduction) passes_.share(*s.reduction);
  }

  double loglik = 0.0;
  std::size_t first_bad = kNoSubject;
  NondiagonalCounts counts;

  void likelihood_pass() {
    if (settings_.order == Order::ExpectationFirst || !started_) {
      // The pass's own posteriors: the expectation step of these parameters.
      finish_pass(pass(true, nullptr, previous_loglik_.data()));
      started_ = true;
    } else if (!sign_changed_) {
      finish_pass(expectation_result_);  // the expectation's pass had these parameters
      std::swap(previous_loglik_, new_loglik_);
    } else {
      PassResult r = pass(false, nullptr, nullptr);
      // The expectation's posteriors are the next step's: their faults count.
      r.first_bad_subject = std::min(r.first_bad_subject, expectation_result_.first_bad_subject);
      finish_pass(r);
    }
  }

  void expectation() {
    if (settings_.order == Order::ExpectationFirst) return;  // made by the likelihood pass
    const double* diagonal = settings_.constrained ? nullptr : previous_loglik_.data();
    expectation_result_ = pass(true, diagonal, new_loglik_.data());
    sign_changed_ = false;
  }

  void maximisation() {
    const std::size_t K = problem_.n_class, cells = K * problem_.n_dim;
    const SumLayout L = passes_.layout();
    const double* tot = passes_.totals();
    double total = 0.0;  // the sum of every subject's posteriors
    for (std::size_t k = 0; k < K; ++k) total += tot[L.diagonal(k)];
    total += tot[L.nondiagonal()];
    for (std::size_t k = 0; k < K; ++k) p_.pi_diag[k] = tot[L.diagonal(k)] / total;
    // The non-diagonal posteriors summed, not 1 - sum(pi_diag), which loses
    // digits when the mass is small.
    p_.nondiagonal_mass = tot[L.nondiagonal()] / total;
    // Sums about the centre c (the means the posteriors were computed with):
    // with P = sum m (x - c) and Q = sum m (x - c)^2, the new mean is c + P/B
    // and the sum of squares about it Q - P^2/B, which loses about
    // log2(Q / (Q - P^2/B)) bits; the means move little between iterations.
    for (std::size_t i = 0; i < cells; ++i) {
      const double b = tot[L.mass(i)], m1 = tot[L.moment1(i)], m2 = tot[L.moment2(i)];
      const double shift = m1 / b;
      p_.mu[i] = centre_[i] + shift;
      p_.sigma2[i] = (m2 - m1 * shift) / b;
    }
    if (settings_.empirical_null) {  // the weights of several null classes' shared mean
      cell_mass_.resize(cells);
      for (std::size_t i = 0; i < cells; ++i) cell_mass_[i] = tot[L.mass(i)];
    }
    counts.class_dimensions.assign(K, 0.0);
    for (std::size_t k = 0; k < K; ++k) counts.class_dimensions[k] = tot[L.class_dimensions(k)];
    counts.subjects = tot[L.nondiagonal()];
    if (settings_.update_background)
      p_.background = maximise_background(counts, background_of(p_, K), problem_.n_dim);
  }

  void sign_step() {
    const std::size_t cells = problem_.n_class * problem_.n_dim;
    const std::vector<double> mu = p_.mu, sigma2 = p_.sigma2;
    if (settings_.empirical_null)
      apply_empirical_null();
    else
      steps::apply_sign_codes(settings_.sign_code, p_.mu.data(), p_.sigma2.data(), cells);
    sign_changed_ = mu != p_.mu || sigma2 != p_.sigma2;
  }

  bool after_likelihood(int iteration) {
    if (observer_ && !observer_(PassReport{iteration, loglik, first_bad, p_})) return false;
    // A subject whose likelihood or posteriors are not finite would turn the
    // next parameters into NaN: the fit ends here, at parameters that are.
    return std::isfinite(loglik) && first_bad == kNoSubject;
  }

  void final_report() {}

  // The null cells keep the maximisation step's mean and variance; a signed
  // class is held on its side of its dimension's null mean. Several classes
  // coded 0 on a dimension make a normal scale mixture: they share one mean,
  // the mean of their cells together (each class's mean weighted by its
  // posterior mass), and each keeps its own spread about that mean.
  void apply_empirical_null() {
    const std::size_t K = problem_.n_class;
    const int* code = settings_.sign_code;
    for (std::size_t j = 0; j < problem_.n_dim; ++j) {
      double mass = 0.0, first = 0.0;
      std::size_t nulls = 0;
      for (std::size_t k = 0; k < K; ++k)
        if (code[j * K + k] == 0) {
          if (nulls++ == 0) first = p_.mu[j * K + k];
          mass += cell_mass_[j * K + k];
        }
      double centre = first;
      if (nulls > 1 && mass > 0.0) {
        // About the first null's mean, so that the sum loses no digits to
        // the means' common part.
        double shift = 0.0;
        for (std::size_t k = 0; k < K; ++k)
          if (code[j * K + k] == 0) shift += cell_mass_[j * K + k] * (p_.mu[j * K + k] - first);
        centre = first + shift / mass;
        for (std::size_t k = 0; k < K; ++k)
          if (code[j * K + k] == 0) {
            const double d = p_.mu[j * K + k] - centre;
            p_.sigma2[j * K + k] += d * d;
            p_.mu[j * K + k] = centre;
          }
      }
      for (std::size_t k = 0; k < K; ++k) {
        double& mu = p_.mu[j * K + k];
        if (code[j * K + k] == -1 && mu > centre) mu = centre;
        if (code[j * K + k] == 1 && mu < centre) mu = centre;
      }
    }
  }

 private:
  PassResult pass(bool sums, const double* diagonal, double* out) {
    const ModelTerms terms(problem_.n_class, problem_.n_dim, p_);
    if (sums) centre_ = terms.centre;
    return passes_.run(terms, PassRequest{sums, diagonal, out});
  }
  void finish_pass(const PassResult& r) {
    loglik = r.loglik;
    first_bad = r.first_bad_subject;
  }

  Problem problem_;
  Parameters& p_;
  Settings settings_;
  const Observer& observer_;
  Pool pool_;
  Passes passes_;
  std::vector<double> previous_loglik_, new_loglik_;  // per subject
  std::vector<double> centre_;  // the means of the pass whose sums the next maximisation reads
  std::vector<double> cell_mass_;  // the last maximisation's posterior mass of each cell
  PassResult expectation_result_{0.0, kNoSubject};
  bool started_ = false;
  bool sign_changed_ = false;
};

}  // namespace

Outcome fit(const Problem& problem, Parameters& params, const Settings& settings, const Observer& observer) {
  check(problem, params, settings.reduction == nullptr);
  if (settings.constrained && !settings.sign_code)
    throw std::invalid_argument("constrained mode needs sign codes");
  FitSteps steps(problem, params, settings, observer);
  steps::Trace no_trace(nullptr);
  const steps::Controls controls{settings.constrained, settings.max_iter, settings.tol};
  const steps::SequenceEnd o = steps::run_sequence(steps, settings.order, controls, &steps.loglik, no_trace);
  Outcome out;
  out.loglik = steps.loglik;
  out.iterations = o.iterations;
  out.converged = o.converged == 1;
  out.stopped = o.stopped;
  out.first_bad_subject = steps.first_bad;
  if (o.iterations > 0) out.counts = steps.counts;
  return out;
}

}  // namespace exlatent::factorised
