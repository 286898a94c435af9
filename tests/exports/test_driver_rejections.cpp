// Calls that break a precondition testable at entry: the driver sets
// converged to the cause's EXLATENT_REJECT_* code, writes no trace and
// leaves every array as the host passed it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/driver_cases.hpp"
#include "support/guarded.hpp"

namespace {

using namespace exlatent_test;

// Each row edits an otherwise accepted fit in place, so the code the driver reports can be put
// down to that one edit.
struct Rejection {
  std::string what;
  std::function<void(FitCase&)> apply;
  int code;            // expected converged
  // Rows that omit this keep false, and both drivers must reject them. Where it is true, the
  // expectation-first driver must instead run the fit through.
  bool me_only = false;  // a starting table is read by the maximisation-first driver alone
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The indices fit small_fit's shape of 4 subjects, 2 classes and 2 dimensions: 8 observations, 4
// variances and 16 table entries. The size rows lean on it too: 2 classes over 31 dimensions give
// 2^31 patterns, one more than the largest 32-bit int, and 2^21 subjects times 2^10 patterns reach
// the same product.
std::vector<Rejection> rejections() {
  return {
      {"n_subj 0", [](FitCase& c) { c.n_subj = 0; }, EXLATENT_REJECT_COUNTS},
      {"n_subj -3", [](FitCase& c) { c.n_subj = -3; }, EXLATENT_REJECT_COUNTS},
      {"n_class 1", [](FitCase& c) { c.n_class = 1; }, EXLATENT_REJECT_COUNTS},
      {"n_class 0", [](FitCase& c) { c.n_class = 0; }, EXLATENT_REJECT_COUNTS},
      {"n_dim 1", [](FitCase& c) { c.n_dim = 1; }, EXLATENT_REJECT_COUNTS},
      {"n_dim -1", [](FitCase& c) { c.n_dim = -1; }, EXLATENT_REJECT_COUNTS},
      {"start_level 0", [](FitCase& c) { c.start_level = 0; }, EXLATENT_REJECT_START_LEVEL},
      {"start_level 2", [](FitCase& c) { c.start_level = 2; }, EXLATENT_REJECT_START_LEVEL},
      // Sizes whose positions leave 32-bit arithmetic; the arrays stay small,
      // so a rejection that read them would fail under the sanitizers.
      {"K^J = 2^31", [](FitCase& c) { c.n_dim = 31; }, EXLATENT_REJECT_SIZE},
      {"N * K^J = 2^31", [](FitCase& c) { c.n_subj = 1 << 21; c.n_dim = 10; },
       EXLATENT_REJECT_SIZE},
      {"K^J far beyond int", [](FitCase& c) { c.n_class = 1000; c.n_dim = 1000; },
       EXLATENT_REJECT_SIZE},
      {"variance 0", [](FitCase& c) { c.sigma2[3] = 0.0; }, EXLATENT_REJECT_VARIANCE},
      {"variance -0", [](FitCase& c) { c.sigma2[0] = -0.0; }, EXLATENT_REJECT_VARIANCE},
      {"variance negative", [](FitCase& c) { c.sigma2[2] = -1.0; }, EXLATENT_REJECT_VARIANCE},
      {"variance NaN", [](FitCase& c) { c.sigma2[1] = kNaN; }, EXLATENT_REJECT_VARIANCE},
      {"variance inf", [](FitCase& c) { c.sigma2[3] = kInf; }, EXLATENT_REJECT_VARIANCE},
      {"observation NaN", [](FitCase& c) { c.x[5] = kNaN; }, EXLATENT_REJECT_OBSERVATION},
      {"observation -inf", [](FitCase& c) { c.x[7] = -kInf; }, EXLATENT_REJECT_OBSERVATION},
      {"delta 0, constrained", [](FitCase& c) { c.constrain = 1; c.delta = 0.0; },
       EXLATENT_REJECT_DELTA},
      {"delta -0, constrained", [](FitCase& c) { c.constrain = 3; c.delta = -0.0; },
       EXLATENT_REJECT_DELTA},
      {"table entry NaN", [](FitCase& c) { c.ez[6] = kNaN; }, EXLATENT_REJECT_START_TABLE, true},
      {"table entry inf", [](FitCase& c) { c.ez[0] = kInf; }, EXLATENT_REJECT_START_TABLE, true},
      {"table of zeros", [](FitCase& c) { c.ez.assign(c.ez.size(), 0.0); },
       EXLATENT_REJECT_START_TABLE, true},
      {"table summing to 0",
       [](FitCase& c) {
         // The two entries cancel exactly, so the sum is 0 although every entry is finite and not
         // all are zero; the sum is what the first weights are divided by.
         c.ez.assign(c.ez.size(), 0.0);
         c.ez[3] = 0.5;
         c.ez[9] = -0.5;
       },
       EXLATENT_REJECT_START_TABLE, true},
  };
}

TEST(DriverRejections, EachCauseChangesNothingAndWritesNoTrace) {
  for (Driver d : {Driver::ExpectationFirst, Driver::MaximisationFirst}) {
    // A row's verdict must hold in both modes. The delta rows set constrain themselves, so for
    // them the value in the trace message is the loop's, not the one the driver gets.
    for (int constrain : {0, 1}) {
      for (const Rejection& r : rejections()) {
        SCOPED_TRACE(r.what + (d == Driver::ExpectationFirst ? ", expectation first"
                                                             : ", maximisation first") +
                     ", constrain " + std::to_string(constrain));
        FitCase c = small_fit(d, constrain, 5);
        // Sixteen entries of 0.0625 sum to 1, a table the maximisation-first driver accepts until
        // a row spoils it.
        c.ez.assign(c.ez.size(), 0.0625);
        // Recognisable values here and in loglik make a stray write show up in the comparisons
        // below.
        c.pattern = {1, 0};
        c.loglik = -12.5;
        r.apply(c);
        // The copy is taken after the edit and before the run; any earlier, the edit itself would
        // count as a change.
        const FitCase before = c;
        const std::string trace = c.run();
        const bool rejected = !r.me_only || d == Driver::MaximisationFirst;
        if (!rejected) {
          // An accepted fit may end with 0 or 1, depending on whether it converges within its 5
          // iterations.
          EXPECT_GE(c.converged, 0);  // the other driver does not read the table
          continue;
        }
        EXPECT_EQ(c.converged, r.code);
        EXPECT_EQ(trace, "");
        EXPECT_EQ(c.pattern, before.pattern);
        // Bits are compared because a NaN planted by a row never equals itself, while == would let
        // -0.0 turn into 0.0 unnoticed.
        EXPECT_EQ(bits_of(c.ez), bits_of(before.ez));
        EXPECT_EQ(bits_of(c.pi_diag), bits_of(before.pi_diag));
        EXPECT_EQ(bits_of(c.delta), bits_of(before.delta));
        EXPECT_EQ(bits_of(c.mu), bits_of(before.mu));
        EXPECT_EQ(bits_of(c.sigma2), bits_of(before.sigma2));
        EXPECT_EQ(bits_of(c.loglik), bits_of(before.loglik));
        EXPECT_EQ(bits_of(c.x), bits_of(before.x));
      }
    }
  }
}

// Counterpart of the constrained delta rows: the same zero must pass here, and the non-empty trace
// shows that the fit really ran.
TEST(DriverRejections, DeltaZeroIsAcceptedInUnconstrainedMode) {
  for (Driver d : {Driver::ExpectationFirst, Driver::MaximisationFirst}) {
    FitCase c = small_fit(d, 0, 2);
    c.delta = 0.0;
    EXPECT_NE(c.run(), "");
    EXPECT_GE(c.converged, 0);
  }
}

}  // namespace
