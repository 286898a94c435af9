/*
 * Refuses a fit or an evaluation whose inputs break a rule, before any work runs: InvalidInput
 * carries a message and the place of the fault, ResourceError a size that does not fit. The two
 * entry functions at the end ask the chosen numerics for their capabilities, check observations,
 * parameters and codes against them, then the options, and only then count the patterns. That
 * order matters, because the later size arithmetic divides by counts that the earlier checks have
 * shown not to be 0. The numerics' own check comes last. The first fault found ends the run, and
 * nothing is kept between calls.
 */
#include "api/checks.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "api/implementation.hpp"
#include "runtime/memory_limits.hpp"

namespace exlatent::detail {

namespace {

[[noreturn]] void invalid(const std::string& message, InputPlace place) {
  throw InvalidInput(message, std::move(place));
}

InputPlace in(std::string field, std::string other = {}) { return field_place(std::move(field), std::move(other)); }

// A fault of cell i of the J x K table `field`.
InputPlace cell(std::string field, std::size_t i, std::size_t n_class) {
  // The place holds indices from 0, while cell_name counts dimensions from 1. With 3 classes, cell
  // 7 is dimension 2, class 1 here and "dim 3, class 1" in the message.
  InputPlace place = in(std::move(field));
  place.dimension = i / n_class;
  place.class_index = i % n_class;
  return place;
}

std::string str(std::size_t v) { return std::to_string(v); }

// "dim 3, class 1" for flat cell index i of a J x K table.
std::string cell_name(std::size_t i, std::size_t n_class) {
  return "dim " + str(i / n_class + 1) + ", class " + str(i % n_class);
}

// Has to pass before a table's cells are read or named: cell() and cell_name() take for granted
// that the table is J rows of K values.
void check_cell_count(const char* name, std::size_t size, std::size_t n_dim, std::size_t n_class) {
  if (size != n_dim * n_class)
    invalid(std::string(name) + " has " + str(size) + " values; " + str(n_dim) + " dimensions x " +
                str(n_class) + " classes need " + str(n_dim * n_class),
            in(name));
}

void check_weight(const std::string& name, double w, InputPlace place) {
  // Zero passes, since a class may have no weight. Where a weight is a divisor, check_params
  // refuses 0 separately.
  if (!(std::isfinite(w) && w >= 0.0))
    invalid(name + " = " + format_real(w) + ": weights must be finite and not negative", std::move(place));
}

}  // namespace

std::string gib(double bytes) {
  char text[64];
  const double g = bytes / 1073741824.0;
  // K^J overflows a double long before it stops being absurd.
  if (!std::isfinite(g)) return "more than 1e299 GiB";
  // Below 10 GiB two significant digits are kept, then whole GiB, and from 1e9 up an exponent.
  // Without the exponent form a value near 1e300 would need some 300 digits and be cut off by the
  // 64-byte buffer.
  std::snprintf(text, sizeof text, g >= 1e9 ? "%.3g GiB" : g >= 10 ? "%.0f GiB" : "%.2g GiB", g);
  return text;
}

ProblemSize checked_size(std::size_t n_subj, std::size_t k, std::size_t n_dim, bool constrained,
                         const numerics::Numerics& numerics) {
  ProblemSize size;
  size.n_subj = n_subj;
  size.n_class = k;
  size.n_dim = n_dim;
  size.constrained = constrained;
  // Taken through the logarithm, so a huge K^J becomes a large or infinite double instead of a
  // wrapped integer. It serves for comparisons and for the reported need; the exact count comes
  // from pattern_count.
  const double patterns = std::exp(log_pattern_count(k, n_dim));
  // The bound of 9e18 lies under 2^63, about 9.22e18, so rounding in the exponential cannot let
  // through a product that overflows 64 bits. With K = 2 and J = 70, 2^70 is about 1.2e21 and
  // n_pattern keeps its initial value, which is no error for these numerics.
  if (!numerics.capabilities().enumerates_patterns) {
    // K^J only where a table of it can be indexed: nothing else is of that size.
    if (patterns * static_cast<double>(n_subj) < 9e18) size.n_pattern = pattern_count(k, n_dim);
    return size;
  }
  try {
    size.n_pattern = pattern_count(k, n_dim);
  } catch (const ResourceError& e) {
    // The message and the figures pass through unchanged; only the field is replaced, so that it
    // names the option a caller can change.
    ResourceShortfall facts = e.facts();
    facts.field = "numerics";  // factorised numerics enumerate no patterns
    throw ResourceError(e.what(), facts);
  }
  // Tested by division, because the product itself would wrap around. With 2^60 patterns, 15
  // subjects pass, but for 16 the quotient is 2^60 - 1 and the size is refused. n_subj must not be
  // 0 here, which check_observations ensures in both entry functions.
  if (size.n_pattern > std::numeric_limits<std::uint64_t>::max() / size.n_subj) {
    ResourceShortfall facts;
    facts.resource = Resource::PatternCount;
    facts.available = 18446744073709551615.0;
    facts.field = "numerics";
    facts.part = "table positions";
    facts.needed = patterns * static_cast<double>(n_subj);
    facts.statement = "K^J = " + str(k) + "^" + str(n_dim) + " patterns x " + str(size.n_subj) + " subjects overflow 64-bit table positions";
    throw ResourceError(facts.statement, facts);
  }
  return size;
}

namespace {

// An implementation that holds no rows holds a table only on request, and
// only where it fits in the machine; without it nothing of size K^J is made.
void check_unenumerated_table(const ProblemSize& size, bool keep_posterior, const char* job) {
  if (!keep_posterior) return;
  const std::string what =
      "K^J = " + str(size.n_class) + "^" + str(size.n_dim) + " patterns x " + str(size.n_subj) + " subjects";
  // Uses the logarithm and not size.n_pattern, which is not counted for a table too large to
  // index. 2^30 patterns x 1000 subjects x 8 bytes come to 8000 GiB. A product that overflows
  // becomes infinite and still fails the comparison with the limit.
  const double bytes =
      std::exp(log_pattern_count(size.n_class, size.n_dim)) * static_cast<double>(size.n_subj) * 8.0;
  const std::uint64_t memory = runtime::physical_memory_bytes();
  // A memory size of 0 counts as unknown; the limit then falls back to a bound near 2^63 bytes, so
  // that a table is not refused merely because the machine's memory could not be read.
  const double limit = memory != 0 ? static_cast<double>(memory) : 9.2e18;
  if (bytes <= limit) return;
  ResourceShortfall facts;
  facts.resource = Resource::Memory;
  facts.needed = bytes;
  facts.available = limit;
  facts.limit = "of this machine";
  facts.job = job;
  facts.part = "posterior table";
  facts.field = "keep_posterior";
  facts.statement = what + " need " + gib(bytes) + " for the posterior table, more than the " + gib(limit) +
                    " of this machine";
  throw ResourceError(facts.statement +
                          "; set keep_posterior = false: factorised numerics need no table for the fit, the "
                          "summaries or the per-dimension posteriors",
                      facts);
}

// Tests only that the request, the weights and the numerics agree with one another. The product
// background with empty weights passes, as nothing here demands that they be given.
void check_background(const Params& p, const numerics::Capabilities& can, Background background) {
  if (!can.product_background) {
    if (background == Background::Product)
      invalid(std::string("the product background needs factorised numerics: ") + can.name +
                  " have the exchangeable prior only",
              in("background", "numerics"));
    if (!p.background_weights.empty())
      invalid(std::string("background_weights are given, but ") + can.name +
                  " have the exchangeable prior only; use factorised numerics with the product background",
              in("background_weights", "numerics"));
  } else if (background == Background::Uniform && !p.background_weights.empty()) {
    invalid("background_weights are given, but the background asked for is uniform (the exchangeable prior); "
            "ask for the product background, or leave the weights empty",
            in("background_weights", "background"));
  }
}

void check_start_posterior(const ProblemSize& size, const FitOptions& o) {
  const auto table = o.start_posterior;
  if (o.order == Order::ExpectationFirst) {
    if (!table.empty())
      invalid("start_posterior is given, but the expectation-first order starts from the parameters",
              in("start_posterior", "order"));
    return;
  }
  // Needs the pattern count, so this function must run after checked_size. An empty table fails
  // here too: a maximisation-first fit has nothing else to start from.
  if (table.size() != size.table_entries())
    invalid("start_posterior has " + str(table.size()) + " values; " + str(size.n_subj) + " subjects x " +
                std::to_string(size.n_pattern) + " patterns need " + std::to_string(size.table_entries()),
            in("start_posterior"));
  // Summed in storage order, as the first weight update sums it.
  double total = 0.0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!(std::isfinite(table[i]) && table[i] >= 0.0)) {
      InputPlace place = in("start_posterior");
      // Rows are subjects and columns patterns. With 8 patterns, entry 19 is stored as subject 2
      // and printed as "subject 3, pattern 3".
      place.subject = i / size.n_pattern;
      invalid("start_posterior (subject " + str(i / size.n_pattern + 1) + ", pattern " +
                  str(i % size.n_pattern) + ") = " + format_real(table[i]) +
                  ": entries must be finite and not negative",
              std::move(place));
    }
    total = total + table[i];
  }
  // Entries that pass one by one can still fail together: all of them may be 0, or finite values
  // may add up to infinity. Either would spoil the division by the sum.
  if (!(total > 0.0) || !std::isfinite(total))
    invalid("start_posterior sums to " + format_real(total) + ": the first weight update divides by its sum",
            in("start_posterior"));
}

}  // namespace

