// The engine called directly, as the C++ API calls it: several threads, a
// streamed table, the observer and the row visitor must all give the bits
// and trace bytes of the literal composition.
#include <stdexcept>
#include <utility>
#include <vector>

#include "exact/engine.hpp"
#include "exact/fixture.hpp"
#include "runtime/simd.hpp"

namespace exlatent::testing {
namespace {

struct EngineRun {
  unsigned threads;
  bool keep_table;
  bool write_late = false;  // a kept table written only at the end, as a large one is
};

// Runs the fit of `f` on the engine; the rows of the final table are
// collected through the row visitor into f.ez.
exact::Outcome run_engine(HostFit& f, Order order, const EngineRun& r,
                           const exact::Observer& observer = {}) {
  const exact::Shape shape{static_cast<std::size_t>(f.n_subj), static_cast<std::size_t>(f.n_class),
                            static_cast<std::size_t>(f.n_dim),
                            static_cast<std::size_t>(f.n_pattern)};
  const std::vector<double> start_table = f.ez;
  exact::Arrays a;
  a.x = f.x.data();
  a.pi_diag = f.pi_diag.data();
  a.delta = &f.delta;
  a.mu = f.mu.data();
  a.sigma2 = f.sigma2.data();
  a.sign_code = f.sign_code.data();
  a.table = r.keep_table ? f.ez.data() : nullptr;
  a.start_table = start_table.data();
  exact::Settings settings;
  settings.order = order;
  settings.constrained = f.constrain >= 1;
  settings.max_iter = f.max_iter;
  settings.tol = f.tol;
  settings.threads = r.threads;
  if (r.write_late) settings.cached_table_bytes = 0;

  std::vector<double> visited(f.ez.size(), -1.0);
  std::size_t expected = 0;
  auto visit = [&](std::size_t s, std::span<const double> row) {
    EXPECT_EQ(s, expected++);
    ASSERT_EQ(row.size(), static_cast<std::size_t>(f.n_pattern));
    std::copy(row.begin(), row.end(), visited.begin() + s * f.n_pattern);
  };
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  exact::Outcome o;
  {
    steps::Trace trace(out);
    o = exact::fit(shape, a, settings, trace, observer, visit);
  }
  std::fclose(out);
  f.trace.assign(buffer, size);
  std::free(buffer);
  f.loglik = o.loglik;
  f.converged = o.converged;
  f.pattern.assign(f.n_dim, f.n_class - 1);
  if (o.has_table) {
    EXPECT_EQ(expected, static_cast<std::size_t>(f.n_subj));
    if (r.keep_table) {
      EXPECT_TRUE(same_values("visited rows", visited, f.ez));
    }
    f.ez = visited;
  }
  return o;
}

class EngineModes : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(EngineModes, ThreadsAndStreamingGiveTheSameFit) {
  const auto [K, J] = GetParam();
  for (Order order : {Order::ExpectationFirst, Order::MaximisationFirst})
    for (int constrain : {1, 0}) {
      // 23 subjects: six blocks of lanes, the last one partly filled.
      HostFit start = random_fit(31 * K + J, 23, K, J);
      start.constrain = constrain;
      start.max_iter = 3;
      if (order == Order::MaximisationFirst) random_table(start, 5);
      HostFit reference = start;
      run(reference, order, reference::numerics());
      for (const EngineRun r :
           {EngineRun{1, false}, EngineRun{3, true}, EngineRun{4, false}, EngineRun{16, true},
            EngineRun{1, true, true}, EngineRun{2, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "K=" << K << " J=" << J << " order="
                                          << static_cast<int>(order) << " constrain=" << constrain
                                          << " threads=" << r.threads << " keep=" << r.keep_table
                                          << " late=" << r.write_late);
        HostFit engine = start;
        run_engine(engine, order, r);
        expect_same_fit(reference, engine);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EngineModes,
                         ::testing::Combine(::testing::Values(2, 3, 4),
                                            ::testing::Values(2, 4, 5)));

TEST(EngineModes, EveryEndingWithALateWrittenOrStreamedTable) {
  for (const auto& [max_iter, tol] : {std::pair{0, 0.0}, {1, 0.0}, {8, 1e300}, {50, 1e-3}})
    for (Order order : {Order::ExpectationFirst, Order::MaximisationFirst})
      for (int constrain : {1, 0}) {
        HostFit start = random_fit(77, 13, 3, 3);
        start.constrain = constrain;
        start.max_iter = max_iter;
        start.tol = tol;
        if (order == Order::MaximisationFirst) random_table(start, 78);
        HostFit reference = start;
        run(reference, order, reference::numerics());
        for (const EngineRun r : {EngineRun{1, true, true}, EngineRun{3, false}}) {
          SCOPED_TRACE(::testing::Message()
                       << "max_iter=" << max_iter << " tol=" << tol << " order="
                       << static_cast<int>(order) << " constrain=" << constrain
                       << " threads=" << r.threads << " keep=" << r.keep_table);
          HostFit engine = start;
          const exact::Outcome o = run_engine(engine, order, r);
          // Without a kept table and before any iteration, the
          // expectation-first order has no table to show.
          if (!o.has_table) engine.ez = reference.ez;
          expect_same_fit(reference, engine);
        }
      }
}

TEST(EngineObserver, ReportsEveryPassAndTheFirstBrokenSubject) {
  HostFit f = random_fit(3, 10, 3, 3, /*degenerate=*/true);  // subjects 1 and 6 far away
  f.max_iter = 2;
  std::vector<exact::PassReport> seen;
  run_engine(f, Order::ExpectationFirst, {2, true}, [&](const exact::PassReport& r) {
    seen.push_back(r);
    return true;
  });
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i].iteration, i);
  EXPECT_EQ(seen[0].first_bad_subject, 1u);  // its likelihood underflows to 0
  EXPECT_EQ(seen[0].loglik, -HUGE_VAL);

  HostFit fine = random_fit(3, 10, 3, 3);
  fine.max_iter = 1;
  std::size_t bad = 0;
  run_engine(fine, Order::ExpectationFirst, {1, true}, [&](const exact::PassReport& r) {
    bad = r.first_bad_subject;
    return true;
  });
  EXPECT_EQ(bad, exact::kNoSubject);
}

TEST(EngineObserver, StoppingEndsTheFitAfterThatPass) {
  HostFit f = random_fit(4, 10, 2, 3);
  f.max_iter = 10;
  int calls = 0;
  const exact::Outcome o =
      run_engine(f, Order::ExpectationFirst, {1, false}, [&](const exact::PassReport& r) {
        ++calls;
        return r.iteration < 2;
      });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(o.iterations, 2);
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(o.converged, 0);
}

TEST(EngineRows, NoTableBeforeTheFirstIteration) {
  HostFit f = random_fit(5, 6, 2, 2);
  f.max_iter = 0;
  EXPECT_FALSE(run_engine(f, Order::ExpectationFirst, {1, false}).has_table);
  // The maximisation-first order starts from a table: it is the final one.
  HostFit g = random_fit(5, 6, 2, 2);
  g.max_iter = 0;
  random_table(g, 9);
  const std::vector<double> start = g.ez;
  EXPECT_TRUE(run_engine(g, Order::MaximisationFirst, {1, false}).has_table);
  EXPECT_TRUE(same_values("rows", g.ez, start));
}

// The row visitor is the host's and may throw (out of memory for its
// summaries, say) while workers wait for the rows it gives back: the
// exception must come back from the fit, the workers stopped, on every
// thread count.
TEST(EngineRows, AThrowingVisitorEndsTheFitOnEveryThreadCount) {
  for (unsigned threads : {1u, 2u, 4u}) {
    HostFit f = random_fit(8, 200, 3, 4);
    const exact::Shape shape{200, 3, 4, static_cast<std::size_t>(f.n_pattern)};
    exact::Arrays a;
    a.x = f.x.data();
    a.pi_diag = f.pi_diag.data();
    a.delta = &f.delta;
    a.mu = f.mu.data();
    a.sigma2 = f.sigma2.data();
    std::vector<double> lik(200), log_lik(200);
    int rows = 0;
    auto visit = [&](std::size_t, std::span<const double>) {
      if (++rows == 3) throw std::runtime_error("visitor");
    };
    EXPECT_THROW(exact::evaluate(shape, a, false, threads, lik.data(), log_lik.data(), visit),
                 std::runtime_error)
        << threads << " threads";
    EXPECT_EQ(rows, 3);
  }
}

// Every build of the kernels gives the same bits: the fit with the kernels
// held to the baseline build is the fit of the widest one the CPU runs.
TEST(EngineModes, TheBaselineBuildGivesTheSameFit) {
  HostFit wide = random_fit(12, 40, 3, 4);
  HostFit narrow = wide;
  run_engine(wide, Order::ExpectationFirst, {2, true});
  runtime::cap_kernel_isa(runtime::Isa::Baseline);
  run_engine(narrow, Order::ExpectationFirst, {2, true});
  runtime::cap_kernel_isa(std::nullopt);
  expect_same_fit(wide, narrow);
}

}  // namespace
}  // namespace exlatent::testing
