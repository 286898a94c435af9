#include "factorised/passes.hpp"

#include <algorithm>
#include <cmath>

namespace exlatent::factorised {

namespace {

// The per-block work is built twice: for the baseline and for AVX2 (without
// FMA, which the build never contracts into), picked once per engine by what
// the CPU has. Everything a build calls is inlined into it (flatten; under
// clang the lane functions are always_inline), so that the lane functions
// are compiled for the build's registers. Not through an ifunc resolver: that
// runs while the program is being loaded, before a sanitizer's runtime has
// started.
#if defined(__clang__)
#define EXLATENT_BUILD_AVX2 __attribute__((target("avx2")))
#define EXLATENT_BUILD_BASELINE
#else
#define EXLATENT_BUILD_AVX2 __attribute__((target("avx2"), flatten))
#define EXLATENT_BUILD_BASELINE __attribute__((flatten))
#endif

bool cpu_has_avx2() {
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return supported;
}

}  // namespace

template <std::size_t kClasses, int kIsa>
EXLATENT_LANES void Passes::work_block(const ModelTerms& t, const PassRequest& request, std::size_t block,
                                       unsigned thread) {
  constexpr std::size_t W = kLanes;
  const std::size_t K = kClasses ? kClasses : problem_.n_class, N = problem_.n_subj;
  const SumLayout L = layout_;
  const bool sums = request.posterior_sums;
  const std::size_t width = sums ? L.width() : 1;
  SubjectGroup& s = workspaces_[thread].group;
  // Each lane sums its own subjects; the lanes are added in lane order at
  // the end of the block.
  double* __restrict acc = workspaces_[thread].lane_sums.data();
  std::fill(acc, acc + width * W, 0.0);
  std::size_t bad = kNoSubject;
  const std::size_t first = block * kSubjectsPerBlock;
  const std::size_t last = std::min(N, first + kSubjectsPerBlock);
  double* dpost = workspaces_[thread].diagonal_posterior.data();  // K x lanes
  for (std::size_t g0 = first; g0 < last; g0 += W) {
    const std::size_t n = std::min(W, last - g0);
    s.load(problem_.x, g0, n);
    forward_sweep<kClasses, kIsa>(t, s);
    double valid_bits[W];  // 1 in the lanes that hold a subject
    for (std::size_t l = 0; l < W; ++l) valid_bits[l] = l < n ? 1.0 : 0.0;
    const LaneBits valid = equal<kIsa>(load_lanes(valid_bits), 1.0);
    for (std::size_t l = 0; l < n; ++l) {
      acc[L.loglik() * W + l] += s.loglik[l];
      if (!std::isfinite(s.loglik[l]) && bad == kNoSubject) bad = g0 + l;
      if (request.loglik_out) request.loglik_out[g0 + l] = s.loglik[l];
    }
    if (!sums) continue;
    const Lanes zero = lanes_of(0.0);
    const Lanes nd = where(valid, load_lanes(s.nondiagonal_posterior), zero);
    store_lanes(acc + L.nondiagonal() * W, load_lanes(acc + L.nondiagonal() * W) + nd);
    Lanes subject_total = nd;
    double previous[W];
    if (request.diagonal_loglik)
      for (std::size_t l = 0; l < W; ++l) previous[l] = l < n ? request.diagonal_loglik[g0 + l] : 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const Lanes d = load_lanes(&s.diagonal_log[k * W]);
      const Lanes p = where(valid,
                            request.diagonal_loglik ? exp_lanes<kIsa>(d - load_lanes(previous))
                                                    : load_lanes(&s.diagonal_posterior[k * W]),
                            zero);
      store_lanes(dpost + k * W, p);
      store_lanes(acc + L.diagonal(k) * W, load_lanes(acc + L.diagonal(k) * W) + p);
      subject_total = subject_total + p;
    }
    // Divided by an earlier likelihood, a diagonal posterior can exceed
    // every double (a subject whose likelihood grew by e^710 or more).
    for (std::size_t l = 0; l < n; ++l)
      if (!std::isfinite(subject_total[l]) && bad == kNoSubject) bad = g0 + l;
    double* class_dims = acc + L.class_dimensions(0) * W;
    double* mass = acc + L.mass(0) * W;
    double* m1 = acc + L.moment1(0) * W;
    double* m2 = acc + L.moment2(0) * W;
    // Per dimension: which lanes observe it, and the observations with 0 in
    // the missing lanes (whose masses are 0, so that their terms add 0).
    Lanes observed_x = zero;
    LaneBits observed = {};
    backward_sweep<kClasses, kIsa>(
        t, s,
        [&](std::size_t j) EXLATENT_LANE_LAMBDA {
          const Lanes xv = load_lanes(&s.x[j * W]);
          observed = is_number<kIsa>(xv);  // padding lanes are missing everywhere
          observed_x = where(observed, xv, zero);
        },
        [&](std::size_t j, std::size_t k, Lanes nondiagonal) EXLATENT_LANE_LAMBDA {
          const std::size_t cell = j * K + k;
          store_lanes(class_dims + k * W, load_lanes(class_dims + k * W) + nondiagonal);
          const Lanes m = where(observed, load_lanes(dpost + k * W) + nondiagonal, zero);
          const Lanes dx = observed_x - t.centre[cell];
          const Lanes mdx = m * dx;
          store_lanes(mass + cell * W, load_lanes(mass + cell * W) + m);
          store_lanes(m1 + cell * W, load_lanes(m1 + cell * W) + mdx);
          store_lanes(m2 + cell * W, load_lanes(m2 + cell * W) + mdx * dx);
        });
  }
  double* row = sums ? sums_.row(block) : logliks_.row(block);
  for (std::size_t i = 0; i < width; ++i) {
    double v = acc[i * W];
    for (std::size_t l = 1; l < W; ++l) v += acc[i * W + l];
    row[i] = v;
  }
  first_bad_[block] = bad;
}

