// The two drivers' iteration: the shape of their trace in each mode, the
// loop's stopping rules, the sign step, and what each order reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/driver_cases.hpp"
#include "support/guarded.hpp"

namespace {

using namespace exlatent_test;

const Driver kDrivers[] = {Driver::ExpectationFirst, Driver::MaximisationFirst};

std::string name_of(Driver d, int constrain) {
  return std::string(d == Driver::ExpectationFirst ? "expectation first" : "maximisation first") +
         ", constrain " + std::to_string(constrain);
}

// The line kinds that a fit of `iterations` iterations writes.
std::vector<std::string> expected_shape(const FitCase& c, int iterations) {
  const int N = c.n_subj, K = c.n_class, cells = c.n_dim * c.n_class;
  std::vector<std::string> kinds;
  auto add = [&](const char* kind, int times) { kinds.insert(kinds.end(), times, kind); };
  const bool constrained = c.constrain >= 1;
  if (constrained) add("R", 1);
  else add("IRR", N);
  for (int it = 0; it < iterations; ++it) {
    if (constrained) {
      add("I", 1);
      add("IR", K);
      add("R", 2);
    } else {
      add("IR", K);
      for (int pass = 0; pass < 2; ++pass)
        for (int cell = 0; cell < cells; ++cell) {
          add("T7", N);
          add("T8", 1);
        }
      add("IRR", N);
    }
  }
  add("IR", K);
  add("R", 1);
  add("IRR", cells);
  return kinds;
}

TEST(DriverTrace, ShapeOfTheWholeTraceInEachOrderAndMode) {
  for (Driver d : kDrivers) {
    for (int constrain : {-3, 0, 1, 4}) {
      SCOPED_TRACE(name_of(d, constrain));
      FitCase c = wider_fit(d, constrain, 2);
      const auto lines = lines_of(c.run());
      std::vector<std::string> kinds;
      for (const auto& l : lines) kinds.push_back(kind_of(l));
      EXPECT_EQ(kinds, expected_shape(c, 2));
      if (constrain >= 1) {  // T2 counts iterations from 0
        EXPECT_EQ(lines[1], "0 \n");
        EXPECT_EQ(lines[1 + c.n_class + 3], "1 \n");
      } else {  // T3 and T7 count subjects from 1, T7 and T8 dimensions too
        EXPECT_EQ(lines[0].substr(0, 2), "1 ");
        EXPECT_EQ(lines[c.n_subj + c.n_class].substr(0, 6), "1 0 1 ");
      }
    }
  }
}

TEST(DriverTrace, LinesPerIteration) {
  for (Driver d : kDrivers) {
    for (int constrain : {0, 1}) {
      SCOPED_TRACE(name_of(d, constrain));
      std::vector<std::size_t> counts;
      for (int m = 0; m <= 3; ++m) counts.push_back(lines_of(wider_fit(d, constrain, m).run()).size());
      const std::size_t N = 3, K = 3, J = 3;
      const std::size_t per_iteration = constrain >= 1 ? K + 3 : K + 2 * J * K * (N + 1) + N;
      const std::size_t outside = (constrain >= 1 ? 1 : N) + K + 1 + J * K;
      for (int m = 0; m <= 3; ++m) EXPECT_EQ(counts[m], outside + m * per_iteration) << m;
    }
  }
}

TEST(DriverTrace, GoesThroughCStdioInOrderWithTheHostsOutput) {
  FitCase c = small_fit(Driver::ExpectationFirst, 1, 1);
  FitCase same = c;
  const std::string trace = same.run();
  const std::string all = capture_stdout([&] {
    std::printf("host before\n");
    c.call();
    std::printf("host after\n");
  });
  EXPECT_EQ(all, "host before\n" + trace + "host after\n");
}

TEST(DriverLoop, NoIterationWhenMaxIterIsZeroOrLess) {
  for (Driver d : kDrivers) {
    for (int constrain : {0, 1}) {
      for (int max_iter : {0, -1, -1000}) {
        SCOPED_TRACE(name_of(d, constrain) + ", max_iter " + std::to_string(max_iter));
        FitCase c = small_fit(d, constrain, max_iter);
        if (d == Driver::ExpectationFirst) c.ez.assign(c.ez.size(), poison());
        const FitCase before = c;
        const auto lines = lines_of(c.run());
        EXPECT_EQ(c.converged, 0);
        EXPECT_EQ(bits_of(c.ez), bits_of(before.ez));
        EXPECT_EQ(bits_of(c.mu), bits_of(before.mu));
        EXPECT_EQ(bits_of(c.sigma2), bits_of(before.sigma2));
        EXPECT_EQ(bits_of(c.pi_diag), bits_of(before.pi_diag));
        EXPECT_EQ(bits_of(c.delta), bits_of(before.delta));
        // loglik of the starting parameters, from the exported parts
        double loglik = 0.0;
        for (int s = 1; s <= c.n_subj; ++s) {
          std::vector<int> p(c.n_dim, 0);
          const double D = fkeltpart1_k(&c.n_subj, &c.n_class, &c.n_dim, &s, c.pi_diag.data(),
                                        &c.delta, c.x.data(), c.mu.data(), c.sigma2.data());
          const double S = nest_of_fkeltpart2_k(&c.n_subj, &c.n_class, &c.n_dim, &s,
                                                &c.start_level, p.data(), c.x.data(),
                                                c.mu.data(), c.sigma2.data());
          loglik = loglik + std::log(D + c.delta * S);
        }
        EXPECT_EQ(bits_of(c.loglik), bits_of(loglik));
        EXPECT_EQ(lines.size(), static_cast<std::size_t>((constrain ? 1 : 4) + 2 + 1 + 4));
      }
    }
  }
}

// Number of iterations that a fit ran, read from its trace.
int iterations_run(const FitCase& c, const std::string& trace) {
  const std::size_t lines = lines_of(trace).size();
  const std::size_t N = c.n_subj, K = c.n_class, J = c.n_dim;
  const std::size_t per = c.constrain >= 1 ? K + 3 : K + 2 * J * K * (N + 1) + N;
  const std::size_t outside = (c.constrain >= 1 ? 1 : N) + K + 1 + J * K;
  return static_cast<int>((lines - outside) / per);
}

TEST(DriverLoop, ToleranceZeroOrLessRunsEveryIteration) {
  for (Driver d : kDrivers) {
    for (int constrain : {0, 1}) {
      for (double tol : {0.0, -0.0, -1.0, -HUGE_VAL}) {
        SCOPED_TRACE(name_of(d, constrain) + ", tol " + std::to_string(tol));
        FitCase c = small_fit(d, constrain, 5, tol);
        EXPECT_EQ(iterations_run(c, c.run()), 5);
        EXPECT_EQ(c.converged, 0);
      }
    }
  }
}

TEST(DriverLoop, ConvergenceBeforeTheCapSetsConvergedAndAtTheCapDoesNot) {
  for (Driver d : kDrivers) {
    for (int constrain : {0, 1}) {
      SCOPED_TRACE(name_of(d, constrain));
      FitCase free_run = converging_fit(d, constrain, 200, 1e-6);
      const std::string free_trace = free_run.run();
      const int m = iterations_run(free_run, free_trace);
      ASSERT_EQ(free_run.converged, 1);
      ASSERT_GT(m, 1);
      ASSERT_LT(m, 200);

      // Converging in the iteration that brings the counter to max_iter.
      FitCase at_cap = converging_fit(d, constrain, m, 1e-6);
      EXPECT_EQ(at_cap.run(), free_trace);
      EXPECT_EQ(at_cap.converged, 0);
      EXPECT_EQ(bits_of(at_cap.loglik), bits_of(free_run.loglik));
      EXPECT_EQ(bits_of(at_cap.mu), bits_of(free_run.mu));

      FitCase one_more = converging_fit(d, constrain, m + 1, 1e-6);
      EXPECT_EQ(iterations_run(one_more, one_more.run()), m);
      EXPECT_EQ(one_more.converged, 1);
    }
  }
}

TEST(DriverLoop, AChangeThatIsNotANumberNeverStopsTheLoop) {
  // One subject lies so far from every mean that its likelihood underflows
  // to 0: loglik is -inf from the start, and the posterior row 0 / 0 makes
  // every later value NaN; a tolerance of 1e300 would stop any finite fit.
  for (int constrain : {0, 1}) {
    {
      SCOPED_TRACE(name_of(Driver::ExpectationFirst, constrain));
      FitCase c = small_fit(Driver::ExpectationFirst, constrain, 4, 1e300);
      c.x[2] = c.x[3] = 1e5;
      EXPECT_EQ(iterations_run(c, c.run()), 4);
      EXPECT_EQ(c.converged, 0);
      EXPECT_FALSE(std::isfinite(c.loglik));
    }
  }
}

}  // namespace

namespace {

using namespace exlatent_test;

TEST(DriverTrace, PrintsTheDefaultNaNAsMinusNan) {
  // Subject 2's densities all underflow: its likelihood is 0 (log -inf), and
  // its posterior row and diagonal correction are 0 / 0, the x86 default NaN
  // with its sign bit set. Until the closing pass negates a NaN, every NaN
  // of the iteration is that one, so the trace spells each "-nan".
  FitCase c = small_fit(Driver::ExpectationFirst, 0, 1);
  c.x[2] = c.x[3] = 1e4;
  const auto lines = lines_of(c.run());
  EXPECT_EQ(lines[1], "2 0.000000 -inf \n");
  EXPECT_EQ(lines[4], "0 -nan \n");
  EXPECT_EQ(lines[5], "1 -nan \n");
  EXPECT_EQ(lines[6].substr(0, 6), "1 0 1 ");
  EXPECT_EQ(lines[7], "1 0 2 -nan -nan\n");
  EXPECT_EQ(lines[10].substr(4), "-nan -nan -nan \n");  // T8 of the first cell
}

}  // namespace
