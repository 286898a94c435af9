// The factorised engine's pass against the floor of its work, per N * J * K
// cell, in one run, each build of the pass (baseline, AVX2, AVX-512 where the
// CPU runs it) beside the floor kernel built for the same registers.
//
// The pass timed is the one an iteration is made of: every subject's
// likelihood and the posterior sums of the maximisation step (that step
// itself is O(J K)). The floor is the work no evaluation of the model can
// skip: read the table once, K log-densities and one exponential per cell,
// normalise per subject and dimension, and add the normalised values times
// 1, x and x^2 into per-cell sums; built without FMA, as the engine is.
//
//   factorised_kernels [REPS] [THREADS] [N:J:K ...] [--only=NAME] [--cpu]
//
// REPS (default 7) runs of each kernel at each shape, the kernels taken in
// turn (floor, baseline, AVX2, ..., then again), medians printed with the
// ratios to the floor and to the AVX2 pass at K = 8. THREADS (default 1) is
// the passes' thread count (the floor runs on one thread). Without shapes, K
// = 2 .. 8, 10, 12, 16 at (20000, 20) and J = 4 .. 1000 at K = 3 with N J = 2
// million. --only=NAME runs the kernels whose name holds NAME (for a
// profile of one, e.g. under valgrind --tool=callgrind). --cpu times by the
// CPU time of the calling thread instead of the wall clock (THREADS 1 only,
// where the pass runs on the calling thread): on a shared machine that leaves
// out the time other processes hold the CPU.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/pool.hpp"
#include "factorised/elementary.hpp"
#include "factorised/passes.hpp"
#include "factorised/subject.hpp"
#include "factorised/terms.hpp"

namespace fz = exlatent::factorised;

