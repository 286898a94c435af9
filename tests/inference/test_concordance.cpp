// Concordance, its local and Bayesian FDR and the replication posteriors,
// against enumeration of every pattern, and the FDR list's calibration on data
// drawn from the model.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <random>

#include <exlatent/exlatent.hpp>

#include "support/address_space.hpp"

namespace exlatent {
namespace {

// Reference answers for one subject, found by brute force. up and down are the posterior
// probabilities that the observed dimensions are all coded 1, or all coded -1. at_least[r - 1] is
// the probability that r or more observed dimensions have a nonzero code. The test compares these
// with the up, down and replicated results of concordance().
struct Enumerated {
  double up = 0, down = 0;
  std::vector<double> at_least;  // r = 1..J
};

// Every one of the K^J patterns with its prior weight and density.
Enumerated enumerate(std::span<const double> x, const Params& p, const std::vector<int>& codes) {
  const std::size_t K = p.n_classes(), J = p.n_dims();
  std::vector<double> w = p.background_weights;
  if (w.empty()) w.assign(K, 1.0 / double(K));
  double sum_wj = 0;
  for (double v : w) sum_wj += std::pow(v, double(J));
  // Scales the product weights so that the off-diagonal patterns together hold p.mass(). The
  // products over all patterns sum to 1 and the diagonal ones to sum_wj, hence the division. With
  // K = 3, J = 4, mass 0.1 and equal weights, sum_wj is 3/81 and c is about 0.1038, so a pattern
  // gets c/81 = 0.1/78, an equal share for each of the 78 off-diagonal patterns.
  const double c = p.mass() / (1 - sum_wj);
  const std::uint64_t n = pattern_count(K, J);
  Enumerated e;
  e.at_least.assign(J, 0.0);
  double total = 0;
  for (std::uint64_t q = 0; q < n; ++q) {
    const std::vector<int> cls = pattern_classes(q, K, J);
    bool diagonal = true;
    double prior = c;
    for (std::size_t j = 0; j < J; ++j) {
      diagonal = diagonal && cls[j] == cls[0];
      prior *= w[cls[j]];
    }
    // A diagonal pattern, with one class in all dimensions, has its own weight, so the product
    // built up in the loop is dropped. The test for it includes dimensions whose value is missing,
    // because the prior belongs to the complete pattern.
    if (diagonal) prior = p.pi_diag[cls[0]];
    double density = 1;
    bool up = true, down = true;
    std::size_t nonnull = 0, observed = 0;
    for (std::size_t j = 0; j < J; ++j) {
      // A missing value contributes a factor of 1 to the density and has no say in up, down or
      // nonnull. Patterns that differ only in that dimension are still visited separately, and
      // adding them up sums the dimension out.
      if (std::isnan(x[j])) continue;
      ++observed;
      const double m = p.mu[j * K + cls[j]], s2 = p.sigma2[j * K + cls[j]];
      density *= std::exp(-0.5 * (x[j] - m) * (x[j] - m) / s2) / std::sqrt(2 * M_PI * s2);
      const int code = codes[j * K + cls[j]];
      up = up && code == 1;
      down = down && code == -1;
      // Any code other than 0 counts as non-null. The code 7 in one of the cases therefore raises
      // this count, yet it rules out both up and down.
      nonnull += code != 0;
    }
    const double v = prior * density;
    total += v;
    // With nothing observed, up and down would still hold their initial true for every pattern;
    // the guard keeps both sums at 0 for such a subject.
    if (observed > 0 && up) e.up += v;
    if (observed > 0 && down) e.down += v;
    // Makes the counts cumulative: a pattern with two non-null dimensions adds its weight to
    // at_least[0] and at_least[1], and one with none adds to neither.
    for (std::size_t r = 1; r <= nonnull; ++r) e.at_least[r - 1] += v;
  }
  // Dividing by the sum over all patterns turns joint weights into posterior probabilities, so
  // this has to wait until the loop over the patterns has ended.
  e.up /= total;
  e.down /= total;
  for (double& v : e.at_least) v /= total;
  return e;
}

// Builds reproducible parameters from a seed. The diagonal weights are drawn from 0.2 to 1.2 and
// then rescaled to add up to 1 - mass, so together with the off-diagonal mass they make 1.
Params model(std::size_t K, std::size_t J, std::vector<double> class_means, double mass, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Params p;
  double diag = 0;
  for (std::size_t k = 0; k < K; ++k) {
    p.pi_diag.push_back(0.2 + u(g));
    diag += p.pi_diag.back();
  }
  for (double& v : p.pi_diag) v *= (1 - mass) / diag;
  p.nondiagonal_mass = mass;
  p.delta = delta_of_mass(mass, K, J);
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      // A class mean of exactly 0 marks the null class, which stays N(0, 1) in each dimension.
      // Other means are scaled by a factor from 0.7 to 1.3, which keeps their sign in agreement
      // with the sign codes: -3 lands between -3.9 and -2.1. Cells are stored dimension by
      // dimension, at j * K + k.
      p.mu.push_back(class_means[k] == 0 ? 0.0 : class_means[k] * (0.7 + 0.6 * u(g)));
      p.sigma2.push_back(class_means[k] == 0 ? 1.0 : 0.5 + u(g));
    }
  return p;
}

TEST(Concordance, MatchesEnumerationOfEveryPattern) {
  struct Case {
    const char* what;
    std::size_t K, J;
    std::vector<double> means;
    std::vector<int> codes;  // per class, or J x K
    double mass;
    std::vector<double> background;
  };
  const std::vector<Case> cases = {
      {"K = 3, J = 4", 3, 4, {-3, 0, 3}, {-1, 0, 1}, 0.1, {}},
      {"K = 3, J = 6, product background", 3, 6, {-2.5, 0, 2.5}, {-1, 0, 1}, 0.3, {0.15, 0.7, 0.15}},
      {"K = 5, J = 3, two classes of each sign", 5, 3, {-5, -2, 0, 2, 5}, {-1, -1, 0, 1, 1}, 0.2, {}},
      {"K = 5, J = 5", 5, 5, {-5, -2, 0, 2, 5}, {-1, -1, 0, 1, 1}, 0.05, {0.1, 0.1, 0.5, 0.2, 0.1}},
      {"K = 3, J = 2, all mass on the diagonal", 3, 2, {-3, 0, 3}, {-1, 0, 1}, 0.0, {}},
      // Codes that differ between dimensions, and a free class.
      {"K = 3, J = 3, codes per cell", 3, 3, {-3, 0, 3}, {-1, 0, 1, -1, 0, 7, 0, 1, 1}, 0.2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Params p = model(c.K, c.J, c.means, c.mass, c.K * 100 + c.J);
    p.background_weights = c.background;
    // enumerate() reads one code per cell, so a per-class list is expanded here, while
    // concordance() below is given the list as written. Length tells the two forms apart, since J
    // is at least 2 in these cases and a per-cell list has J * K entries.
    const std::vector<int> cell_codes = c.codes.size() == c.K ? dimension_sign_codes(c.codes, c.J) : c.codes;
    // Subjects near every class, far out, and with missing cells (one with
    // every cell missing).
    std::mt19937_64 g(c.J);
    std::normal_distribution<double> z(0.0, 2.5);
    const std::size_t N = 40;
    std::vector<double> x(N * c.J);
    for (std::size_t s = 0; s < N; ++s)
      for (std::size_t j = 0; j < c.J; ++j) {
        double v = z(g);
        if (s % 7 == 3) v += 6;
        // Blanks the even-numbered dimensions of every fifth subject, so partly observed rows are
        // covered; with J = 4 such a row keeps dimensions 1 and 3. The value is drawn before it is
        // blanked, so the gaps do not shift the random numbers of later cells.
        if (s % 5 == 1 && j % 2 == 0) v = NAN;
        if (s == N - 1) v = NAN;
        x[s * c.J + j] = v;
      }
    ConcordanceOptions options;
    options.sign_codes = c.codes;
    options.replication = true;
    options.threads = 1;
    const Concordance got = concordance(Observations{x, N, c.J}, p, options);
    for (std::size_t s = 0; s < N; ++s) {
      SCOPED_TRACE("subject " + std::to_string(s + 1));
      const std::span<const double> row(x.data() + s * c.J, c.J);
      const Enumerated want = enumerate(row, p, cell_codes);
      EXPECT_NEAR(got.up[s], want.up, 1e-11);
      EXPECT_NEAR(got.down[s], want.down, 1e-11);
      EXPECT_NEAR(got.local_fdr[s], got.observed[s] ? 1 - want.up - want.down : 1.0, 1e-11);
      // replicated has one row of J entries per subject, and the entry for "at least r" sits at r
      // - 1, as in at_least.
      for (std::size_t r = 1; r <= c.J; ++r) EXPECT_NEAR(got.replicated[s * c.J + r - 1], want.at_least[r - 1], 1e-11);
    }
    // The ranked list: increasing local FDR, the running mean along it.
    double sum = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (i) {
        EXPECT_LE(got.local_fdr[got.order[i - 1]], got.local_fdr[got.order[i]]);
      }
      sum += got.local_fdr[got.order[i]];
      EXPECT_NEAR(got.running_fdr[i], sum / double(i + 1), 1e-12);
    }
    // Because local FDR increases along the order, its running mean cannot fall, so checking the
    // entries on both sides of the cut is enough to show that the list is the longest one allowed.
    // Local FDRs of 0.01, 0.03 and 0.14 give means of 0.01, 0.02 and 0.06, hence a list of two at
    // 0.05. The guards cover an empty list and one that holds all subjects.
    const std::size_t n = got.list_size(0.05);
    if (n > 0) {
      EXPECT_LE(got.running_fdr[n - 1], 0.05);
    }
    if (n < N) {
      EXPECT_GT(got.running_fdr[n], 0.05);
    }
    // The same answers on several threads.
    options.threads = 3;
    const Concordance again = concordance(Observations{x, N, c.J}, p, options);
    // Compared exactly, with no tolerance: the thread count must not change even the last bit of a
    // result.
    EXPECT_EQ(again.local_fdr, got.local_fdr);
    EXPECT_EQ(again.replicated, got.replicated);
  }
}

TEST(Concordance, RefusedWithoutANullClass) {
  const Params p = model(3, 2, {-3, 0, 3}, 0.1, 1);
  const std::vector<double> x = {1, 2};
  // The first list has no 0 at all. The second is per cell and has a null class in the first
  // dimension but not in the second, so a 0 somewhere in the list is not enough.
  for (const std::vector<int>& codes : {std::vector<int>{-1, 1, 1}, std::vector<int>{-1, 0, 1, -1, 1, 1}}) {
    ConcordanceOptions options;
    options.sign_codes = codes;
    try {
      concordance(Observations{x, 1, 2}, p, options);
      ADD_FAILURE() << "no null class, yet an answer";
    } catch (const InvalidInput& e) {
      EXPECT_NE(std::string(e.what()).find("no class is coded 0"), std::string::npos) << e.what();
    }
  }
}

// Address space for what is mapped now and a little more, not for the stacks
// of its threads: the concordance must end in a ResourceError naming them,
// not in std::system_error or an abort. Run in a child, whose limit ends
// with it.
TEST(Concordance, ThreadsThatCannotStartAreAResourceError) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature and GCC through predefined macros; this
// brings both to the one condition below.
#define EXLATENT_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(EXLATENT_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizer's shadow memory does not live under an address-space limit";
#else
  const Params p = model(3, 2, {-3, 0, 3}, 0.1, 1);
  // The data are simulated before the fork, so they are already mapped when the child sets its
  // limit and do not use up the small allowance.
  const Simulation sim = simulate(4096, p, 3);
  ConcordanceOptions options;
  options.sign_codes = *default_class_signs(3);
  // More stacks than glibc keeps cached from threads that ended.
  options.threads = 16;
  // Empties the stdio buffers so that the child does not inherit a copy of output still waiting to
  // be written.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The allowance is 4 MiB beyond what is mapped, too little for 16 thread stacks of the usual
    // default size. The child leaves through _exit on each path, so it neither returns into the
    // test runner nor runs the parent's exit handlers. Status 10 means that the limit could not be
    // set.
    if (!exlatent_test::limit_address_space_beyond_mapped(std::uint64_t{4} << 20)) ::_exit(10);
    try {
      concordance(sim.observations(), p, options);
      ::_exit(12);
    } catch (const ResourceError& e) {
      const std::string what = e.what();
      // The structured facts are checked as well as the text, and the child reports 0 only if both
      // name the thread count and the job.
      const bool facts = e.resource() == Resource::Threads && e.facts().field == "threads" &&
                         e.facts().threads == 16u && e.facts().job == "concordance";
      ::_exit(what.find("cannot start 16 worker threads for the concordance") != std::string::npos && facts ? 0 : 13);
    } catch (const std::system_error&) {
      ::_exit(14);
    } catch (...) {
      ::_exit(15);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An abort, for instance from an exception that escapes a thread, ends the child by a signal.
  // This must be ruled out first, as the exit status has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "12: it ran, 13: another message, 14: std::system_error, 15: another exception";
  // With room for its threads the same call answers, as on one thread.
  const Concordance whole = concordance(sim.observations(), p, options);
  options.threads = 1;
  EXPECT_EQ(concordance(sim.observations(), p, options).up, whole.up);
#endif
}

// Data drawn from the model with partial patterns; the fitted model's list
// at FDR 0.05 holds about 5 % false calls.
TEST(Concordance, TheFdrListIsCalibratedOnDataFromTheModel) {
  const std::size_t N = 20000, J = 4;
  Params truth;
  truth.pi_diag = {0.04, 0.72, 0.06};
  truth.nondiagonal_mass = 0.18;
  for (std::size_t j = 0; j < J; ++j) {
    truth.mu.insert(truth.mu.end(), {-2.2, 0.0, 2.4});
    truth.sigma2.insert(truth.sigma2.end(), {1.2, 1.0, 1.1});
  }
  truth.delta = delta_of_mass(0.18, 3, J);
  const Simulation sim = simulate(N, truth, 5);
  FitOptions fo;
  fo.numerics = Numerics::Factorised;
  fo.sign_codes = dimension_sign_codes(*default_class_signs(3), J);
  // concordance() works from the data and the fitted parameters alone, so the fit need not keep
  // its posterior.
  fo.keep_posterior = false;
  const FitResult fitted = fit(sim.observations(), default_start(sim.observations(), 3, fo.sign_codes), fo);
  ConcordanceOptions options;
  options.sign_codes = *default_class_signs(3);
  const Concordance c = concordance(sim.observations(), fitted.params, options);
  for (double level : {0.01, 0.05, 0.2}) {
    const std::size_t n = c.list_size(level);
    // Besides making the rate below meaningful, this keeps n - 1 from wrapping round on an empty
    // list.
    ASSERT_GT(n, 200u);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = c.order[i];
      // Class 2 has the positive mean and class 0 the negative one. A listed subject is right only
      // if all J dimensions were drawn from the class of its called direction, so a pattern such
      // as (2, 2, 2, 1) called up counts as a false call.
      const std::uint16_t want = c.direction[s] == 1 ? 2 : 0;
      bool right = true;
      for (std::size_t j = 0; j < J; ++j) right = right && sim.patterns[s * J + j] == want;
      wrong += !right;
    }
    const double realised = double(wrong) / double(n), estimated = c.running_fdr[n - 1];
    const double sd = std::sqrt(estimated * (1 - estimated) / double(n));
    // Allows four binomial standard deviations plus a fixed 0.003. For an estimate of 0.05 on 1000
    // listed subjects, sd is about 0.0069 and the tolerance about 0.031.
    EXPECT_NEAR(realised, estimated, 4 * sd + 0.003) << "level " << level << ", " << n << " subjects listed";
  }
}

}  // namespace
}  // namespace exlatent

