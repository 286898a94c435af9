// The driver steps composed literally from the exported building blocks, each
// called with the arguments and in the loops that define the fit. This is the
// reference that every faster way of computing a fit is tested against.
#pragma once

#include <functional>

#include "reference/fit_args.hpp"
#include "reference/scratch.hpp"
#include "steps/trace.hpp"

namespace exlatent::reference {

using steps::Trace;

// Called after every likelihood pass with its iteration (0 for the starting
// pass), when the arrays and the scratch's likelihoods are that pass's;
// false ends the fit after that pass.
using PassObserver = std::function<bool(int iteration)>;

class ReferenceSteps {
 public:
  ReferenceSteps(const FitArgs& a, const FitShape& shape, Scratch& scratch, Trace& trace,
                 const PassObserver* observer = nullptr)
      : a_(a), shape_(shape), scratch_(scratch), trace_(trace), observer_(observer) {}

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
  bool after_likelihood(int iteration) const { return observer_ == nullptr || (*observer_)(iteration); }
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
  const PassObserver* observer_;
  double weight_sum_ = 0.0;  // the sum of the new weights of the last weight update
};

}  // namespace exlatent::reference
