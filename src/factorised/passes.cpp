#include "factorised/passes.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/simd.hpp"

namespace exlatent::factorised {

namespace {

// The per-block work is built three times: for the baseline, for AVX2 and
// for AVX-512 (none with FMA, which the build never contracts into), picked
// once per engine from the runtime's kernel choice (runtime/simd.hpp). Everything a build calls is inlined
// into it (flatten; under clang the lane functions are always_inline), so
// that the lane functions are compiled for the build's registers. Not
// through an ifunc resolver: that runs while the program is being loaded,
// before a sanitizer's runtime has started.
#if defined(__clang__)
#define EXLATENT_BUILD_AVX2 __attribute__((target("avx2")))
#define EXLATENT_BUILD_AVX512 __attribute__((target("avx512f,avx512dq")))
#define EXLATENT_BUILD_BASELINE
#else
#define EXLATENT_BUILD_AVX2 __attribute__((target("avx2"), flatten))
#define EXLATENT_BUILD_AVX512 __attribute__((target("avx512f,avx512dq"), flatten))
#define EXLATENT_BUILD_BASELINE __attribute__((flatten))
#endif

}  // namespace

bool cpu_runs_avx2() { return runtime::cpu_isa() >= runtime::Isa::Avx2; }

bool cpu_runs_avx512() { return runtime::cpu_isa() >= runtime::Isa::Avx512; }

template <std::size_t kClasses, std::size_t W>
EXLATENT_LANES void Passes::work_block(const ModelTerms& t, const PassRequest& request, std::size_t block,
                                       unsigned thread) {
  using V = LanesOf<W>;
  constexpr std::size_t S = kLanes;  // slots of the lane sums
  static_assert(S % W == 0 && kSubjectsPerBlock % S == 0);
  const std::size_t K = kClasses ? kClasses : problem_.n_class, N = problem_.n_subj;
  const SumLayout L = layout_;
  const bool sums = request.posterior_sums;
  const std::size_t width = sums ? L.width() : 1;
  SubjectGroupOf<W>& s = workspaces_[thread].template group<W>();
  // Each slot sums its own subjects (subject mod S); the slots are added in
  // slot order at the end of the block.
  double* __restrict acc_all = workspaces_[thread].lane_sums.data();
  std::fill(acc_all, acc_all + width * S, 0.0);
  std::size_t bad = kNoSubject;
  const std::size_t first = block * kSubjectsPerBlock;
  const std::size_t last = std::min(N, first + kSubjectsPerBlock);
  double* dpost = workspaces_[thread].diagonal_posterior.data();  // K x W
  const V zero = splat<V>(0.0);
  for (std::size_t g0 = first; g0 < last; g0 += W) {
    const std::size_t n = std::min(W, last - g0);
    double* __restrict acc = acc_all + (g0 - first) % S;  // this group's slots: acc[i * S + l]
    s.load(problem_.x, g0, n);
    const bool complete = s.complete;
    if (complete) forward_sweep<kClasses, true>(t, s);
    else forward_sweep<kClasses, false>(t, s);
    // Whether every lane of v is finite (the padding's too: a lane that is
    // not only sends the search below through the lanes one by one).
    auto finite = [](V v) EXLATENT_LANE_LAMBDA { return !any_of(~equal(v - v, 0.0)); };
    const V group_loglik = load_lanes<W>(s.loglik);
    if (n == W) {
      store_lanes(acc + L.loglik() * S, load_lanes<W>(acc + L.loglik() * S) + group_loglik);
      if (request.loglik_out) store_lanes(request.loglik_out + g0, group_loglik);
    } else {
      for (std::size_t l = 0; l < n; ++l) {
        acc[L.loglik() * S + l] += s.loglik[l];
        if (request.loglik_out) request.loglik_out[g0 + l] = s.loglik[l];
      }
    }
    if (bad == kNoSubject && !finite(group_loglik))
      for (std::size_t l = 0; l < n; ++l)
        if (!std::isfinite(s.loglik[l]) && bad == kNoSubject) bad = g0 + l;
    if (!sums) continue;
    BitsOf<V> valid = ~BitsOf<V>{};  // set in the lanes that hold a subject
    if (n < W) {
      double valid_bits[W];
      for (std::size_t l = 0; l < W; ++l) valid_bits[l] = l < n ? 1.0 : 0.0;
      valid = equal(load_lanes<W>(valid_bits), 1.0);
    }
    const V nd = where(valid, load_lanes<W>(s.nondiagonal_posterior), zero);
    store_lanes(acc + L.nondiagonal() * S, load_lanes<W>(acc + L.nondiagonal() * S) + nd);
    V subject_total = nd;
    double previous[W] = {};
    if (request.diagonal_loglik)
      for (std::size_t l = 0; l < W; ++l) previous[l] = l < n ? request.diagonal_loglik[g0 + l] : 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const V d = load_lanes<W>(&s.diagonal_log[k * W]);
      const V p = where(valid,
                        request.diagonal_loglik ? exp_lanes(d - load_lanes<W>(previous))
                                                : load_lanes<W>(&s.diagonal_posterior[k * W]),
                        zero);
      store_lanes(dpost + k * W, p);
      store_lanes(acc + L.diagonal(k) * S, load_lanes<W>(acc + L.diagonal(k) * S) + p);
      subject_total = subject_total + p;
    }
    // Divided by an earlier likelihood, a diagonal posterior can exceed
    // every double (a subject whose likelihood grew by e^710 or more).
    if (bad == kNoSubject && !finite(subject_total))
      for (std::size_t l = 0; l < n; ++l)
        if (!std::isfinite(subject_total[l]) && bad == kNoSubject) bad = g0 + l;
    double* class_dims = acc + L.class_dimensions(0) * S;
    double* mass = acc + L.mass(0) * S;
    double* m1 = acc + L.moment1(0) * S;
    double* m2 = acc + L.moment2(0) * S;
    const double* centre = t.centre.data();
    // Per dimension: which lanes observe it, and the observations with 0 in
    // the missing lanes (whose masses are 0, so that their terms add 0).
    auto backward = [&]<bool kComplete>() EXLATENT_LANE_LAMBDA {
      V observed_x = zero;
      BitsOf<V> observed{};
      backward_sweep<kClasses>(
          t, s,
          [&](std::size_t j) EXLATENT_LANE_LAMBDA {
            const V xv = load_lanes<W>(&s.x[j * W]);
            if constexpr (kComplete) {
              observed_x = xv;
            } else {
              observed = is_number(xv);  // padding lanes are missing everywhere
              observed_x = where(observed, xv, zero);
            }
          },
          [&](std::size_t j, std::size_t k, V nondiagonal) EXLATENT_LANE_LAMBDA {
            const std::size_t cell = j * K + k;
            store_lanes(class_dims + k * S, load_lanes<W>(class_dims + k * S) + nondiagonal);
            V m = load_lanes<W>(dpost + k * W) + nondiagonal;
            if constexpr (!kComplete) m = where(observed, m, zero);
            const V dx = observed_x - centre[cell];
            const V mdx = m * dx;
            store_lanes(mass + cell * S, load_lanes<W>(mass + cell * S) + m);
            store_lanes(m1 + cell * S, load_lanes<W>(m1 + cell * S) + mdx);
            store_lanes(m2 + cell * S, load_lanes<W>(m2 + cell * S) + mdx * dx);
          });
    };
    if (complete) backward.template operator()<true>();
    else backward.template operator()<false>();
  }
  double* row = sums ? sums_.row(block) : logliks_.row(block);
  for (std::size_t i = 0; i < width; ++i) {
    double v = acc_all[i * S];
    for (std::size_t l = 1; l < S; ++l) v += acc_all[i * S + l];
    row[i] = v;
  }
  first_bad_[block] = bad;
}

