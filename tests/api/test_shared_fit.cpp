// A factorised fit shared among processes through exlatent::Reduction, with
// threads standing in for the processes: every split of the table into
// consecutive ranges of blocks gives every process the bits of the fit of
// the whole table in one process, and a split that is not one is refused by
// every process alike.
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

// The processes of one shared fit, each a thread; all_gather meets the
// others at a barrier (threads blocked there wait, none spins).
class Hub {
 public:
  explicit Hub(std::size_t n) : parts_(n), meet_(static_cast<std::ptrdiff_t>(n)) {}

  class Member : public Reduction {
   public:
    Member(Hub& hub, std::size_t index, std::size_t first, std::size_t total)
        : hub_(hub), index_(index), first_(first), total_(total) {}
    std::size_t first_subject() const override { return first_; }
    std::size_t total_subjects() const override { return total_; }
    std::vector<double> all_gather(std::span<const double> part) override {
      hub_.parts_[index_].assign(part.begin(), part.end());
      hub_.meet_.arrive_and_wait();
      std::vector<double> all;
      for (const auto& p : hub_.parts_) all.insert(all.end(), p.begin(), p.end());
      ++hub_.gathers_[index_];
      hub_.meet_.arrive_and_wait();  // nobody writes a part before all have read
      return all;
    }

   private:
    Hub& hub_;
    std::size_t index_, first_, total_;
  };

  std::vector<std::vector<double>> parts_;
  std::vector<int> gathers_ = std::vector<int>(parts_.size(), 0);
  std::barrier<> meet_;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << what << " [" << i << "]: " << a[i] << " vs " << b[i];
}

Params start_of(std::size_t J) {
  Params p;
  p.pi_diag = {0.2, 0.4, 0.2};
  p.nondiagonal_mass = 0.2;
  p.delta = delta_of_mass(0.2, 3, J);
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-2.0, 0.1, 2.5});
    p.sigma2.insert(p.sigma2.end(), {1.5, 0.8, 1.2});
  }
  return p;
}

// The table split at `starts` (first subjects of each process), each process
// fitting its part on `threads` threads; the results in process order.
// `total` is the table's size as the processes are told it (0: the true one).
std::vector<FitResult> shared_fit(const Simulation& sim, const Params& start, const FitOptions& options,
                                  const std::vector<std::size_t>& starts, unsigned threads, std::size_t total = 0) {
  const std::size_t n = starts.size(), J = sim.n_dims, N = sim.n_subjects;
  Hub hub(n);
  std::vector<FitResult> results(n);
  std::vector<std::exception_ptr> errors(n);
  std::vector<std::thread> processes;
  for (std::size_t r = 0; r < n; ++r)
    processes.emplace_back([&, r] {
      const std::size_t first = starts[r], last = r + 1 < n ? starts[r + 1] : N;
      Hub::Member member(hub, r, first, total ? total : N);
      FitOptions o = options;
      o.reduction = &member;
      o.threads = threads;
      const Observations part{std::span<const double>(sim.values).subspan(first * J, (last - first) * J),
                              last - first, J};
      try {
        results[r] = fit(part, start, o);
      } catch (...) {
        errors[r] = std::current_exception();
      }
    });
  for (auto& t : processes) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  return results;
}