template <std::size_t kClasses>
EXLATENT_BUILD_BASELINE void Passes::block_baseline(Passes& p, const ModelTerms& t, const PassRequest& r,
                                                    std::size_t block, unsigned thread) {
  p.work_block<kClasses, kBaseline>(t, r, block, thread);
}

template <std::size_t kClasses>
EXLATENT_BUILD_AVX2 void Passes::block_avx2(Passes& p, const ModelTerms& t, const PassRequest& r,
                                            std::size_t block, unsigned thread) {
  p.work_block<kClasses, kAvx2>(t, r, block, thread);
}

Passes::Passes(const Problem& problem, Crew& crew, LaneCode code)
    : problem_(problem),
      wide_(code == LaneCode::automatic && cpu_has_avx2()),
      crew_(crew),
      layout_{problem.n_class, problem.n_class * problem.n_dim},
      sums_(block_count(problem.n_subj), layout_.width()),
      logliks_(block_count(problem.n_subj), 1),
      first_bad_(block_count(problem.n_subj)) {
  // The common class counts get loops that the compiler unrolls.
  switch (problem_.n_class) {
    case 2: work_ = wide_ ? &block_avx2<2> : &block_baseline<2>; break;
    case 3: work_ = wide_ ? &block_avx2<3> : &block_baseline<3>; break;
    case 4: work_ = wide_ ? &block_avx2<4> : &block_baseline<4>; break;
    default: work_ = wide_ ? &block_avx2<0> : &block_baseline<0>; break;
  }
  workspaces_.reserve(crew.size());
  for (unsigned i = 0; i < crew.size(); ++i)
    workspaces_.push_back({SubjectGroup(problem.n_class, problem.n_dim),
                           std::vector<double>(layout_.width() * kLanes),
                           std::vector<double>(problem.n_class * kLanes)});
}

PassResult Passes::run(const ModelTerms& t, const PassRequest& request) {
  auto job = [&](std::size_t block, unsigned thread) { work_(*this, t, request, block, thread); };
  crew_.for_blocks(sums_.blocks(), job);
  std::size_t bad = kNoSubject;
  for (std::size_t b : first_bad_) bad = std::min(bad, b);
  BlockSums& reduced = request.posterior_sums ? sums_ : logliks_;
  if (tree_) {
    if (bad != kNoSubject) bad += tree_->first_subject();
    tree_->reduce(reduced, bad);
  } else {
    reduced.reduce();
  }
  return {reduced.row(0)[layout_.loglik()], bad};
}

}  // namespace exlatent::factorised