namespace exlatent {
namespace {

TEST(ClassificationEntropy, MatchesEnumerationOfEveryPattern) {
  struct Case {
    std::size_t K, J;
    double mass;
    std::vector<double> background;
  };
  for (const Case& c : std::vector<Case>{{3, 4, 0.1, {}}, {2, 5, 0.4, {0.3, 0.7}}, {5, 3, 0.2, {}}, {3, 2, 0.0, {}}}) {
    SCOPED_TRACE("K = " + std::to_string(c.K) + ", J = " + std::to_string(c.J));
    Params p;
    for (std::size_t k = 0; k < c.K; ++k) p.pi_diag.push_back((1 - c.mass) / double(c.K));
    p.nondiagonal_mass = c.mass;
    p.background_weights = c.background;
    for (std::size_t j = 0; j < c.J; ++j)
      for (std::size_t k = 0; k < c.K; ++k) {
        p.mu.push_back(-3.0 + 6.0 * double(k) / double(c.K - 1) + 0.2 * double(j));
        p.sigma2.push_back(0.6 + 0.3 * double(k));
      }
    std::mt19937_64 g(c.K + c.J);
    std::normal_distribution<double> z(0.0, 3.0);
    const std::size_t N = 25;
    std::vector<double> x(N * c.J);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 11 == 4 ? NAN : z(g);
    std::vector<double> w = c.background.empty() ? std::vector<double>(c.K, 1.0 / double(c.K)) : c.background;
    double sum_wj = 0;
    for (double v : w) sum_wj += std::pow(v, double(c.J));
    double want = 0;
    for (std::size_t s = 0; s < N; ++s) {
      std::vector<double> post;
      double total = 0;
      for (std::uint64_t q = 0; q < pattern_count(c.K, c.J); ++q) {
        const std::vector<int> cls = pattern_classes(q, c.K, c.J);
        bool diagonal = true;
        // Same prior as in enumerate(), worked out here on its own. For K = 2, J = 5, mass 0.4 and
        // weights 0.3 and 0.7, sum_wj is 0.00243 + 0.16807 = 0.1705, so the factor is 0.4 /
        // 0.8295, about 0.482, before the class weights are multiplied in.
        double v = c.mass / (1 - sum_wj);
        for (std::size_t j = 0; j < c.J; ++j) {
          diagonal = diagonal && cls[j] == cls[0];
          v *= w[cls[j]];
        }
        if (diagonal) v = p.pi_diag[cls[0]];
        for (std::size_t j = 0; j < c.J; ++j) {
          const double xv = x[s * c.J + j];
          if (std::isnan(xv)) continue;
          const double m = p.mu[j * c.K + cls[j]], s2 = p.sigma2[j * c.K + cls[j]];
          v *= std::exp(-0.5 * (xv - m) * (xv - m) / s2) / std::sqrt(2 * M_PI * s2);
        }
        post.push_back(v);
        total += v;
      }
      for (double v : post)
        if (v > 0) want -= v / total * std::log(v / total);
    }
    EXPECT_NEAR(classification_entropy(Observations{x, N, c.J}, p), want, 1e-9 * (1 + want));
  }
}

// The entropy's subjects are worked out side by side and added in subject
// order: the same bits on any thread count, for a table of one block, of
// several blocks and of more than one round of blocks (with a short last).
TEST(ClassificationEntropy, TheSameBitsOnAnyThreadCount) {
  Params p;
  p.pi_diag = {0.2, 0.5, 0.2};
  p.nondiagonal_mass = 0.1;
  const std::size_t J = 4;
  for (std::size_t j = 0; j < J; ++j) {
    p.mu.insert(p.mu.end(), {-2.0, 0.1 * double(j), 2.5});
    p.sigma2.insert(p.sigma2.end(), {1.2, 1.0, 0.8});
  }
  std::mt19937_64 g(7);
  std::normal_distribution<double> z(0.0, 2.0);
  for (const std::size_t N : {std::size_t{300}, std::size_t{5000}, std::size_t{70001}}) {
    std::vector<double> x(N * J);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 13 == 5 ? NAN : z(g);
    const Observations data{x, N, J};
    // Floating-point sums depend on the order of addition, so the single-thread result serves as
    // the reference that the other thread counts must reproduce.
    const double one = classification_entropy(data, p, 1);
    for (const unsigned threads : {2u, 3u, 8u}) {
      const double many = classification_entropy(data, p, threads);
      EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0) << N << " subjects on " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace exlatent

namespace exlatent {
namespace {

// Null cells from N(0.3, 1.25^2), not the N(0, 1) of code 0: fixing the null
// lets the signed classes take up null subjects and the list's false share
// runs far above its estimate; fitting the null brings it back.
TEST(EmpiricalNull, BringsTheListsFalseShareToItsEstimateOnAShiftedWiderNull) {
  const std::size_t N = 20000, J = 4;
  Params truth;
  truth.pi_diag = {0.03, 0.79, 0.03};
  truth.nondiagonal_mass = 0.15;
  for (std::size_t j = 0; j < J; ++j) {
    truth.mu.insert(truth.mu.end(), {-3, 0, 3});
    truth.sigma2.insert(truth.sigma2.end(), {1, 1, 1});
  }
  truth.delta = delta_of_mass(0.15, 3, J);
  Simulation sim = simulate(N, truth, 45);
  std::mt19937_64 g(10);
  std::normal_distribution<double> z(0.0, 1.0);
  for (std::size_t c = 0; c < N * J; ++c)
    if (sim.patterns[c] == 1) sim.values[c] = 0.3 + 1.25 * z(g);
  const std::vector<int> codes = dimension_sign_codes(std::vector<int>{-1, 0, 1}, J);
  std::vector<double> realised, estimated;
  // The order matters: realised[0] and estimated[0] belong to the theoretical null and index 1 to
  // the empirical one in the checks after the loop.
  for (NullModel null : {NullModel::Theoretical, NullModel::Empirical}) {
    FitOptions o;
    o.numerics = Numerics::Factorised;
    o.keep_posterior = false;
    o.sign_codes = codes;
    o.null = null;
    const FitResult r = fit(sim.observations(), default_start(sim.observations(), 3, codes), o);
    // Fitting the null adds a mean and a variance in each of the 4 dimensions, so the count goes
    // from 19 to 27.
    EXPECT_EQ(r.n_free_parameters, null == NullModel::Empirical ? 3 + 2 * 3 * J : 3 + 2 * 2 * J);
    ConcordanceOptions co;
    co.sign_codes = {-1, 0, 1};
    const Concordance c = concordance(sim.observations(), r.params, co);
    const std::size_t n = c.list_size(0.05);
    ASSERT_GT(n, 300u);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = c.order[i];
      const std::uint16_t want = c.direction[s] == 1 ? 2 : 0;
      bool right = true;
      for (std::size_t j = 0; j < J; ++j) right = right && sim.patterns[s * J + j] == want;
      wrong += !right;
    }
    realised.push_back(double(wrong) / double(n));
    estimated.push_back(c.running_fdr[n - 1]);
    if (null == NullModel::Empirical)
      for (std::size_t j = 0; j < J; ++j) {
        EXPECT_NEAR(r.params.mu[j * 3 + 1], 0.3, 0.05);
        EXPECT_NEAR(std::sqrt(r.params.sigma2[j * 3 + 1]), 1.25, 0.05);
        // The signed classes are held to their sides of the fitted null mean, near 0.3 here, and
        // not to the two sides of zero.
        EXPECT_LE(r.params.mu[j * 3], r.params.mu[j * 3 + 1]);
        EXPECT_GE(r.params.mu[j * 3 + 2], r.params.mu[j * 3 + 1]);
      }
  }
  // The theoretical null has to fail clearly, with a false share over three times its estimate;
  // otherwise the data would not show that fitting the null makes a difference.
  EXPECT_GT(realised[0], 3 * estimated[0]) << "theoretical null";
  EXPECT_NEAR(realised[1], estimated[1], 0.025) << "empirical null";

  // Exact numerics fix the null; a fit without a null class has none to fit.
  FitOptions exact;
  exact.numerics = Numerics::Exact;
  exact.sign_codes = codes;
  exact.null = NullModel::Empirical;
  EXPECT_THROW(fit(sim.observations(), truth, exact), InvalidInput);
  FitOptions no_codes;
  no_codes.numerics = Numerics::Factorised;
  no_codes.null = NullModel::Empirical;
  EXPECT_THROW(fit(sim.observations(), truth, no_codes), InvalidInput);
}

}  // namespace
}  // namespace exlatent