void check_observations(const Observations& data, bool missing_allowed) {
  const std::size_t n = data.n_subjects, j = data.n_dims;
  if (n == 0) invalid("observations: n_subjects = 0; a fit needs at least 1 subject", in("observations"));
  if (j < 2)
    invalid("observations: n_dims = " + str(j) + "; the model needs at least 2 dimensions", in("observations"));
  // The division comes first so that a product n * j that wraps around cannot match the number of
  // values by accident. j is at least 2 by now, so the division is defined.
  if (n > std::numeric_limits<std::size_t>::max() / j || data.values.size() != n * j)
    invalid("observations: " + str(data.values.size()) + " values for " + str(n) + " subjects x " + str(j) +
                " dimensions (" + str(n * j) + " expected)",
            in("observations"));
  for (std::size_t i = 0; i < data.values.size(); ++i) {
    const double v = data.values[i];
    // Infinities are refused for all numerics; NaN passes only where it can stand for a missing
    // cell.
    if (std::isfinite(v) || (missing_allowed && std::isnan(v))) continue;
    // The second field is named for NaN alone, since choosing other numerics cures a missing cell
    // but not an infinite one.
    InputPlace place = in("observations", std::isnan(v) ? "numerics" : "");
    place.subject = i / j;
    place.dimension = i % j;
    invalid("observation (subject " + str(i / j + 1) + ", dimension " + str(i % j + 1) + ") is " + format_real(v) +
                (std::isnan(v) ? "; exact numerics need every cell observed: factorised numerics take NaN as "
                                 "a missing cell"
                               : ""),
            std::move(place));
  }
}

