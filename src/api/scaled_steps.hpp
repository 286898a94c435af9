// The scaled numerics: each subject's pattern densities are taken relative to
// its largest pattern density, in the log domain, so that a subject far from
// every class keeps a finite likelihood ratio and a finite posterior row. The
// steps that read only the posterior table are the reference ones; the three
// that evaluate densities (likelihood pass, posterior pass, unconstrained
// diagonal correction) are replaced. Not bit-identical to the exact steps.
#pragma once

#include <vector>

#include "api/fit_monitor.hpp"
#include "driver/fit_args.hpp"
#include "driver/reference_steps.hpp"
#include "driver/scratch.hpp"
#include "driver/trace.hpp"

namespace exlatent::api {

class ScaledSteps {
 public:
  ScaledSteps(const driver::FitArgs& a, const driver::FitShape& shape, driver::Scratch& scratch,
              driver::Trace& trace, FitMonitor& monitor);

  // Leaves the scaled likelihood L_s / m_s in lik_by_subj and log m_s in
  // scale_by_subj, m_s the subject's largest pattern density; loglik_by_subj
  // holds log m_s + log(L_s / m_s).
  void likelihood_pass();
  bool after_likelihood(int iteration);
  void expectation() {
    posterior_pass();
    diagonal_correction();
  }
  void maximisation() { table_steps_.maximisation(); }
  void sign_step() { table_steps_.sign_step(); }
  void final_report() { table_steps_.final_report(); }

 private:
  // Fills factor_ with exp(log f_jk - max_k log f_jk) for subject s (from 1),
  // f_jk the normal density of its observation j under class k; returns
  // log of the largest pattern density, the sum over j of those maxima.
  double scale_subject(int s);
  double scaled_density(const int* pattern) const;
  double scaled_diagonal(int k) const;
  double scaled_diagonal_part() const;
  double scaled_pattern_sum();
  void posterior_pass();
  void diagonal_correction();

  driver::FitArgs a_;
  driver::FitShape shape_;
  driver::Scratch& scratch_;
  driver::Trace& trace_;
  FitMonitor& monitor_;
  driver::ReferenceSteps table_steps_;
  std::vector<double> factor_;         // J x K of the subject at hand
  std::vector<double> scale_by_subj_;  // log m_s of the last likelihood pass
  std::vector<int> pattern_;
};

}  // namespace exlatent::api
