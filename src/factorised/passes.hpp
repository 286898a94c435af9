// A pass over all subjects at one set of parameters: every subject's
// likelihood and, when asked, the posterior sums that the maximisation step
// reads. Blocks of subjects go to the pool's threads; the sums are formed
// per block and combined by the fixed tree of reduction.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "runtime/pool.hpp"
#include "factorised/factorised.hpp"
#include "factorised/reduction.hpp"
#include "factorised/subject.hpp"
#include "factorised/terms.hpp"

namespace exlatent::factorised {

using runtime::Pool;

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

// Which build of the per-block work the passes run: automatic takes the
// widest the CPU has (AVX-512, 8 subjects side by side; AVX2, 4; the
// baseline, 2); the others ask for one build, and fall back to the next
// narrower where the CPU lacks it. Every build gives the same bits: the lane
// functions are the same IEEE operations at every width, only the registers
// they are carried out in differ, and the sums are formed in the same slots
// (elementary.hpp, kLanes).
enum class LaneCode { automatic, baseline, avx2, avx512 };

// Whether this CPU (and its operating system) runs the AVX2 and the AVX-512
// builds.
bool cpu_runs_avx2();
bool cpu_runs_avx512();

class Passes {
 public:
  Passes(const Problem& problem, Pool& pool, LaneCode code = LaneCode::automatic);

  // Whether the passes run a build wider than the baseline's, and how many
  // subjects it takes side by side.
  bool wide() const { return width_ != kBaselineWidth; }
  std::size_t width() const { return width_; }

  // The passes of one process of a shared fit (exlatent::Reduction): the
  // problem holds this process's subjects, and every pass combines its sums
  // with the other processes' by the whole table's tree; first_bad_subject
  // then counts in the whole table. Every process calls it, then run(), at
  // the same points.
  void share(exlatent::Reduction& reduction) { tree_.emplace(reduction, problem_.n_subj); }

  PassResult run(const ModelTerms& terms, const PassRequest& request);

  // The combined sums of the last pass that formed them (a pass without
  // posterior sums leaves them alone).
  const double* totals() const { return sums_.row(0); }
  SumLayout layout() const { return layout_; }

 private:
  // The work of one block of subjects, for K = kClasses (0: any K) with W
  // subjects side by side; entered through the builds of passes.cpp.
  template <std::size_t kClasses, std::size_t W>
  void work_block(const ModelTerms& terms, const PassRequest& request, std::size_t block, unsigned thread);
  template <std::size_t kClasses>
  static void block_baseline(Passes&, const ModelTerms&, const PassRequest&, std::size_t, unsigned);
  template <std::size_t kClasses>
  static void block_avx2(Passes&, const ModelTerms&, const PassRequest&, std::size_t, unsigned);
  template <std::size_t kClasses>
  static void block_avx512(Passes&, const ModelTerms&, const PassRequest&, std::size_t, unsigned);
  using BlockWork = void (*)(Passes&, const ModelTerms&, const PassRequest&, std::size_t, unsigned);
  template <std::size_t kClasses>
  BlockWork build_for() const;

  Problem problem_;
  std::size_t width_ = kBaselineWidth;
  BlockWork work_ = nullptr;
  Pool& pool_;
  SumLayout layout_;
  BlockSums sums_;
  BlockSums logliks_;  // the likelihood-only passes' partial sums
  std::optional<SharedTree> tree_;  // set in a shared fit
  std::vector<std::size_t> first_bad_;
  // One thread's storage: a subject group of each width (only that of the
  // build in use is sized; the others hold no cells).
  struct Workspace {
    SubjectGroupOf<kBaselineWidth> group2;
    SubjectGroupOf<kAvx2Width> group4;
    SubjectGroupOf<kAvx512Width> group8;
    std::vector<double> lane_sums;  // width x kLanes: each slot's share of the block's sums
    std::vector<double> diagonal_posterior;  // K x W
    template <std::size_t W>
    SubjectGroupOf<W>& group() {
      if constexpr (W == kBaselineWidth) return group2;
      else if constexpr (W == kAvx2Width) return group4;
      else return group8;
    }
  };
  std::vector<Workspace> workspaces_;  // one per thread
};

}  // namespace exlatent::factorised
