// Data drawn from the model: a pattern per subject from the prior, then one
// normal observation per dimension.
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "api/checks.hpp"
#include "runtime/memory_limits.hpp"
#include "api/memory_plan.hpp"
#include "api/random.hpp"
#include "exlatent/exlatent.hpp"
#include "model/pattern.hpp"

namespace exlatent {

namespace {

// The r-th non-diagonal pattern (0-based) in index order: diagonal indices
// k * step are increasing, so step past each one at or below the candidate.
std::uint64_t non_diagonal_pattern(std::uint64_t r, std::size_t n_class, std::uint64_t step) {
  // With K = 3 and step = 4 the diagonal indices are 0, 4 and 8. r = 3 becomes 4 at k = 0 and 5 at
  // k = 1, then stays below 8, so the result is 5, the fourth of 1, 2, 3, 5, 6, 7. r must be below
  // K^J - K.
  std::uint64_t index = r;
  for (std::size_t k = 0; k < n_class; ++k)
    if (index >= k * step) ++index;
  return index;
}

// K^J when it fits 64 bits, else 0.
std::uint64_t small_pattern_count(std::size_t n_class, std::size_t n_dim) {
  std::uint64_t count = 1;
  for (std::size_t j = 0; j < n_dim; ++j) {
    // Tested before multiplying, so the product never wraps. For K = 2, 63 dimensions still give
    // 2^63, and the 64th returns 0.
    if (count > std::numeric_limits<std::uint64_t>::max() / n_class) return 0;
    count *= n_class;
  }
  return count;
}

// A class drawn from the weights w (summing to 1 within rounding).
std::uint16_t draw_class(detail::Random& random, const std::vector<double>& w) {
  // Walks the weights, taking each one off u: for 0.2, 0.5, 0.3 and u = 0.6, 0.4 is left after
  // class 0 and class 1 is drawn. The last class takes whatever remains, so a sum slightly under 1
  // still yields a valid class.
  double u = random.uniform();
  for (std::size_t k = 0; k + 1 < w.size(); ++k) {
    if (u < w[k]) return static_cast<std::uint16_t>(k);
    u -= w[k];
  }
  return static_cast<std::uint16_t>(w.size() - 1);
}

}  // namespace

// Checks the parameters, then the memory, and only then draws, so a refused call has allocated no
// output. One generator serves all subjects in order, each taking its pattern draws before its
// normals; changing that order changes the data a seed gives.
Simulation simulate(std::size_t n_subjects, const Params& params, std::uint64_t seed) {
  const std::size_t K = params.pi_diag.size();
  detail::check_class_count(K);
  if (params.mu.size() % K != 0 || params.mu.size() / K < 2)
    throw InvalidInput("mu has " + std::to_string(params.mu.size()) +
                           " values; simulate needs J x K of them with J >= 2 and K = " + std::to_string(K),
                       detail::field_place("mu"));
  const std::size_t J = params.mu.size() / K;
  detail::check_params(params, J, false);
  const std::vector<double>& w = params.background_weights;
  if (!w.empty()) {
    if (w.size() != K)
      throw InvalidInput("background_weights has " + std::to_string(w.size()) + " values; K = " + std::to_string(K),
                         detail::field_place("background_weights"));
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double v = w[k];
      // Written as a negation so that NaN is refused too. Zero weights must be kept out: with all
      // the weight on one class, the redraw loop below would never end.
      if (!(std::isfinite(v) && v > 0.0)) {
        InputPlace place = detail::field_place("background_weights");
        place.class_index = k;
        throw InvalidInput("background_weights must be positive and finite, not " + detail::format_real(v),
                           std::move(place));
      }
      sum += v;
    }
    if (std::fabs(sum - 1.0) > 1e-9)
      throw InvalidInput("background_weights sum to " + detail::format_real(sum) + ", not 1",
                         detail::field_place("background_weights"));
  }
  // Patterns by index where K^J is small (the draws every earlier version
  // made), else one class per dimension, a diagonal draw drawn again.
  const std::uint64_t n_pattern = small_pattern_count(K, J);
  // An index draw makes every non-diagonal pattern equally likely, so it serves only when no
  // background weights are given.
  const bool by_index = n_pattern != 0 && w.empty();
  const std::uint64_t step = by_index ? model::diagonal_step(n_pattern, K) : 0;
  // Without a stated mass, the index route multiplies the pattern count by delta: K = 3, J = 2,
  // delta = 0.05 gives 6 * 0.05 = 0.3.
  const double off_diagonal = params.nondiagonal_mass || !by_index ? params.mass()
                                                                   : static_cast<double>(n_pattern - K) * params.delta;
  // The subject draw is scaled by this total, so the weights act as proportions and need not sum
  // to exactly 1.
  double total = off_diagonal;
  for (double v : params.pi_diag) total += v;
  if (!(total > 0.0) || !std::isfinite(total))
    throw InvalidInput("the prior weights sum to " + detail::format_real(total) + ": simulate needs a positive total",
                       detail::field_place("pi_diag"));
  const std::vector<double> uniform(K, 1.0 / static_cast<double>(K));
  const std::vector<double>& background = w.empty() ? uniform : w;

