// The driver steps composed literally from the exported building blocks, each
// called with the arguments and in the loops that define the fit. This is the
// reference that every faster way of computing a fit is tested against.
#pragma once

#include "reference/fit_args.hpp"
#include "reference/scratch.hpp"
#include "steps/trace.hpp"

namespace exlatent::reference {

using steps::Trace;

class ReferenceSteps {
 public:
  ReferenceSteps(const FitArgs& a, const FitShape& shape, Scratch& scratch, Trace& trace)
      : a_(a), shape_(shape), scratch_(scratch), trace_(trace) {}

  void likelihood_pass();
  void expectation() {
    posterior_pass();
    diagonal_correction();
  }
  void maximisation() {
    weight_update();
    delta_update();
    mean_update();
    variance_update();
  }
  bool after_likelihood(int /*iteration*/) const { return true; }
  void posterior_pass();
  void diagonal_correction();
  void weight_update();
  void delta_update();
  void mean_update();
  void variance_update();
  void sign_step();
  void final_report();

 private:
  void fill_pattern(int* pattern, int value) const;
  double& ez_at(int s, int q) const { return a_.ez[shape_.row_offset(s) + q]; }
  // Mean (variance = false) or variance update of every cell.
  void cell_update(bool variance);

  FitArgs a_;
  FitShape shape_;
  Scratch& scratch_;
  Trace& trace_;
  double weight_sum_ = 0.0;  // the sum of the new weights of the last weight update
};

}  // namespace exlatent::reference