TEST(SharedFit, EverySplitGivesTheWholeTablesBits) {
  // 9 blocks, the last short; a few cells missing.
  const std::size_t N = 8 * subjects_per_block + 45, J = 4;
  Simulation sim = simulate(N, start_of(J), 11);
  std::mt19937_64 draw(3);
  for (double& v : sim.values)
    if (draw() % 23 == 0) v = std::numeric_limits<double>::quiet_NaN();
  const std::size_t B = subjects_per_block;
  struct Case {
    const char* name;
    Order order;
    bool constrained;
    Background background;
    int starts;
  };
  const Case cases[] = {
      {"expectation first, signs", Order::ExpectationFirst, true, Background::Uniform, 1},
      {"maximisation first, no signs", Order::MaximisationFirst, false, Background::Uniform, 1},
      {"product background, two starts", Order::ExpectationFirst, true, Background::Product, 2},
  };
  const std::vector<std::vector<std::size_t>> splits = {
      {0}, {0, 4 * B}, {0, B, 7 * B}, {0, B, 2 * B, 3 * B, 4 * B, 5 * B, 6 * B, 7 * B, 8 * B}};
  for (const Case& c : cases) {
    FitOptions o;
    o.numerics = Numerics::Factorised;
    o.order = c.order;
    o.max_iter = 25;
    o.tol = 0;
    o.background = c.background;
    o.starts = c.starts;
    o.seed = 5;
    o.keep_posterior = false;
    if (c.constrained) o.sign_codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, J);
    o.threads = 1;
    const FitResult whole = fit(sim.observations(), start_of(J), o);
    for (const auto& split : splits)
      for (unsigned threads : {1u, 2u}) {
        const std::string what = std::string(c.name) + ", " + std::to_string(split.size()) + " processes, " +
                                 std::to_string(threads) + " threads";
        const std::vector<FitResult> parts = shared_fit(sim, start_of(J), o, split, threads);
        std::vector<double> best_posterior, diagonal;
        for (const FitResult& r : parts) {
          expect_same_bits(r.params.mu, whole.params.mu, what + ": means");
          expect_same_bits(r.params.sigma2, whole.params.sigma2, what + ": variances");
          expect_same_bits(r.params.pi_diag, whole.params.pi_diag, what + ": weights");
          expect_same_bits(r.params.background_weights, whole.params.background_weights, what + ": background");
          expect_same_bits(r.loglik_history, whole.loglik_history, what + ": log-likelihoods");
          EXPECT_TRUE(same_bits(r.bic, whole.bic)) << what;
          EXPECT_EQ(r.iterations, whole.iterations) << what;
          ASSERT_EQ(r.starts.size(), whole.starts.size()) << what;
          for (std::size_t i = 0; i < r.starts.size(); ++i)
            EXPECT_TRUE(same_bits(r.starts[i].loglik, whole.starts[i].loglik)) << what << ", start " << i;
          best_posterior.insert(best_posterior.end(), r.subjects.best_posterior.begin(),
                                r.subjects.best_posterior.end());
          diagonal.insert(diagonal.end(), r.subjects.diagonal_posterior.begin(),
                          r.subjects.diagonal_posterior.end());
        }
        // Each process's subjects, in process order, are the whole table's.
        expect_same_bits(best_posterior, whole.subjects.best_posterior, what + ": subjects' posteriors");
        expect_same_bits(diagonal, whole.subjects.diagonal_posterior, what + ": diagonal posteriors");
      }
  }
}

// Ranges that are not consecutive whole blocks covering the table are
// refused by every process, before any pass.
TEST(SharedFit, RangesThatDoNotTileTheTableAreRefusedEverywhere) {
  const std::size_t N = 3 * subjects_per_block, J = 3, B = subjects_per_block;
  const Simulation sim = simulate(N, start_of(J), 2);
  FitOptions o;
  o.numerics = Numerics::Factorised;
  o.max_iter = 3;
  struct Case {
    std::vector<std::size_t> starts;
    std::size_t total;
    const char* message;
  };
  const Case cases[] = {
      {{0, B / 2}, 0, "not whole blocks"},
      {{0, B, 2 * B}, N + 1, "hold 384 subjects, not 385"},
  };
  for (const Case& c : cases) {
    try {
      shared_fit(sim, start_of(J), o, c.starts, 1, c.total);
      ADD_FAILURE() << c.message << ": not refused";
    } catch (const InvalidInput& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  o.numerics = Numerics::Exact;
  EXPECT_THROW(shared_fit(sim, start_of(J), o, {0, B}, 1), InvalidInput);
}

// The default start of a large table reads a fixed sample of its subjects,
// which a shared fit can gather: the start of the sample alone is the start
// of the table. Up to 65536 subjects it reads every one.
TEST(SharedFit, DefaultStartReadsAFixedSample) {
  EXPECT_EQ(default_start_spacing(1), 1u);
  EXPECT_EQ(default_start_spacing(65536), 1u);
  EXPECT_EQ(default_start_spacing(65537), 2u);
  const std::size_t N = 200001, J = 3;
  const Simulation sim = simulate(N, start_of(J), 8);
  const std::size_t m = default_start_spacing(N);
  std::vector<double> sample;
  for (std::size_t s = 0; s < N; s += m) sample.insert(sample.end(), &sim.values[s * J], &sim.values[s * J] + J);
  ASSERT_LE(sample.size() / J, std::size_t{65536});
  const auto codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, J);
  const Params whole = default_start(sim.observations(), 3, codes);
  const Params part = default_start(Observations{sample, sample.size() / J, J}, 3, codes);
  expect_same_bits(whole.mu, part.mu, "means");
  expect_same_bits(whole.sigma2, part.sigma2, "variances");
}

}  // namespace
}  // namespace exlatent::testing
