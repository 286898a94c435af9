// Every rejected input names its cause and place, through the exception type
// that says whether the input or the machine is at fault.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "api/fixture.hpp"
#include "api/implementation.hpp"
#include "exlatent/exlatent.hpp"
#include "support/address_space.hpp"

namespace exlatent::testing {
namespace {

// The table is a member rather than a local of the case that fills it, so it is still alive when
// fit runs, after the spoiling function has returned.
struct Problem {
  Simulation sim;
  Params start;
  FitOptions options = exact_fit();
  std::vector<double> table;
};

// 20 subjects, K = 2, J = 3: valid until a case breaks it.
Problem valid_problem() {
  // The start equals the model the data were drawn from, and 20 x 3 gives 60 values. A case can
  // then break one thing and know that nothing else is refused first.
  Problem p{simulate(20, true_model(2, 3), 1), true_model(2, 3), exact_fit(), {}};
  p.options.max_iter = 3;
  return p;
}

enum class Kind { Input, Resource };

// The facts a refusal carries besides its message: InvalidInput's field and
// place (counted from 0), ResourceError's field (the option that would help)
// and what alone does not fit.
struct Facts {
  // Defaults are expectations too: a case that leaves out the subject asserts that the exception
  // names none. Places and other_field are compared for InvalidInput only, resource and part for
  // ResourceError only, and field for both.
  const char* field = "";
  std::optional<std::size_t> subject = std::nullopt, dimension = std::nullopt, class_index = std::nullopt;
  const char* other_field = "";
  Resource resource = Resource::Other;
  const char* part = "";
};

// One row of the table: spoil turns a valid problem into the faulty one, and the rest says what
// fit must then throw. The message is a fragment, so wording around it may change without touching
// the case.
struct ErrorCase {
  const char* name;
  std::function<void(Problem&)> spoil;
  Kind kind;
  const char* message;  // must appear in what()
  Facts facts = {};
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class RejectedInput : public ::testing::TestWithParam<ErrorCase> {};

// Each case spoils a fresh problem and passes it to fit. Both handlers check kind first, so an
// exception of the wrong family fails even when its text happens to match; an exception of neither
// type leaves the body and GoogleTest reports it.
TEST_P(RejectedInput, NamesCauseAndPlace) {
  const ErrorCase& c = GetParam();
  Problem p = valid_problem();
  c.spoil(p);
  // The observations are taken after spoil has run, because cases change the values and the counts
  // that this call describes.
  Observations data = p.sim.observations();
  try {
    fit(data, p.start, p.options);
    FAIL() << "no exception";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(c.kind, Kind::Input);
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    // This binding compiles only while InvalidInput derives from std::invalid_argument, so callers
    // who catch the standard type keep working. The cast to void silences the unused-variable
    // warning.
    const std::invalid_argument& base = e;
    (void)base;
    EXPECT_EQ(e.field(), c.facts.field) << e.what();
    EXPECT_EQ(e.place().subject, c.facts.subject) << e.what();
    EXPECT_EQ(e.place().dimension, c.facts.dimension) << e.what();
    EXPECT_EQ(e.place().class_index, c.facts.class_index) << e.what();
    EXPECT_EQ(e.place().other_field, c.facts.other_field) << e.what();
    // Messages speak the user's words, not C++.
    EXPECT_EQ(std::string(e.what()).find("::"), std::string::npos) << e.what();
  } catch (const ResourceError& e) {
    EXPECT_EQ(c.kind, Kind::Resource);
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    // The same compile-time check for the other family: a ResourceError must remain a
    // std::runtime_error.
    const std::runtime_error& base = e;
    (void)base;
    EXPECT_EQ(e.resource(), c.facts.resource) << e.what();
    EXPECT_EQ(e.facts().field, c.facts.field) << e.what();
    EXPECT_EQ(e.facts().part, c.facts.part) << e.what();
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the statement, without searching the rest of the text.
    EXPECT_EQ(std::string(e.what()).rfind(e.facts().statement, 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("::"), std::string::npos) << e.what();
  }
}

const double kNaN = std::nan("");

// Messages count subjects and dimensions from 1 but classes and patterns from 0, while Facts
// counts everything from 0. Values are stored subject by subject: index 16 * 3 + 1 is reported as
// subject 17, dimension 2, and expected as 16 and 1. Parameters are stored dimension by dimension:
// sigma2[2 * 2 + 1] is dim 3, class 1.
const ErrorCase kCases[] = {
        ErrorCase{"observation_nan", [](Problem& p) { p.sim.values[16 * 3 + 1] = kNaN; },
                  Kind::Input, "observation (subject 17, dimension 2) is nan",
                  Facts{"observations", 16, 1, {}, "numerics"}},
        ErrorCase{"observation_inf", [](Problem& p) { p.sim.values[0] = -HUGE_VAL; }, Kind::Input,
                  "observation (subject 1, dimension 1) is -inf",
                  Facts{"observations", 0, 0}},
        ErrorCase{"values_short", [](Problem& p) { p.sim.values.pop_back(); }, Kind::Input,
                  "observations: 59 values for 20 subjects x 3 dimensions (60 expected)",
                  Facts{"observations"}},
        ErrorCase{"one_dimension",
                  [](Problem& p) {
                    // Sixty subjects of one dimension still account for all 60 values, so the size
                    // check passes and the dimension count is what gets refused.
                    p.sim.n_dims = 1;
                    p.sim.n_subjects = 60;
                  },
                  Kind::Input, "n_dims = 1; the model needs at least 2 dimensions",
                  Facts{"observations"}},
        ErrorCase{"no_subjects",
                  [](Problem& p) {
                    // The values are emptied along with the count; otherwise 60 values for no
                    // subjects would be a size mismatch as well.
                    p.sim.values.clear();
                    p.sim.n_subjects = 0;
                  },
                  Kind::Input, "n_subjects = 0",
                  Facts{"observations"}},
        ErrorCase{"one_class",
                  [](Problem& p) {
                    // The means and variances shrink to 3 dimensions x 1 class to match, which
                    // leaves the number of classes as the only fault.
                    p.start.pi_diag = {1.0};
                    p.start.mu = {0, 0, 0};
                    p.start.sigma2 = {1, 1, 1};
                  },
                  Kind::Input, "pi_diag has 1 values; the model needs at least 2 classes",
                  Facts{"pi_diag"}},
        ErrorCase{"mu_size", [](Problem& p) { p.start.mu.push_back(0); }, Kind::Input,
                  "mu has 7 values; 3 dimensions x 2 classes need 6",
                  Facts{"mu"}},
        ErrorCase{"sigma2_negative", [](Problem& p) { p.start.sigma2[2 * 2 + 1] = -0.5; },
                  Kind::Input, "sigma2[dim 3, class 1] = -0.5: variances must be positive and finite",
                  Facts{"sigma2", {}, 2, 1}},
        ErrorCase{"sigma2_zero", [](Problem& p) { p.start.sigma2[0] = 0.0; }, Kind::Input,
                  "sigma2[dim 1, class 0] = 0: variances must be positive",
                  Facts{"sigma2", {}, 0, 0}},
        ErrorCase{"mu_nan", [](Problem& p) { p.start.mu[3] = kNaN; }, Kind::Input,
                  "mu[dim 2, class 1] = nan: means must be finite",
                  Facts{"mu", {}, 1, 1}},
        ErrorCase{"weight_negative", [](Problem& p) { p.start.pi_diag[1] = -0.1; }, Kind::Input,
                  "pi_diag[class 1] = -0.1: weights must be finite and not negative",
                  Facts{"pi_diag", {}, {}, 1}},
        ErrorCase{"delta_nan", [](Problem& p) { p.start.delta = kNaN; }, Kind::Input,
                  "delta = nan: weights must be finite",
                  Facts{"delta"}},
        ErrorCase{"delta_zero_constrained",
                  [](Problem& p) {
                    // A zero delta is refused here because of the sign codes, which switch on
                    // constrained mode. That is why the exception must name sign_codes as the
                    // other field.
                    p.start.delta = 0.0;
                    p.options.sign_codes = sign_codes(2, 3);
                  },
                  Kind::Input, "delta = 0: constrained mode divides by delta",
                  Facts{"delta", {}, {}, {}, "sign_codes"}},
        ErrorCase{"sign_codes_size", [](Problem& p) { p.options.sign_codes = std::vector<int>(5, 1); },
                  Kind::Input, "sign_codes has 5 values; 6 cells expected",
                  Facts{"sign_codes"}},
        ErrorCase{"max_iter_negative", [](Problem& p) { p.options.max_iter = -1; }, Kind::Input,
                  "max_iter = -1: must be 0 or more",
                  Facts{"max_iter"}},
        ErrorCase{"tol_nan", [](Problem& p) { p.options.tol = kNaN; }, Kind::Input,
                  "tol = nan: must be a number >= 0",
                  Facts{"tol"}},
        ErrorCase{"tol_infinite", [](Problem& p) { p.options.tol = HUGE_VAL; }, Kind::Input,
                  "tol = inf: must be a number >= 0 and finite",
                  Facts{"tol"}},
        ErrorCase{"starts_zero", [](Problem& p) { p.options.starts = 0; }, Kind::Input,
                  "starts = 0: must be 1 or more",
                  Facts{"starts"}},
        ErrorCase{"starts_maximisation_first",
                  [](Problem& p) {
                    p.options.starts = 2;
                    p.options.order = Order::MaximisationFirst;
                    // The table has the right size for 20 subjects x 8 patterns, so the
                    // maximisation-first order has what it needs and only the number of starts
                    // clashes with it.
                    p.table = start_table(20, 8);
                    p.options.start_posterior = p.table;
                  },
                  Kind::Input, "several starts need the expectation-first order",
                  Facts{"starts", {}, {}, {}, "order"}},
        ErrorCase{"table_with_expectation_first",
                  [](Problem& p) {
                    // The table itself is well formed; the fault is giving it while the order is
                    // left at expectation first.
                    p.table = start_table(20, 8);
                    p.options.start_posterior = p.table;
                  },
                  Kind::Input, "start_posterior is given, but the expectation-first order",
                  Facts{"start_posterior", {}, {}, {}, "order"}},
        ErrorCase{"table_size",
                  [](Problem& p) {
                    p.options.order = Order::MaximisationFirst;
                    // One subject too few: 19 * 8 = 152 entries where 20 * 8 = 160 are needed.
                    p.table = start_table(19, 8);
                    p.options.start_posterior = p.table;
                  },
                  Kind::Input, "start_posterior has 152 values; 20 subjects x 8 patterns need 160",
                  Facts{"start_posterior"}},
        ErrorCase{"table_negative",
                  [](Problem& p) {
                    p.options.order = Order::MaximisationFirst;
                    p.table = start_table(20, 8);
                    // Rows are subjects and columns are patterns, so entry 2 * 8 + 5 = 21 is the
                    // third subject's pattern 5. The message says subject 3, the expected place
                    // says 2.
                    p.table[2 * 8 + 5] = -0.2;
                    p.options.start_posterior = p.table;
                  },
                  Kind::Input,
                  "start_posterior (subject 3, pattern 5) = -0.2: entries must be finite and not "
                  "negative",
                  Facts{"start_posterior", 2}},
        ErrorCase{"table_zero",
                  [](Problem& p) {
                    p.options.order = Order::MaximisationFirst;
                    // Zero is allowed for a single entry, so all 160 pass the entry check and only
                    // their sum can be refused.
                    p.table.assign(160, 0.0);
                    p.options.start_posterior = p.table;
                  },
                  Kind::Input, "start_posterior sums to 0: the first weight update divides",
                  Facts{"start_posterior"}},
        ErrorCase{"pattern_count_overflow",
                  [](Problem& p) {
                    // 3^40 is about 1.2e19 and still fits below 2^64, about 1.8e19, so 41 is the
                    // smallest J that overflows with three classes. The data and parameters are
                    // resized to match, leaving the pattern count as the only fault.
                    const std::size_t J = 41;  // 3^41 > 2^64
                    p.sim.n_dims = J;
                    p.sim.n_subjects = 2;
                    p.sim.values.assign(2 * J, 0.5);
                    p.start.pi_diag = {0.3, 0.3, 0.3};
                    p.start.mu.assign(J * 3, 0.0);
                    p.start.sigma2.assign(J * 3, 1.0);
                  },
                  Kind::Resource, "K^J = 3^41 patterns overflow 64 bits",
                  Facts{"numerics", {}, {}, {}, "", Resource::PatternCount}},
        ErrorCase{"factorised_table_beyond_memory",
                  [](Problem& p) {
                    // 3^30 fits in 64 bits, so the pattern count passes and the table's memory is
                    // what is refused. The advice differs from the exact case with the same sizes:
                    // here dropping the table is enough.
                    const std::size_t J = 30, N = 4;  // 3^30 * 4 * 8 bytes = 6.5 PiB
                    p.sim.n_dims = J;
                    p.sim.n_subjects = N;
                    p.sim.values.assign(N * J, 0.5);
                    p.start.pi_diag = {0.3, 0.3, 0.3};
                    p.start.mu.assign(J * 3, 0.0);
                    p.start.sigma2.assign(J * 3, 1.0);
                    p.options.numerics = Numerics::Factorised;
                  },
                  Kind::Resource, "set keep_posterior = false: factorised numerics need no table",
                  Facts{"keep_posterior", {}, {}, {}, "", Resource::Memory, "posterior table"}},
        ErrorCase{"factorised_trace",
                  [](Problem& p) {
                    p.options.numerics = Numerics::Factorised;
                    // A writable stream is given on purpose, so the refusal is about combining a
                    // trace with these numerics and not about the stream.
                    p.options.trace = stderr;
                  },
                  Kind::Input, "factorised numerics have no trace",
                  Facts{"trace", {}, {}, {}, "numerics"}},
        ErrorCase{"factorised_start_table",
                  [](Problem& p) {
                    p.options.numerics = Numerics::Factorised;
                    p.options.order = Order::MaximisationFirst;
                    // Each row is a proper distribution, 8 * 0.125 = 1, and the order is the one
                    // that takes a table. What remains to refuse is the numerics.
                    p.table.assign(p.sim.n_subjects * 8, 0.125);
                    p.options.start_posterior = p.table;
                  },
                  Kind::Input, "start the maximisation-first order from one expectation step",
                  Facts{"start_posterior", {}, {}, {}, "numerics"}},
        ErrorCase{"factorised_subject_without_observation",
                  [](Problem& p) {
                    p.options.numerics = Numerics::Factorised;
                    // With 3 dimensions these are cells 12 to 14, the whole row of the fifth
                    // subject. The complaint is about the row having nothing observed, not about
                    // one NaN cell.
                    for (std::size_t j = 0; j < p.sim.n_dims; ++j) p.sim.values[4 * p.sim.n_dims + j] = NAN;
                  },
                  Kind::Input, "subject 5 has no observed dimension",
                  Facts{"observations", 4}},
        ErrorCase{"factorised_infinite_observation",
                  [](Problem& p) {
                    p.options.numerics = Numerics::Factorised;
                    // With 3 dimensions, index 3 is the first cell of the second subject, hence
                    // the expected place 1, 0. Unlike a NaN, an infinity does not count as
                    // missing.
                    p.sim.values[3] = INFINITY;
                  },
                  Kind::Input, "is inf",
                  Facts{"observations", 1, 0}},
        ErrorCase{"product_background_with_exact",
                  [](Problem& p) { p.options.background = Background::Product; },
                  Kind::Input, "the product background needs factorised numerics",
                  Facts{"background", {}, {}, {}, "numerics"}},
        ErrorCase{"background_weights_with_uniform",
                  [](Problem& p) {
                    p.options.numerics = Numerics::Factorised;
                    // One weight per class and a sum of 1: the weights are valid in themselves and
                    // clash only with the background, which this case leaves unchanged.
                    p.start.background_weights = {0.5, 0.5};
                  },
                  Kind::Input, "but the background asked for is uniform",
                  Facts{"background_weights", {}, {}, {}, "background"}},
        ErrorCase{"background_weights_not_a_distribution",
                  [](Problem& p) {
                    p.options.numerics = Numerics::Factorised;
                    // The product background is selected so that the weights are wanted at all;
                    // then their sum, 1.4, is what gets refused.
                    p.options.background = Background::Product;
                    p.start.background_weights = {0.7, 0.7};
                  },
                  Kind::Input, "the background weights do not sum to 1",
                  Facts{"background_weights"}},
        ErrorCase{"table_beyond_memory",
                  [](Problem& p) {
                    // The count itself fits in 64 bits. At 8 bytes an entry, 3^30 * 4 entries make
                    // about 6.59e15 bytes, which divided by 2^30 gives the 6136034 GiB of the
                    // message.
                    const std::size_t J = 30, N = 4;  // 3^30 * 4 * 8 bytes = 6.5 PiB
                    p.sim.n_dims = J;
                    p.sim.n_subjects = N;
                    p.sim.values.assign(N * J, 0.5);
                    p.start.pi_diag = {0.3, 0.3, 0.3};
                    p.start.mu.assign(J * 3, 0.0);
                    p.start.sigma2.assign(J * 3, 1.0);
                  },
                  Kind::Resource,
                  "K^J = 3^30 patterns x 4 subjects need 6136034 GiB for the posterior table",
                  Facts{"keep_posterior", {}, {}, {}, "", Resource::Memory, "posterior table"}},
};

INSTANTIATE_TEST_SUITE_P(EveryCheck, RejectedInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The checks ask the chosen numerics what it takes: what it claims is
// accepted, what it lacks is refused naming the numerics as the field it
// clashes with.
TEST(RejectedInput, WhatTheChosenNumericsLacksIsRefusedNamingIt) {
  // One temporary file serves the trace requests of both numerics. The lambda below captures it by
  // reference, so it must stay open until the loop has ended.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  for (const Numerics numerics : {Numerics::Exact, Numerics::Factorised}) {
    // The loop variable hides the namespace of the same name, yet numerics::Capabilities still
    // resolves: a name before :: is looked up among namespaces and types only.
    const numerics::Capabilities can = detail::implementation(numerics).capabilities();
    SCOPED_TRACE(can.name);
    // The list is rebuilt for each numerics because the claimed flags come from its capabilities.
    // Each row pairs a flag with a change to the problem that makes use of that feature.
    const struct {
      const char* what;
      bool claimed;
      std::function<void(Problem&)> ask;
    } asks[] = {
        {"a missing cell", can.missing_cells, [](Problem& p) { p.sim.values[4] = NAN; }},
        {"the product background", can.product_background,
         [](Problem& p) { p.options.background = Background::Product; }},
        {"the empirical null", can.empirical_null,
         [](Problem& p) {
           p.options.null = NullModel::Empirical;
           p.options.sign_codes = sign_codes(2, 3);
           // Codes are stored dimension by dimension with two classes each, so positions 0, 2 and
           // 4 are class 0 of the three dimensions.
           p.options.sign_codes->at(0) = 0;  // a null class on every dimension
           p.options.sign_codes->at(2) = 0;
           p.options.sign_codes->at(4) = 0;
         }},
        {"a trace", can.trace, [&](Problem& p) { p.options.trace = sink; }},
    };
    for (const auto& a : asks) {
      SCOPED_TRACE(a.what);
      // A fresh problem for each request keeps one request from carrying over into the next.
      Problem p = valid_problem();
      p.options.numerics = numerics;
      a.ask(p);
      // Both directions count: a claimed feature must fit without an exception, and an unclaimed
      // one must be refused. A capability flag changed without the matching code fails on one side
      // or the other.
      if (a.claimed) {
        EXPECT_NO_THROW(fit(p.sim.observations(), p.start, p.options));
        continue;
      }
      try {
        fit(p.sim.observations(), p.start, p.options);
        ADD_FAILURE() << "no refusal";
      } catch (const InvalidInput& e) {
        EXPECT_EQ(e.place().other_field, "numerics") << e.what();
        // The message must contain the name the implementation gives itself, so a user learns
        // which numerics lacks the feature.
        EXPECT_NE(std::string(e.what()).find(can.name), std::string::npos) << e.what();
      }
    }
    // The per-dimension posteriors of an evaluation.
    Problem p = valid_problem();
    EvaluationOptions o;
    o.numerics = numerics;
    o.keep_dimension_posteriors = true;
    if (can.dimension_posteriors) {
      // One value for each subject, dimension and class: 20 * 3 * 2 = 120.
      EXPECT_EQ(posterior(p.sim.observations(), p.start, o).dimension_posterior.size(), 20u * 3 * 2);
    } else {
      try {
        posterior(p.sim.observations(), p.start, o);
        ADD_FAILURE() << "no refusal";
      } catch (const InvalidInput& e) {
        // Here the option is the field at fault and the numerics the field it clashes with, the
        // same pairing as for a fit.
        EXPECT_EQ(e.field(), "keep_dimension_posteriors");
        EXPECT_EQ(e.place().other_field, "numerics");
      }
    }
  }
  std::fclose(sink);
}

// These functions can be called without fit, so each must check its own input. Two classes in two
// dimensions need four sign codes, and 2 x 3 needs six. Three classes in two dimensions have 9
// patterns, numbered 0 to 8, which makes 9 the first invalid number.
TEST(RejectedInput, OtherEntryPointsCheckTheirArguments) {
  const Simulation sim = simulate(10, true_model(2, 2), 3);
  EXPECT_THROW(default_start(sim.observations(), 1), InvalidInput);
  EXPECT_THROW(default_start(sim.observations(), 2, std::vector<int>{1, 1}), InvalidInput);
  EXPECT_THROW(pattern_classes(9, 3, 2), InvalidInput);
  EXPECT_THROW(free_parameter_count(2, 3, std::vector<int>{0}), InvalidInput);
  Params bad = true_model(2, 2);
  bad.sigma2[1] = -1.0;
  EXPECT_THROW(simulate(5, bad, 1), InvalidInput);
}

// A trace that cannot be written is reported, not lost in silence: a full
// device fails when the stream passes the lines on (in fwrite or in the
// closing fflush), a stream opened for reading at once.
TEST(ResourceFailures, ATraceThatCannotBeWrittenIsReported) {
  const std::string readable = ::testing::TempDir() + "exlatent_trace_read_only.txt";
  // Opening for writing creates the empty file, since mode "r" later needs one that exists.
  std::fclose(std::fopen(readable.c_str(), "w"));
  const struct {
    const char* name;
    const char* path;
    const char* mode;
    bool constrained;  // the short trace; else the detailed one, far longer than a buffer
    int starts;
    const char* cause;
  } cases[] = {
      {"full device, short trace", "/dev/full", "w", true, 1, "No space left on device"},
      {"full device, detailed trace", "/dev/full", "w", false, 1, "No space left on device"},
      {"full device, second start", "/dev/full", "w", true, 2, "No space left on device"},
      {"read-only stream", readable.c_str(), "r", true, 1, "Bad file descriptor"},
      {"read-only stream, detailed trace", readable.c_str(), "r", false, 1, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* stream = std::fopen(c.path, c.mode);
    if (stream == nullptr) GTEST_SKIP() << "cannot open " << c.path;
    Problem p = valid_problem();
    // Sign codes choose the constrained fit and with it the short trace. Without them the detailed
    // trace is long enough to overflow the stream's buffer, so the failure shows up while lines
    // are still being written.
    if (c.constrained) p.options.sign_codes = sign_codes(2, 3);
    p.options.starts = c.starts;
    p.options.trace = stream;
    try {
      fit(p.sim.observations(), p.start, p.options);
      ADD_FAILURE() << "no ResourceError";
    } catch (const ResourceError& e) {
      // The whole message is compared, so the system's reason must survive from the failed write
      // to the exception without being replaced by a later error.
      EXPECT_EQ(std::string(e.what()), std::string("cannot write the trace: ") + c.cause);
      EXPECT_EQ(e.resource(), Resource::TraceWrite);
      EXPECT_EQ(e.facts().cause, c.cause);
      EXPECT_EQ(e.facts().field, "trace");
    }
    // The stream belongs to the caller even after a failure, so the test closes it here, once per
    // case.
    std::fclose(stream);
  }
  std::remove(readable.c_str());
}

// A simulation too large for memory or for 64-bit sizes is refused before
// anything is drawn, as the API's ResourceError: N = 2^63 x J = 2 would wrap
// to no values at all.
TEST(ResourceFailures, ASimulationBeyondMemoryIsAResourceError) {
  const Params p = true_model(3, 2);
  // Each size is too large in its own way. The first two wrap when doubled: 2^64 - 1 becomes 2^64
  // - 2, and 2^63 becomes 0. The third does not wrap, but 2^45 doubles alone take 2^48 bytes, or
  // 256 TiB.
  const std::size_t huge[] = {std::numeric_limits<std::size_t>::max(),
                              std::numeric_limits<std::size_t>::max() / 2 + 1, std::size_t{1} << 44};
  for (const std::size_t n : huge) {
    try {
      simulate(n, p, 1);
      ADD_FAILURE() << n << " subjects: no exception";
    } catch (const ResourceError& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(n) + " subjects x 2 dimensions need"), std::string::npos)
          << e.what();
      EXPECT_EQ(e.facts().job, "simulation");
      EXPECT_EQ(e.facts().field, "n_subjects");
      ASSERT_TRUE(e.facts().needed.has_value());
      // The conversion to double comes first, so the product cannot wrap as an integer would. For
      // 2^44 subjects the bound is 2^44 * 20 bytes, or 320 TiB.
      EXPECT_GE(*e.facts().needed, static_cast<double>(n) * 2 * 10);  // a double and a class per cell
    } catch (const std::exception& e) {
      ADD_FAILURE() << n << " subjects: " << e.what() << " is not a ResourceError";
    }
  }
  // An ordinary request still works after the refusals: 3 subjects x 2 dimensions give 6 values.
  EXPECT_EQ(simulate(3, p, 1).values.size(), 6u);
}

// Address space for what is mapped now and a little more, not for the stacks
// of eight threads: the fit must end in a ResourceError saying what it asked
// for, not in a std::system_error. Run in a child, whose limit ends with it.
TEST(ResourceFailures, ThreadsThatCannotStartAreAResourceError) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The two conditions are nested because a compiler without __has_feature could not parse the call,
// even behind a defined() test in the same line. The macro carries the answer to the single check
// below, beside the macros other compilers define.
#define EXLATENT_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(EXLATENT_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizer's shadow memory does not live under an address-space limit";
#else
  // The problem and its data are built before the fork, so the child does not have to allocate
  // them under its limit.
  Problem p = valid_problem();
  p.options.threads = 8;
  const Observations data = p.sim.observations();
  // A fork copies unwritten stdio buffers, so they are emptied first and the child holds no text
  // that could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child may map 4 MiB more than it has now, too little for eight usual thread stacks. Exit
    // code 10 says that the limit itself could not be set.
    if (!exlatent_test::limit_address_space_beyond_mapped(std::uint64_t{4} << 20)) ::_exit(10);
    // An assertion failing in the child would be recorded only in the child's memory, so each
    // outcome becomes an exit code instead. _exit also skips the exit handlers and buffers
    // inherited from the parent.
    try {
      fit(data, p.start, p.options);
      ::_exit(12);
    } catch (const ResourceError& e) {
      // Code 0 needs both the text and the facts to be right: the message names 8 worker threads,
      // the field is threads, and the resource is one of the two that fewer threads relieve.
      const std::string what = e.what();
      // Refused by the plan (the address space of the threads' stacks) or
      // by the system (a thread that would not start): fewer threads help.
      const bool facts = e.facts().field == "threads" && e.facts().threads == 8u &&
                         (e.resource() == Resource::AddressSpace || e.resource() == Resource::Threads);
      ::_exit(what.find("8 worker threads") != std::string::npos && facts ? 0 : 13);
    } catch (const std::system_error&) {
      ::_exit(14);
    } catch (...) {
      ::_exit(15);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is
  // reported here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "12: the fit ran, 13: another message or other facts, 14: std::system_error, 15: another exception";
#endif
}

}  // namespace
}  // namespace exlatent::testing