namespace {

struct Shape {
  std::size_t n, J, K;
};

struct Data {
  std::vector<double> x;
  fz::Parameters p;
};

// Half the subjects on a diagonal pattern, the rest uniform; class means
// spread evenly 2.5 apart, unit noise; starting values near them.
Data make_data(const Shape& s) {
  Data d;
  d.x.resize(s.n * s.J);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  auto mean = [&](std::size_t k) { return (static_cast<double>(k) - 0.5 * static_cast<double>(s.K - 1)) * 2.5; };
  for (std::size_t i = 0; i < s.n; ++i) {
    const bool diagonal = u(rng) < 0.5;
    const std::size_t kd = rng() % s.K;
    for (std::size_t j = 0; j < s.J; ++j) d.x[i * s.J + j] = mean(diagonal ? kd : rng() % s.K) + z(rng);
  }
  d.p.pi_diag.assign(s.K, 0.5 / static_cast<double>(s.K));
  d.p.nondiagonal_mass = 0.5;
  for (std::size_t j = 0; j < s.J; ++j)
    for (std::size_t k = 0; k < s.K; ++k) {
      d.p.mu.push_back(mean(k) * 0.9);
      d.p.sigma2.push_back(1.5);
    }
  return d;
}

// The floor kernel for vectors of W doubles: per group of W subjects and per
// dimension, the K log-densities, their largest, one exponential each, the
// sum, one division, and the normalised values into the per-cell sums.
template <std::size_t W>
[[gnu::always_inline]] inline double floor_pass(const Shape& s, const double* x, const fz::ModelTerms& t,
                                                std::vector<double>& sums) {
  using V = fz::LanesOf<W>;
  const std::size_t J = s.J, K = s.K;
  std::fill(sums.begin(), sums.end(), 0.0);
  double* acc = sums.data();  // 3 J K x W
  V u[64];
  // The table read as the passes read it: W rows at a time, transposed in
  // registers into one vector per dimension.
  fz::SubjectGroupOf<W> group(K, J);
  for (std::size_t i0 = 0; i0 + W <= s.n; i0 += W) {
    group.load(x, i0, W);
    for (std::size_t j = 0; j < J; ++j) {
      const V xv = fz::load_lanes<W>(&group.x[j * W]);
      V top = fz::splat<V>(-INFINITY);
      for (std::size_t k = 0; k < K; ++k) {
        const std::size_t c = j * K + k;
        const V d = xv - t.mu[c];
        u[k] = t.log_norm[c] - (d * d) * t.half_precision[c];
        top = fz::max_lanes(u[k], top);
      }
      V total = fz::splat<V>(0.0);
      for (std::size_t k = 0; k < K; ++k) {
        u[k] = fz::exp_density_lanes(u[k] - top);
        total = total + u[k];
      }
      const V inverse = 1.0 / total;
      const V x2 = xv * xv;
      for (std::size_t k = 0; k < K; ++k) {
        const V g = u[k] * inverse;
        double* a = acc + (j * K + k) * 3 * W;
        fz::store_lanes(a, fz::load_lanes<W>(a) + g);
        fz::store_lanes(a + W, fz::load_lanes<W>(a + W) + g * xv);
        fz::store_lanes(a + 2 * W, fz::load_lanes<W>(a + 2 * W) + g * x2);
      }
    }
  }
  return sums[0];
}

[[gnu::flatten]] double floor_baseline(const Shape& s, const double* x, const fz::ModelTerms& t,
                                       std::vector<double>& sums) {
  return floor_pass<2>(s, x, t, sums);
}
__attribute__((target("avx2"), flatten)) double floor_avx2(const Shape& s, const double* x,
                                                           const fz::ModelTerms& t, std::vector<double>& sums) {
  return floor_pass<4>(s, x, t, sums);
}
__attribute__((target("avx512f,avx512dq"), flatten)) double floor_avx512(const Shape& s, const double* x,
                                                                         const fz::ModelTerms& t,
                                                                         std::vector<double>& sums) {
  return floor_pass<8>(s, x, t, sums);
}

// Seconds of the wall clock, or of the calling thread's CPU time.
double now(bool cpu) {
  if (!cpu) return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

struct Kernel {
  std::string name;
  bool floor;
  fz::LaneCode code;
  std::size_t width;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 7;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  std::vector<Shape> shapes;
  std::string only;
  bool cpu = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strcmp(argv[i], "--cpu") == 0) cpu = true;
    Shape s{};
    if (std::sscanf(argv[i], "%zu:%zu:%zu", &s.n, &s.J, &s.K) == 3) shapes.push_back(s);
  }
  if (shapes.empty()) {
    for (std::size_t K : {2, 3, 4, 5, 6, 7, 8, 10, 12, 16}) shapes.push_back({20000, 20, K});
    for (std::size_t J : {4, 10, 20, 100, 1000}) shapes.push_back({2000000 / J, J, 3});
  }
  std::vector<Kernel> kernels = {{"floor_baseline", true, fz::LaneCode::baseline, 2},
                                 {"pass_baseline", false, fz::LaneCode::baseline, 2}};
  if (fz::cpu_runs_avx2()) {
    kernels.push_back({"floor_avx2", true, fz::LaneCode::avx2, 4});
    kernels.push_back({"pass_avx2", false, fz::LaneCode::avx2, 4});
  }
  if (fz::cpu_runs_avx512()) {
    kernels.push_back({"floor_avx512", true, fz::LaneCode::avx512, 8});
    kernels.push_back({"pass_avx512", false, fz::LaneCode::avx512, 8});
  }
  if (!only.empty())
    kernels.erase(std::remove_if(kernels.begin(), kernels.end(),
                                 [&](const Kernel& k) { return k.name.find(only) == std::string::npos; }),
                  kernels.end());
  if (cpu && threads != 1) {
    std::fprintf(stderr, "--cpu times one thread: THREADS must be 1\n");
    return 2;
  }
  std::printf("# ns per N*J*K cell (%s), median of %d runs each, kernels in turn; pass threads %u\n",
              cpu ? "CPU time of the thread" : "wall clock", reps, threads);
  std::printf("%-16s", "N:J:K");
  for (const Kernel& k : kernels) std::printf(" %15s", k.name.c_str());
  std::printf("   pass/floor at each width\n");
  exlatent::runtime::Pool pool(threads);
  for (const Shape& s : shapes) {
    const Data d = make_data(s);
    const fz::Problem problem{d.x.data(), s.n, s.J, s.K};
    const fz::ModelTerms terms(s.K, s.J, d.p);
    std::vector<double> floor_sums(3 * s.J * s.K * 8);
    std::vector<fz::Passes> passes;
    passes.reserve(kernels.size());
    for (const Kernel& k : kernels) passes.emplace_back(problem, pool, k.code);
    std::vector<std::vector<double>> times(kernels.size());
    volatile double sink = 0;
    for (int r = -1; r < reps; ++r)  // one warm-up round
      for (std::size_t i = 0; i < kernels.size(); ++i) {
        const Kernel& k = kernels[i];
        const double t0 = now(cpu);
        if (k.floor) {
          sink = sink + (k.width == 8   ? floor_avx512(s, d.x.data(), terms, floor_sums)
                         : k.width == 4 ? floor_avx2(s, d.x.data(), terms, floor_sums)
                                        : floor_baseline(s, d.x.data(), terms, floor_sums));
        } else {
          sink = sink + passes[i].run(terms, fz::PassRequest{true, nullptr, nullptr}).loglik;
        }
        const double sec = now(cpu) - t0;
        if (r >= 0) times[i].push_back(sec);
      }
    char label[64];
    std::snprintf(label, sizeof label, "%zu:%zu:%zu", s.n, s.J, s.K);
    std::printf("%-16s", label);
    const double cells = static_cast<double>(s.n) * static_cast<double>(s.J) * static_cast<double>(s.K);
    std::vector<double> ns(kernels.size());
    for (std::size_t i = 0; i < kernels.size(); ++i) {
      ns[i] = median(times[i]) * 1e9 / cells;
      std::printf(" %15.3f", ns[i]);
    }
    std::printf("  ");
    for (std::size_t i = 0; i + 1 < kernels.size(); i += 2)
      if (kernels[i].floor && !kernels[i + 1].floor) std::printf(" %.2f", ns[i + 1] / ns[i]);
    std::printf("\n");
  }
  return 0;
}
