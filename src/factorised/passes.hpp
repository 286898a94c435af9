// A pass over all subjects at one set of parameters: every subject's
// likelihood and, when asked, the posterior sums that the maximisation step
// reads. Blocks of subjects go to the crew's threads; the sums are formed
// per block and combined by the fixed tree of reduction.hpp.
#pragma once

#include <cstddef>
#include <vector>

#include "factorised/crew.hpp"
#include "factorised/factorised.hpp"
#include "factorised/reduction.hpp"
#include "factorised/subject.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {

// Where each sum sits in a row of partial sums.
struct SumLayout {
  std::size_t n_class, n_cells;
  std::size_t loglik() const { return 0; }
  std::size_t diagonal(std::size_t k) const { return 1 + k; }  // sum of diagonal posteriors
  std::size_t nondiagonal() const { return 1 + n_class; }      // sum of non-diagonal posteriors
  // expected dimensions in class k among non-diagonal patterns
  std::size_t class_dimensions(std::size_t k) const { return 2 + n_class + k; }
  // per cell, over the subjects that observe the dimension: the posterior
  // masses, the masses times (x - centre), and times (x - centre)^2
  std::size_t mass(std::size_t cell) const { return 2 + 2 * n_class + cell; }
  std::size_t moment1(std::size_t cell) const { return 2 + 2 * n_class + n_cells + cell; }
  std::size_t moment2(std::size_t cell) const { return 2 + 2 * n_class + 2 * n_cells + cell; }
  std::size_t width() const { return 2 + 2 * n_class + 3 * n_cells; }
};

struct PassRequest {
  bool posterior_sums = false;
  // The per-subject log-likelihoods by which the diagonal part of each
  // posterior is divided; nullptr: the pass's own.
  const double* diagonal_loglik = nullptr;
  // Where to write every subject's log-likelihood; may be nullptr.
  double* loglik_out = nullptr;
};

struct PassResult {
  double loglik;
  // The first subject whose log-likelihood, or with posterior sums whose
  // posteriors, are not finite; kNoSubject if there is none.
  std::size_t first_bad_subject;
};

class Passes {
 public:
  Passes(const Problem& problem, Crew& crew);

  PassResult run(const ModelTerms& terms, const PassRequest& request);

  // The combined sums of the last pass that formed them (a pass without
  // posterior sums leaves them alone).
  const double* totals() const { return sums_.row(0); }
  SumLayout layout() const { return layout_; }

 private:
  template <std::size_t kClasses>
  PassResult run_for(const ModelTerms& terms, const PassRequest& request);

  Problem problem_;
  Crew& crew_;
  SumLayout layout_;
  BlockSums sums_;
  BlockSums logliks_;  // the likelihood-only passes' partial sums
  std::vector<std::size_t> first_bad_;
  struct Workspace {
    SubjectGroup group;
    std::vector<double> lane_sums;  // width x kLanes: each lane's share of the block's sums
    std::vector<double> diagonal_posterior;  // K x kLanes
  };
  std::vector<Workspace> workspaces_;  // one per thread
};

}  // namespace exlatent::factorised