void check_class_count(std::size_t n_classes) {
  if (n_classes < 2)
    invalid("n_classes = " + str(n_classes) + "; the model needs at least 2 classes", in("n_classes"));
}

// Absent codes pass, as they select the unconstrained mode. Only their number is checked, not
// their values.
void check_sign_codes(const std::optional<std::vector<int>>& codes, std::size_t n_cells) {
  if (codes && codes->size() != n_cells)
    invalid("sign_codes has " + str(codes->size()) + " values; " + str(n_cells) + " cells expected",
            in("sign_codes"));
}

void check_params(const Params& p, std::size_t n_dim, bool constrained, bool holds_mass) {
  // K is whatever length pi_diag has, and the other tables are measured against it. With 3
  // dimensions, 2 values in pi_diag and 9 in mu, the fault is reported for mu, which would need 6.
  const std::size_t k = p.pi_diag.size();
  if (k < 2) invalid("pi_diag has " + str(k) + " values; the model needs at least 2 classes", in("pi_diag"));
  check_cell_count("mu", p.mu.size(), n_dim, k);
  check_cell_count("sigma2", p.sigma2.size(), n_dim, k);
  for (std::size_t c = 0; c < k; ++c) {
    InputPlace place = in("pi_diag");
    place.class_index = c;
    check_weight("pi_diag[class " + str(c) + "]", p.pi_diag[c], std::move(place));
  }
  check_weight("delta", p.delta, in("delta"));
  if (p.nondiagonal_mass) check_weight("nondiagonal_mass", *p.nondiagonal_mass, in("nondiagonal_mass"));
  // The constrained diagonal correction divides by delta.
  if (constrained && !holds_mass && p.delta == 0.0)
    invalid("delta = 0: constrained mode divides by delta, which must not be 0", in("delta", "sign_codes"));
  if (constrained && holds_mass && p.mass() == 0.0)
    invalid("nondiagonal_mass = 0: constrained mode divides by delta, which must not be 0",
            in("nondiagonal_mass", "sign_codes"));
  for (std::size_t i = 0; i < p.mu.size(); ++i)
    if (!std::isfinite(p.mu[i]))
      invalid("mu[" + cell_name(i, k) + "] = " + format_real(p.mu[i]) + ": means must be finite", cell("mu", i, k));
  // Stricter than the check of the weights: a variance of 0 is refused as well as a negative or
  // infinite one.
  for (std::size_t i = 0; i < p.sigma2.size(); ++i)
    if (!(std::isfinite(p.sigma2[i]) && p.sigma2[i] > 0.0))
      invalid("sigma2[" + cell_name(i, k) + "] = " + format_real(p.sigma2[i]) +
                  ": variances must be positive and finite",
              cell("sigma2", i, k));
}

