// The scaled numerics: each subject's pattern densities are taken relative to
// its largest pattern density, in the log domain, so that a subject far from
// every class keeps a finite likelihood ratio and a finite posterior row. The
// three steps that evaluate densities (likelihood pass, posterior pass,
// unconstrained diagonal correction) are computed here; the maximisation step
// reads only the table, so its sums are the engine's (the same bits as the
// building blocks). Not bit-identical to the exact steps.
#pragma once

#include <vector>

#include "api/fit_monitor.hpp"
#include "driver/fit_args.hpp"
#include "driver/reference_steps.hpp"
#include "driver/scratch.hpp"
#include "steps/trace.hpp"
#include "engine/passes.hpp"

namespace exlatent::detail {

class ScaledSteps {
 public:
  ScaledSteps(const driver::FitArgs& a, const driver::FitShape& shape, driver::Scratch& scratch,
              steps::Trace& trace, FitMonitor& monitor, unsigned threads);

  // Leaves the scaled likelihood L_s / m_s in lik_by_subj and log m_s in
  // scale_by_subj, m_s the subject's largest pattern density; loglik_by_subj
  // holds log m_s + log(L_s / m_s).
  void likelihood_pass();
  bool after_likelihood(int iteration);
  void expectation();
  void maximisation();
  void sign_step() { table_steps_.sign_step(); }
  void final_report() { table_steps_.final_report(); }

 private:
  // One worker's buffers for one subject at a time.
  struct Subject {
    std::vector<double> factor;     // J x K: exp(log f_jk - max_k log f_jk)
    std::vector<double> densities;  // K^J scaled pattern densities
    std::vector<double> groups;     // reduction scratch, K^(J-1)
  };
  // Fills w.factor for subject s (0-based); returns log m_s, the sum over
  // dimensions of the largest log factor.
  double scale_subject(std::size_t s, Subject& w) const;
  // Grows the scaled densities of every pattern into `out` from w.factor and
  // returns the scaled likelihood, diagonal part + delta * pattern sum.
  double scaled_likelihood(Subject& w, double* out) const;
  void cell_update(bool variance);

  driver::FitArgs a_;
  driver::FitShape shape_;
  driver::Scratch& scratch_;
  steps::Trace& trace_;
  FitMonitor& monitor_;
  unsigned threads_;
  driver::ReferenceSteps table_steps_;
  engine::Passes passes_;
  std::vector<Subject> workers_;
  std::vector<double> scale_by_subj_;  // log m_s of the last likelihood pass
  std::vector<double> numerator_, denominator_;  // N x cells, as the passes leave them
};

}  // namespace exlatent::detail
