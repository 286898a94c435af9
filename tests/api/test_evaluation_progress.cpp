// The progress callback of posterior() and evaluate(): its calls fall at the
// same places whatever the thread count, the results are those of an
// evaluation without it, bit for bit, and what it throws ends the evaluation
// there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent::testing {
namespace {

Params three_classes(std::size_t J) {
  Params p;
  p.pi_diag = {0.2, 0.5, 0.2};
  // The mass outside the diagonal is given here and again for delta, and the two must agree. With
  // it the weights sum to 1: 0.2 + 0.5 + 0.2 + 0.1.
  p.nondiagonal_mass = 0.1;
  p.delta = delta_of_mass(0.1, 3, J);
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-2.0, 0.0, 2.5});
    p.sigma2.insert(p.sigma2.end(), {1.2, 1.0, 0.8});
  }
  return p;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // An empty vector may return a null data pointer, which memcmp must not receive even for zero
  // bytes. Outputs that a setting does not request can be empty, so that case is answered first.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Outputs that were not requested are compared as well: one appearing in only one of the two
// evaluations fails on its size.
void expect_same(const Evaluation& a, const Evaluation& b) {
  EXPECT_TRUE(same_bits({a.loglik}, {b.loglik})) << a.loglik << " vs " << b.loglik;
  EXPECT_TRUE(same_bits(a.subject_likelihood, b.subject_likelihood));
  EXPECT_TRUE(same_bits(a.subject_loglik, b.subject_loglik));
  EXPECT_TRUE(same_bits(a.subjects.best_posterior, b.subjects.best_posterior));
  EXPECT_TRUE(same_bits(a.subjects.diagonal_posterior, b.subjects.diagonal_posterior));
  EXPECT_EQ(a.subjects.best_pattern, b.subjects.best_pattern);
  EXPECT_TRUE(same_bits(a.posterior, b.posterior));
  EXPECT_TRUE(same_bits(a.dimension_posterior, b.dimension_posterior));
}

// One way of calling the evaluation. N is chosen against the round size: 5003 subjects in exact
// numerics are four full rounds of 1024 and a last one of 907.
struct Setting {
  const char* name;
  Numerics numerics;
  std::size_t N;
  bool rows;     // posterior() rather than evaluate()
  bool table;    // keep_posterior
  bool marginals;
};

// Each setting spans several rounds (32768 subjects in factorised numerics,
// 1024 in exact), the last one short.
const Setting settings[] = {
    {"factorised evaluate", Numerics::Factorised, 70001, false, false, false},
    {"factorised posterior", Numerics::Factorised, 70001, true, false, false},
    {"factorised posterior, table and marginals", Numerics::Factorised, 40000, true, true, true},
    {"exact evaluate", Numerics::Exact, 5003, false, false, false},
    {"exact posterior with its table", Numerics::Exact, 5003, true, true, false},
};

EvaluationOptions options_of(const Setting& s, unsigned threads) {
  EvaluationOptions o;
  o.numerics = s.numerics;
  o.threads = threads;
  o.keep_posterior = s.table;
  o.keep_dimension_posteriors = s.marginals;
  // The codes follow the signs of the class means in three_classes: -2.0, 0.0 and 2.5.
  o.sign_codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, 3);
  return o;
}

// Both entry points return an Evaluation, so the tests can treat every setting alike and compare
// results with expect_same.
Evaluation run(const Setting& s, const Observations& data, const Params& p, const EvaluationOptions& o) {
  return s.rows ? posterior(data, p, o) : evaluate(data, p, o);
}

TEST(EvaluationProgress, CallsFallAtTheSamePlacesOnAnyThreadCountAndChangeNoBit) {
  const Params p = three_classes(3);
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    const Simulation sim = simulate(s.N, p, 11);
    // The reference uses one thread and no callback, so each later comparison tests the thread
    // count and the callback together.
    const Evaluation plain = run(s, sim.observations(), p, options_of(s, 1));
    std::vector<std::size_t> calls_by_threads;
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EvaluationOptions o = options_of(s, threads);
      std::vector<std::size_t> rounds;
      // The callback appends without a lock, so it relies on calls arriving one at a time even
      // when several threads compute.
      o.progress = [&](const EvaluationProgress& at) { rounds.push_back(at.round); };
      expect_same(run(s, sim.observations(), p, o), plain);
      // Without a minimum number of calls, the loop below would pass on an empty list and prove
      // nothing.
      ASSERT_GT(rounds.size(), 2u);
      // Rounds count from 1 and must arrive in order, with no gap and no repeat.
      for (std::size_t i = 0; i < rounds.size(); ++i) EXPECT_EQ(rounds[i], i + 1);
      calls_by_threads.push_back(rounds.size());
    }
    // Since each list is 1, 2, 3 and so on, equal lengths mean equal lists, so comparing the three
    // counts is enough.
    EXPECT_EQ(calls_by_threads, std::vector<std::size_t>(3, calls_by_threads[0]));
  }
}

TEST(EvaluationProgress, WhatTheCallbackThrowsEndsTheEvaluationThere) {
  // Stop derives from nothing, so it reaches the caller only if the evaluation passes on any
  // exception unchanged, not just those derived from std::exception.
  struct Stop {};
  const Params p = three_classes(3);
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    const Simulation sim = simulate(s.N, p, 12);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EvaluationOptions o = options_of(s, threads);
      std::size_t calls = 0;
      o.progress = [&](const EvaluationProgress& at) {
        ++calls;
        // Throwing in the second round leaves work still to do, so a count of exactly 2 shows that
        // no further call was made after the exception.
        if (at.round == 2) throw Stop{};
      };
      EXPECT_THROW(run(s, sim.observations(), p, o), Stop);
      EXPECT_EQ(calls, 2u);
      // Nothing of the cancelled evaluation is left to disturb the next.
      o.progress = [](const EvaluationProgress&) {};
      // The same options, now with a callback that does nothing, must give the full result again,
      // equal to that of a one-thread evaluation without a callback.
      expect_same(run(s, sim.observations(), p, o), run(s, sim.observations(), p, options_of(s, 1)));
    }
  }
}

}  // namespace
}  // namespace exlatent::testing