ProblemSize check_fit_inputs(const Observations& data, const Params& start, const FitOptions& o) {
  const numerics::Numerics& numerics = implementation(o.numerics);
  const numerics::Capabilities can = numerics.capabilities();
  check_observations(data, can.missing_cells);
  const bool constrained = o.sign_codes.has_value();
  check_params(start, data.n_dims, constrained, can.holds_mass);
  // Read after check_params, which has shown K to be at least 2 and both tables to hold J x K
  // cells; the sign codes are then held to the same count.
  const std::size_t k = start.pi_diag.size();
  check_sign_codes(o.sign_codes, data.n_dims * k);
  if (o.max_iter < 0) invalid("max_iter = " + std::to_string(o.max_iter) + ": must be 0 or more", in("max_iter"));
  // An infinite tolerance would end every fit after one iteration as converged.
  if (!(o.tol >= 0.0 && std::isfinite(o.tol)))
    invalid("tol = " + format_real(o.tol) + ": must be a number >= 0 and finite", in("tol"));
  if (o.starts < 1) invalid("starts = " + std::to_string(o.starts) + ": must be 1 or more", in("starts"));
  check_background(start, can, o.background);
  if (o.null == NullModel::Empirical && !can.empirical_null)
    invalid(std::string("the empirical null needs factorised numerics: ") + can.name +
                " fix the null at mean 0 and variance 1",
            in("null", "numerics"));
  if (o.null == NullModel::Empirical && !o.sign_codes)
    invalid("the empirical null needs sign codes with a class coded 0: it fits the null class of each dimension",
            in("null", "sign_codes"));
  if (o.trace && !can.trace)
    invalid(std::string("a trace is written by exact numerics only: ") + can.name + " have no trace",
            in("trace", "numerics"));
  // Numerics without a start table refuse one in either order. For the others the order decides,
  // in check_start_posterior.
  if (!can.start_table && !o.start_posterior.empty())
    invalid(std::string("start_posterior is given, but ") + can.name +
                " start the maximisation-first order from one expectation step at the starting values",
            in("start_posterior", "numerics"));
  if (o.reduction && !can.shared_fit)
    invalid("a fit shared among processes (reduction) needs factorised numerics", in("reduction", "numerics"));
  // Limited to numerics that take a start table, where every start would begin from the same
  // table. For the others several starts may be combined with either order.
  if (can.start_table && o.starts > 1 && o.order == Order::MaximisationFirst)
    invalid("starts = " + std::to_string(o.starts) +
                ": several starts need the expectation-first order; a maximisation-first fit starts from "
                "its table",
            in("starts", "order"));

  const ProblemSize size = checked_size(data.n_subjects, k, data.n_dims, constrained, numerics);
  if (can.start_table) check_start_posterior(size, o);
  if (!can.enumerates_patterns) check_unenumerated_table(size, o.keep_posterior, "fit");
  // The problem points into the caller's data and options and copies nothing, so both must outlive
  // the check. Null codes go with the unconstrained mode.
  const numerics::Problem problem{data.values.data(), size, constrained,
                                  o.sign_codes ? o.sign_codes->data() : nullptr};
  // The last argument is false just for a fit shared through a reduction; an evaluation passes
  // true. The wrapper turns std::invalid_argument into InvalidInput, so callers meet one type for
  // bad input.
  engine_refusals([&] { numerics.check(problem, start, o.reduction == nullptr); });
  return size;
}

ProblemSize check_evaluation_inputs(const Observations& data, const Params& params,
                                    const EvaluationOptions& o, bool with_rows) {
  const numerics::Numerics& numerics = implementation(o.numerics);
  const numerics::Capabilities can = numerics.capabilities();
  check_observations(data, can.missing_cells);
  const bool constrained = o.sign_codes.has_value();
  check_params(params, data.n_dims, constrained && with_rows, can.holds_mass);
  const std::size_t k = params.pi_diag.size();
  check_sign_codes(o.sign_codes, data.n_dims * k);
  // The background is inferred from the weights, so uniform with weights cannot arise here. What
  // remains to be refused is weights given to numerics that have no product background.
  check_background(params, can, params.background_weights.empty() ? Background::Uniform : Background::Product);
  // With both flags set, the place names dimension_posteriors, the first one tested.
  if (!can.dimension_posteriors && (o.dimension_posteriors || o.keep_dimension_posteriors))
    invalid("per-dimension posteriors are computed by factorised numerics only",
            in(o.dimension_posteriors ? "dimension_posteriors" : "keep_dimension_posteriors", "numerics"));
  if (!can.dimension_posteriors && o.summaries)
    invalid("the summaries block by block are handed over by factorised numerics only", in("summaries", "numerics"));
  const ProblemSize size = checked_size(data.n_subjects, k, data.n_dims, constrained, numerics);
  // Without rows no posterior table is asked for, so keep_posterior is ignored and the memory
  // limit does not apply.
  if (!can.enumerates_patterns) check_unenumerated_table(size, with_rows && o.keep_posterior, "evaluation");
  const numerics::Problem problem{data.values.data(), size, constrained,
                                  o.sign_codes ? o.sign_codes->data() : nullptr};
  engine_refusals([&] { numerics.check(problem, params, true); });
  return size;
}

}  // namespace exlatent::detail