template <std::size_t kClasses>
EXLATENT_BUILD_BASELINE void Passes::block_baseline(Passes& p, const ModelTerms& t, const PassRequest& r,
                                                    std::size_t block, unsigned thread) {
  p.work_block<kClasses, kBaselineWidth>(t, r, block, thread);
}

template <std::size_t kClasses>
EXLATENT_BUILD_AVX2 void Passes::block_avx2(Passes& p, const ModelTerms& t, const PassRequest& r,
                                            std::size_t block, unsigned thread) {
  p.work_block<kClasses, kAvx2Width>(t, r, block, thread);
}

template <std::size_t kClasses>
EXLATENT_BUILD_AVX512 void Passes::block_avx512(Passes& p, const ModelTerms& t, const PassRequest& r,
                                                std::size_t block, unsigned thread) {
  p.work_block<kClasses, kAvx512Width>(t, r, block, thread);
}

template <std::size_t kClasses>
Passes::BlockWork Passes::build_for() const {
  switch (width_) {
    case kAvx512Width: return &block_avx512<kClasses>;
    case kAvx2Width: return &block_avx2<kClasses>;
    default: return &block_baseline<kClasses>;
  }
}

namespace {

// The automatic choice is the runtime's, which a cap may hold narrower.
std::size_t width_for(LaneCode code) {
  const runtime::Isa isa = code == LaneCode::automatic ? runtime::kernel_isa() : runtime::cpu_isa();
  const bool avx512 = (code == LaneCode::automatic || code == LaneCode::avx512) && isa >= runtime::Isa::Avx512;
  const bool avx2 = code != LaneCode::baseline && isa >= runtime::Isa::Avx2;
  return avx512 ? kAvx512Width : avx2 ? kAvx2Width : kBaselineWidth;
}

}  // namespace

Passes::Passes(const Problem& problem, Pool& pool, LaneCode code)
    : problem_(problem),
      width_(width_for(code)),
      pool_(pool),
      layout_{problem.n_class, problem.n_class * problem.n_dim},
      sums_(block_count(problem.n_subj), layout_.width()),
      logliks_(block_count(problem.n_subj), 1),
      first_bad_(block_count(problem.n_subj)) {
  // Class counts 2 to 8 get loops that the compiler unrolls, with the
  // running values in registers; more classes take the general loops.
  switch (problem_.n_class) {
    case 2: work_ = build_for<2>(); break;
    case 3: work_ = build_for<3>(); break;
    case 4: work_ = build_for<4>(); break;
    case 5: work_ = build_for<5>(); break;
    case 6: work_ = build_for<6>(); break;
    case 7: work_ = build_for<7>(); break;
    case 8: work_ = build_for<8>(); break;
    default: work_ = build_for<0>(); break;
  }
  const std::size_t K = problem.n_class, J = problem.n_dim;
  auto sized = [&](std::size_t w) { return width_ == w ? J : 0; };
  workspaces_.reserve(pool.size());
  for (unsigned i = 0; i < pool.size(); ++i)
    workspaces_.push_back({SubjectGroupOf<kBaselineWidth>(K, sized(kBaselineWidth)),
                           SubjectGroupOf<kAvx2Width>(K, sized(kAvx2Width)),
                           SubjectGroupOf<kAvx512Width>(K, sized(kAvx512Width)),
                           std::vector<double>(layout_.width() * kLanes),
                           std::vector<double>(K * width_)});
}

PassResult Passes::run(const ModelTerms& t, const PassRequest& request) {
  auto job = [&](std::size_t block, unsigned thread) { work_(*this, t, request, block, thread); };
  pool_.for_blocks(sums_.blocks(), job);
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
