// The same behaviours over every implementation of the numerics contract
// (the exact engine, the factorised engine, the reference steps): a fit
// recovers the classes it was drawn from, a stop and a breakdown are seen by
// the monitor, an exception from the monitor cancels the fit, the thread
// count changes no bit, and each names the memory it needs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/fixture.hpp"
#include "exact/numerics.hpp"
#include "exlatent/exlatent.hpp"
#include "factorised/numerics.hpp"
#include "numerics/contract.hpp"
#include "reference/numerics.hpp"

namespace exlatent::testing {
namespace {

struct Implementation {
  const char* name;
  const numerics::Numerics& numerics;
  bool underflows;      // a subject far from every class has likelihood 0
  bool several_threads;  // computes on more than the calling thread
};

const Implementation kImplementations[] = {
    {"exact", exact::numerics(), true, true},
    {"factorised", factorised::numerics(), false, true},
    {"reference", reference::numerics(), true, false},
};

// Sees every pass; `decide` says whether the fit goes on.
class Watch final : public numerics::Monitor {
 public:
  explicit Watch(std::function<bool(const numerics::Pass&)> decide = {}) : decide_(std::move(decide)) {}
  bool on_pass(const numerics::Pass& pass) override {
    passes.push_back(pass.iteration);
    if (pass.bad_subject) bad.push_back(*pass.bad_subject);
    return decide_ ? decide_(pass) : true;
  }
  std::vector<int> passes;
  std::vector<std::size_t> bad;

 private:
  std::function<bool(const numerics::Pass&)> decide_;
};

struct FitRun {
  Params params;
  numerics::Outcome outcome;
  std::vector<double> table;
};

FitRun fit_with(const Implementation& impl, const Simulation& sim, const Params& start, unsigned threads,
             numerics::Monitor& monitor, int max_iter = 60, std::vector<int>* codes = nullptr) {
  const std::size_t K = start.pi_diag.size();
  const steps::Shape shape{sim.n_subjects, K, sim.n_dims, pattern_count(K, sim.n_dims)};
  const numerics::Problem problem{sim.values.data(), shape, codes != nullptr, codes ? codes->data() : nullptr};
  FitRun r;
  r.params = start;
  r.table.resize(shape.table_entries());
  numerics::Controls c;
  c.max_iter = max_iter;
  c.tol = 1e-9;
  c.threads = threads;
  c.table = r.table.data();
  r.outcome = impl.numerics.fit(problem, r.params, c, monitor);
  return r;
}

TEST(EveryNumerics, AFitRecoversTheClassesItWasDrawnFrom) {
  const Params truth = true_model(2, 3);
  const Simulation sim = simulate(400, truth, 21);
  std::vector<int> codes = sign_codes(2, 3);
  for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    Watch watch;
    const FitRun r = fit_with(impl, sim, rough_start(truth), 2, watch, 200, &codes);
    EXPECT_TRUE(r.outcome.converged);
    EXPECT_FALSE(r.outcome.stopped);
    ASSERT_EQ(watch.passes.size(), static_cast<std::size_t>(r.outcome.iterations) + 1);
    for (std::size_t i = 0; i < truth.mu.size(); ++i) EXPECT_NEAR(r.params.mu[i], truth.mu[i], 0.3) << "cell " << i;
    // The summaries name each subject's pattern; most are the one it was drawn from.
    ASSERT_EQ(r.outcome.subjects.best_pattern.size(), sim.patterns.size());
    std::size_t same = 0;
    for (std::size_t i = 0; i < sim.patterns.size(); ++i) same += r.outcome.subjects.best_pattern[i] == sim.patterns[i];
    EXPECT_GT(same, sim.patterns.size() * 9 / 10);
  }
}

TEST(EveryNumerics, TheMonitorSeesABreakdownAndStopsTheFit) {
  const Params truth = true_model(2, 3);
  Simulation sim = simulate(40, truth, 5);
  for (std::size_t j = 0; j < 3; ++j) sim.values[7 * 3 + j] = 60.0;  // subject 8, far from every class
  for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    Watch watch([](const numerics::Pass& pass) { return !pass.bad_subject && pass.iteration < 2; });
    const FitRun r = fit_with(impl, sim, truth, 1, watch);
    EXPECT_TRUE(r.outcome.stopped);
    EXPECT_TRUE(r.outcome.subjects.best_pattern.empty());  // a stopped fit has no summaries
    if (impl.underflows) {
      EXPECT_EQ(watch.passes, std::vector<int>{0});
      EXPECT_EQ(watch.bad, std::vector<std::size_t>{7});
    } else {  // subject 8 is an ordinary subject here: the stop comes after iteration 2
      EXPECT_EQ(watch.passes, (std::vector<int>{0, 1, 2}));
      EXPECT_TRUE(watch.bad.empty());
      EXPECT_EQ(r.outcome.iterations, 2);
    }
  }
}

TEST(EveryNumerics, AnExceptionFromTheMonitorCancelsTheFit) {
  const Params truth = true_model(3, 3);
  const Simulation sim = simulate(300, truth, 8);
  for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    Watch watch([](const numerics::Pass& pass) -> bool {
      if (pass.iteration == 1) throw std::runtime_error("cancelled");
      return true;
    });
    EXPECT_THROW(fit_with(impl, sim, rough_start(truth), 3, watch), std::runtime_error);
    EXPECT_EQ(watch.passes, (std::vector<int>{0, 1}));
  }
}

TEST(EveryNumerics, TheThreadCountChangesNoBit) {
  const Params truth = true_model(3, 4);
  const Simulation sim = simulate(700, truth, 13);
  for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    Watch one_watch, many_watch;
    const FitRun one = fit_with(impl, sim, rough_start(truth), 1, one_watch, 6);
    const FitRun many = fit_with(impl, sim, rough_start(truth), 4, many_watch, 6);
    EXPECT_EQ(one.outcome.loglik, many.outcome.loglik);
    EXPECT_EQ(one.params.mu, many.params.mu);
    EXPECT_EQ(one.params.sigma2, many.params.sigma2);
    EXPECT_EQ(one.params.pi_diag, many.params.pi_diag);
    EXPECT_EQ(one.table, many.table);
  }
}

TEST(EveryNumerics, EachNamesTheMemoryItNeeds) {
  const steps::Shape small{1000, 3, 6, 729}, more_subjects{4000, 3, 6, 729};
  for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    const numerics::MemoryTerms terms = impl.numerics.fit_memory(small, Order::ExpectationFirst);
    EXPECT_GT(terms.fixed, 0.0);
    EXPECT_GT(impl.numerics.fit_memory(more_subjects, Order::ExpectationFirst).fixed, terms.fixed);
    if (impl.several_threads) EXPECT_GT(terms.bytes(4), terms.bytes(1));
    else EXPECT_EQ(terms.per_thread, 0.0);
  }
  // The exact engine's terms are its own account, order by order.
  EXPECT_EQ(exact::numerics().fit_memory(small, Order::MaximisationFirst).fixed -
                exact::numerics().fit_memory(small, Order::ExpectationFirst).fixed,
            2.0 * 8.0 * 1000.0);
}

}  // namespace
}  // namespace exlatent::testing