  // N x J doubles and classes, refused before anything is taken where they
  // overflow a size or are more than a memory limit leaves.
  constexpr double kCellBytes = sizeof(double) + sizeof(std::uint16_t);
  const std::string what = std::to_string(n_subjects) + " subjects x " + std::to_string(J) + " dimensions";
  // Computed in double, so a huge request gives a large number instead of wrapping. 1000 subjects
  // x 4 dimensions at 10 bytes a cell is 40000 bytes.
  const double bytes = static_cast<double>(n_subjects) * static_cast<double>(J) * kCellBytes;
  ResourceShortfall facts;
  facts.resource = Resource::Memory;
  facts.needed = bytes;
  facts.job = "simulation";
  facts.field = "n_subjects";
  // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing; it
  // also guards the n_subjects * J used for the resizes.
  if (J != 0 && n_subjects > std::numeric_limits<std::size_t>::max() / kCellBytes / J) {
    facts.statement = "simulate: " + what + " need more than 2^64 bytes";
    throw ResourceError(facts.statement, facts);
  }
  for (const detail::MemoryLimit& limit : runtime::current_memory_limits())
    if (bytes > limit.room) {
      facts.resource = limit.kind == detail::MemoryLimit::Kind::AddressSpace ? Resource::AddressSpace : Resource::Memory;
      facts.available = limit.room;
      facts.limit = limit.name;
      facts.statement = "simulate: " + what + " need " + detail::amount(bytes) + ", more than the " +
                        detail::amount(limit.room) + " " + limit.name;
      throw ResourceError(facts.statement, facts);
    }
  Simulation out;
  out.n_subjects = n_subjects;
  out.n_dims = J;
  // An allocation can fail even when every known limit left room, so that failure is reported with
  // the same facts.
  try {
    out.values.resize(n_subjects * J);
    out.patterns.resize(n_subjects * J);
  } catch (const std::bad_alloc&) {
    facts.statement = "simulate: not enough memory for " + what;
    throw ResourceError(facts.statement, facts);
  }
  detail::Random random(detail::mix_seed(seed, 0));
  for (std::size_t s = 0; s < n_subjects; ++s) {
    std::uint16_t* classes = out.patterns.data() + s * J;
    // u lies in [0, total). Each diagonal weight is taken off in turn, and a u that outlasts them
    // all falls in the non-diagonal share. With weights 0.3, 0.4 and a mass of 0.3, u = 0.5 leaves
    // 0.2 after class 0 and picks class 1 on every dimension.
    double u = random.uniform() * total;
    bool diagonal = false;
    for (std::size_t k = 0; k < K && !diagonal; ++k) {
      if (u < params.pi_diag[k]) {
        diagonal = true;
        for (std::size_t j = 0; j < J; ++j) classes[j] = static_cast<std::uint16_t>(k);
      }
      u -= params.pi_diag[k];
    }
    if (!diagonal && by_index) {
      std::uint64_t rest = non_diagonal_pattern(random.below(n_pattern - K), K, step);
      // Reads the index as base-K digits, the last dimension being the lowest: index 5 with K = 3
      // gives class 2 on the last dimension and class 1 on the one before it.
      for (std::size_t j = J; j-- > 0;) {
        classes[j] = static_cast<std::uint16_t>(rest % K);
        rest /= K;
      }
    } else if (!diagonal) {
      bool same = true;
      // Redrawing the whole pattern, not just one dimension, keeps the non-diagonal patterns in
      // proportion to the products of their background weights.
      while (same) {
        for (std::size_t j = 0; j < J; ++j) classes[j] = draw_class(random, background);
        same = true;
        for (std::size_t j = 1; j < J && same; ++j) same = classes[j] == classes[0];
      }
    }
    for (std::size_t j = 0; j < J; ++j) {
      // mu and sigma2 hold K values per dimension, while the output holds J per subject. sigma2 is
      // a variance, hence the square root.
      const std::size_t c = j * K + classes[j];
      out.values[s * J + j] = params.mu[c] + std::sqrt(params.sigma2[c]) * random.normal();
    }
  }
  return out;
}

}  // namespace exlatent
