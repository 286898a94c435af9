// Arguments outside the documented limits that would make a building block
// write outside the host's arrays or recurse without end: the call returns
// at once (NaN, or -1 from index_of) and writes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "exlatent.h"
#include "support/guarded.hpp"

namespace {

using namespace exlatent_test;

// Valid arguments for K = 2, J = 2, N = 2, which each case then breaks.
struct Args {
  // The calls take these by address, so each case builds its own Args. subj, level and dim count
  // from 1, while cls counts from 0.
  int n_subj = 2, n_class = 2, n_dim = 2, subj = 1, level = 1, dim = 1, cls = 0;
  double delta = 0.1;
};

// The sizes follow from K = J = N = 2: ez holds N * K^J = 8 entries, x holds N * J = 4, mu and
// sigma2 hold J * K = 4 each. The two diagonal weights of 0.4 and the two other patterns at delta
// = 0.1 add up to 1.
struct Arrays {
  Guarded<int> pattern{1, 0};
  // The inner parentheses pick the constructor taking a count and a value; {8, 0.125} in braces
  // would be a list of two entries.
  Guarded<double> ez{Guarded<double>(8, 0.125)};
  Guarded<double> x{0.1, 0.2, 0.3, 0.4};
  Guarded<double> mu{0.0, 1.0, 0.0, 1.0};
  Guarded<double> sigma2{1.0, 1.0, 1.0, 1.0};
  Guarded<double> pi_diag{0.4, 0.4};

  // Compares with a newly built Arrays, so the initialisers above are the single record of the
  // expected contents. Values are compared as bits, which also catches a 0.0 turned into -0.0, and
  // the guards catch writes just outside an array.
  bool untouched() const {
    const Arrays fresh;
    auto same = [](const Guarded<double>& a, const Guarded<double>& b) {
      return bits_of(a.values()) == bits_of(b.values()) && a.guards_intact();
    };
    return pattern.values() == fresh.pattern.values() && pattern.guards_intact() &&
           same(ez, fresh.ez) && same(x, fresh.x) && same(mu, fresh.mu) &&
           same(sigma2, fresh.sigma2) && same(pi_diag, fresh.pi_diag);
  }
};

// Each function, called on the arrays; nest_ez_k reports NaN for "returned".
using Call = std::function<double(Args&, Arrays&)>;

// The names do more than label failures: the tests below use them to decide which breakages apply
// to a function, so a renamed or added entry must still fit those checks.
const std::vector<std::pair<std::string, Call>>& calls() {
  static const std::vector<std::pair<std::string, Call>> all = {
      {"prod_of",
       [](Args& a, Arrays& r) {
         return prod_of(&a.n_subj, &a.n_class, &a.n_dim, &a.subj, &a.level, r.pattern.data(),
                        r.x.data(), r.mu.data(), r.sigma2.data());
       }},
      {"fkeltpart1_k",
       [](Args& a, Arrays& r) {
         return fkeltpart1_k(&a.n_subj, &a.n_class, &a.n_dim, &a.subj, r.pi_diag.data(),
                             &a.delta, r.x.data(), r.mu.data(), r.sigma2.data());
       }},
      {"nest_of_fkeltpart2_k",
       [](Args& a, Arrays& r) {
         return nest_of_fkeltpart2_k(&a.n_subj, &a.n_class, &a.n_dim, &a.subj, &a.level,
                                     r.pattern.data(), r.x.data(), r.mu.data(),
                                     r.sigma2.data());
       }},
      {"nest_ez_k",
       [](Args& a, Arrays& r) {
         nest_ez_k(&a.n_subj, &a.n_class, &a.n_dim, &a.subj, &a.level, r.pattern.data(),
                   r.ez.data(), r.pi_diag.data(), &a.delta, r.x.data(), r.mu.data(),
                   r.sigma2.data());
         // nest_ez_k has no result to check. This NaN meets the isnan expectation whatever the
         // call did, so for this function the test rests on the arrays and arguments staying
         // unchanged.
         return std::nan("");
       }},
      {"nest_of_mu_jj_num_k",
       [](Args& a, Arrays& r) {
         return nest_of_mu_jj_num_k(&a.n_subj, &a.n_class, &a.n_dim, &a.subj, &a.level, &a.dim,
                                    &a.cls, r.pattern.data(), r.ez.data(), r.pi_diag.data(),
                                    r.x.data(), r.mu.data(), r.sigma2.data());
       }},
      {"nest_of_mu_jj_den_k",
       [](Args& a, Arrays& r) {
         return nest_of_mu_jj_den_k(&a.n_subj, &a.n_class, &a.n_dim, &a.subj, &a.level, &a.dim,
                                    &a.cls, r.pattern.data(), r.ez.data(), r.pi_diag.data(),
                                    r.x.data(), r.mu.data(), r.sigma2.data());
       }},
      {"nest_of_sigma_jj_num_k",
       [](Args& a, Arrays& r) {
         return nest_of_sigma_jj_num_k(&a.n_subj, &a.n_class, &a.n_dim, &a.subj, &a.level,
                                       &a.dim, &a.cls, r.pattern.data(), r.ez.data(),
                                       r.pi_diag.data(), r.x.data(), r.mu.data(),
                                       r.sigma2.data());
       }},
  };
  return all;
}

struct Breakage {
  std::string what;
  std::function<void(Args&)> apply;
  bool only_sums;  // dim is an argument of the three sums alone
  bool skips_fkeltpart1;  // fkeltpart1_k has no level
};

// Crosses every breakage with every function that takes the broken argument. Each pair gets new
// arguments and arrays, so one case cannot affect the next.
TEST(BadInput, BuildingBlocksReturnAtOnceAndWriteNothing) {
  const Breakage breakages[] = {
      {"n_class 0", [](Args& a) { a.n_class = 0; }, false, false},
      {"n_class -2", [](Args& a) { a.n_class = -2; }, false, false},
      {"n_dim 0", [](Args& a) { a.n_dim = 0; }, false, false},
      {"n_dim -1", [](Args& a) { a.n_dim = -1; }, false, false},
      {"subj 0", [](Args& a) { a.subj = 0; }, false, false},
      {"subj -5", [](Args& a) { a.subj = -5; }, false, false},
      {"level 0", [](Args& a) { a.level = 0; }, false, true},
      {"level -1", [](Args& a) { a.level = -1; }, false, true},
      {"dim 0", [](Args& a) { a.dim = 0; }, true, false},
      {"dim past n_dim", [](Args& a) { a.dim = 3; }, true, false},
  };
  for (const auto& b : breakages) {
    for (const auto& [name, call] : calls()) {
      // rfind(prefix, 0) == 0 asks whether the name starts with the prefix. A bare "nest_of_"
      // would be too short, as it also matches nest_of_fkeltpart2_k, which has no dim.
      const bool is_sum = name.rfind("nest_of_mu", 0) == 0 || name.rfind("nest_of_sigma", 0) == 0;
      // A function that does not take the broken argument would see a valid call and return a
      // number, failing the isnan check.
      if (b.only_sums && !is_sum) continue;
      if (b.skips_fkeltpart1 && name == "fkeltpart1_k") continue;
      SCOPED_TRACE(name + ": " + b.what);
      Args a;
      b.apply(a);
      // Copied after the breakage, since the call must leave even the bad level and subj as it
      // found them.
      const Args before = a;
      Arrays r;
      EXPECT_TRUE(std::isnan(call(a, r)));
      EXPECT_TRUE(r.untouched());
      EXPECT_EQ(a.level, before.level);
      EXPECT_EQ(a.subj, before.subj);
    }
  }
}

// The counterpart of the test above, which functions returning NaN for any input would pass as
// well.
TEST(BadInput, ValidArgumentsOfTheSameTableAreNotRejected) {
  for (const auto& [name, call] : calls()) {
    // Its wrapper returns NaN on success too, so the result cannot show whether the call was
    // accepted.
    if (name == "nest_ez_k") continue;
    Args a;
    Arrays r;
    EXPECT_FALSE(std::isnan(call(a, r))) << name;
  }
}

TEST(BadInput, IndexOfRejectsALengthOrBaseBelowOne) {
  const int pattern[] = {1, 1};
  // Each pair is {k, length}: the first two break the length, the last two the base.
  for (auto [k, length] : {std::pair{2, 0}, {2, -4}, {0, 2}, {-1, 1}}) {
    EXPECT_EQ(index_of(&k, &length, pattern), -1) << k << " " << length;
  }
}

}  // namespace
