#include "api/checks.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "factorised/numerics.hpp"
#include "runtime/memory_limits.hpp"

namespace exlatent::detail {

namespace {

[[noreturn]] void invalid(const std::string& message) { throw InvalidInput(message); }

std::string str(std::size_t v) { return std::to_string(v); }

// "dim 3, class 1" for flat cell index i of a J x K table.
std::string cell_name(std::size_t i, std::size_t n_class) {
  return "dim " + str(i / n_class + 1) + ", class " + str(i % n_class);
}

void check_cell_count(const char* name, std::size_t size, std::size_t n_dim, std::size_t n_class) {
  if (size != n_dim * n_class)
    invalid(std::string(name) + " has " + str(size) + " values; " + str(n_dim) + " dimensions x " +
            str(n_class) + " classes need " + str(n_dim * n_class));
}

void check_weight(const std::string& name, double w) {
  if (!(std::isfinite(w) && w >= 0.0))
    invalid(name + " = " + format_real(w) + ": weights must be finite and not negative");
}

}  // namespace

std::string gib(double bytes) {
  char text[64];
  const double g = bytes / 1073741824.0;
  // K^J overflows a double long before it stops being absurd.
  if (!std::isfinite(g)) return "more than 1e299 GiB";
  std::snprintf(text, sizeof text, g >= 1e9 ? "%.3g GiB" : g >= 10 ? "%.0f GiB" : "%.2g GiB", g);
  return text;
}

namespace {

// The checked shape of data with K classes; sizes that overflow 64 bits are
// refused.
ProblemSize problem_size(const Observations& data, std::size_t k, bool constrained) {
  ProblemSize size;
  size.n_subj = data.n_subjects;
  size.n_class = k;
  size.n_dim = data.n_dims;
  size.n_pattern = pattern_count(k, data.n_dims);
  size.constrained = constrained;
  if (size.n_pattern > std::numeric_limits<std::uint64_t>::max() / size.n_subj)
    throw ResourceError("K^J = " + str(k) + "^" + str(size.n_dim) + " patterns x " +
                        str(size.n_subj) + " subjects overflow 64-bit table positions");
  return size;
}

// Factorised mode holds a table only on request, and only where it fits;
// without it nothing of size K^J is made.
void check_factorised_table(std::size_t n_subj, std::size_t k, std::size_t n_dim, bool keep_posterior,
                            const char* option) {
  if (!keep_posterior) return;
  const std::string what = "K^J = " + str(k) + "^" + str(n_dim) + " patterns x " + str(n_subj) + " subjects";
  const double bytes = std::exp(log_pattern_count(k, n_dim)) * static_cast<double>(n_subj) * 8.0;
  const std::uint64_t memory = runtime::physical_memory_bytes();
  const double limit = memory != 0 ? static_cast<double>(memory) : 9.2e18;
  if (!(bytes <= limit))
    throw ResourceError(what + " need " + gib(bytes) + " for the posterior table, more than the " +
                        gib(limit) + " of this machine; set " + option +
                        " = false: Numerics::Factorised needs no table for the fit, the summaries or "
                        "the per-dimension posteriors");
}

// The factorised shape: K^J only where a table of it can be indexed.
ProblemSize factorised_size(const Observations& data, std::size_t k, bool constrained) {
  ProblemSize size;
  size.n_subj = data.n_subjects;
  size.n_class = k;
  size.n_dim = data.n_dims;
  size.constrained = constrained;
  const double patterns = std::exp(log_pattern_count(k, data.n_dims));
  if (patterns * static_cast<double>(data.n_subjects) < 9e18) size.n_pattern = pattern_count(k, data.n_dims);
  return size;
}

void check_background(const Params& p, Numerics numerics, Background background) {
  if (numerics == Numerics::Exact) {
    if (background == Background::Product)
      invalid("Background::Product needs Numerics::Factorised: exact numerics have the exchangeable prior only");
    if (!p.background_weights.empty())
      invalid("background_weights are given, but exact numerics have the exchangeable prior only; use "
              "Numerics::Factorised with Background::Product");
  } else if (background == Background::Uniform && !p.background_weights.empty()) {
    invalid("background_weights are given, but FitOptions::background is Uniform (the exchangeable prior); "
            "set Background::Product, or leave the weights empty");
  }
}

void check_start_posterior(const ProblemSize& size, const FitOptions& o) {
  const auto table = o.start_posterior;
  if (o.order == Order::ExpectationFirst) {
    if (!table.empty())
      invalid("start_posterior is given, but Order::ExpectationFirst starts from the parameters");
    return;
  }
  if (table.size() != size.table_entries())
    invalid("start_posterior has " + str(table.size()) + " values; " + str(size.n_subj) +
            " subjects x " + std::to_string(size.n_pattern) + " patterns need " +
            std::to_string(size.table_entries()));
  // Summed in storage order, as the first weight update sums it.
  double total = 0.0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!(std::isfinite(table[i]) && table[i] >= 0.0))
      invalid("start_posterior (subject " + str(i / size.n_pattern + 1) + ", pattern " +
              str(i % size.n_pattern) + ") = " + format_real(table[i]) +
              ": entries must be finite and not negative");
    total = total + table[i];
  }
  if (!(total > 0.0) || !std::isfinite(total))
    invalid("start_posterior sums to " + format_real(total) +
            ": the first weight update divides by its sum");
}

}  // namespace

void check_observations(const Observations& data, bool missing_allowed) {
  const std::size_t n = data.n_subjects, j = data.n_dims;
  if (n == 0) invalid("observations: n_subjects = 0; a fit needs at least 1 subject");
  if (j < 2) invalid("observations: n_dims = " + str(j) + "; the model needs at least 2 dimensions");
  if (n > std::numeric_limits<std::size_t>::max() / j || data.values.size() != n * j)
    invalid("observations: " + str(data.values.size()) + " values for " + str(n) + " subjects x " +
            str(j) + " dimensions (" + str(n * j) + " expected)");
  for (std::size_t i = 0; i < data.values.size(); ++i) {
    const double v = data.values[i];
    if (std::isfinite(v) || (missing_allowed && std::isnan(v))) continue;
    invalid("observation (subject " + str(i / j + 1) + ", dimension " + str(i % j + 1) + ") is " +
            format_real(v) +
            (std::isnan(v) ? "; exact numerics need every cell observed: Numerics::Factorised takes NaN as "
                             "a missing cell"
                           : ""));
  }
}

void check_class_count(std::size_t n_classes) {
  if (n_classes < 2)
    invalid("n_classes = " + str(n_classes) + "; the model needs at least 2 classes");
}

void check_sign_codes(const std::optional<std::vector<int>>& codes, std::size_t n_cells) {
  if (codes && codes->size() != n_cells)
    invalid("sign_codes has " + str(codes->size()) + " values; " + str(n_cells) + " cells expected");
}

void check_params(const Params& p, std::size_t n_dim, bool constrained, Numerics numerics) {
  const std::size_t k = p.pi_diag.size();
  if (k < 2) invalid("pi_diag has " + str(k) + " values; the model needs at least 2 classes");
  check_cell_count("mu", p.mu.size(), n_dim, k);
  check_cell_count("sigma2", p.sigma2.size(), n_dim, k);
  for (std::size_t c = 0; c < k; ++c) check_weight("pi_diag[class " + str(c) + "]", p.pi_diag[c]);
  check_weight("delta", p.delta);
  if (p.nondiagonal_mass) check_weight("nondiagonal_mass", *p.nondiagonal_mass);
  // The constrained diagonal correction divides by delta.
  if (constrained && numerics == Numerics::Exact && p.delta == 0.0)
    invalid("delta = 0: constrained mode divides by delta, which must not be 0");
  if (constrained && numerics == Numerics::Factorised && p.mass() == 0.0)
    invalid("nondiagonal_mass = 0: constrained mode divides by delta, which must not be 0");
  for (std::size_t i = 0; i < p.mu.size(); ++i)
    if (!std::isfinite(p.mu[i]))
      invalid("mu[" + cell_name(i, k) + "] = " + format_real(p.mu[i]) + ": means must be finite");
  for (std::size_t i = 0; i < p.sigma2.size(); ++i)
    if (!(std::isfinite(p.sigma2[i]) && p.sigma2[i] > 0.0))
      invalid("sigma2[" + cell_name(i, k) + "] = " + format_real(p.sigma2[i]) +
              ": variances must be positive and finite");
}

ProblemSize check_fit_inputs(const Observations& data, const Params& start, const FitOptions& o) {
  const bool factorised = o.numerics == Numerics::Factorised;
  check_observations(data, factorised);
  const bool constrained = o.sign_codes.has_value();
  check_params(start, data.n_dims, constrained, o.numerics);
  const std::size_t k = start.pi_diag.size();
  check_sign_codes(o.sign_codes, data.n_dims * k);
  if (o.max_iter < 0) invalid("max_iter = " + std::to_string(o.max_iter) + ": must be 0 or more");
  // An infinite tolerance would end every fit after one iteration as converged.
  if (!(o.tol >= 0.0 && std::isfinite(o.tol)))
    invalid("tol = " + format_real(o.tol) + ": must be a number >= 0 and finite");
  if (o.starts < 1) invalid("starts = " + std::to_string(o.starts) + ": must be 1 or more");
  check_background(start, o.numerics, o.background);
  if (o.null == NullModel::Empirical && !factorised)
    invalid("NullModel::Empirical needs Numerics::Factorised: exact numerics fix the null at mean 0 and variance 1");
  if (o.null == NullModel::Empirical && !o.sign_codes)
    invalid("NullModel::Empirical needs sign codes with a class coded 0: it fits the null class of each dimension");
  if (factorised) {
    if (o.trace) invalid("a trace is written by Numerics::Exact only: factorised numerics have no trace");
    if (!o.start_posterior.empty())
      invalid("start_posterior is given, but Numerics::Factorised starts the maximisation-first order from "
              "one expectation step at the starting values");
    const ProblemSize size = factorised_size(data, k, constrained);
    check_factorised_table(size.n_subj, k, size.n_dim, o.keep_posterior, "keep_posterior");
    engine_refusals([&] {
      factorised::check(factorised::problem_of(data, k), factorised::parameters_of(start), o.reduction == nullptr);
    });
    return size;
  }
  if (o.reduction) invalid("a fit shared among processes (FitOptions::reduction) needs Numerics::Factorised");
  if (o.starts > 1 && o.order == Order::MaximisationFirst)
    invalid("starts = " + std::to_string(o.starts) +
            ": several starts need Order::ExpectationFirst; a MaximisationFirst fit starts from "
            "its table");

  const ProblemSize size = problem_size(data, k, constrained);
  check_start_posterior(size, o);
  return size;
}

ProblemSize check_evaluation_inputs(const Observations& data, const Params& params,
                                    const EvaluationOptions& o, bool with_rows) {
  const bool factorised = o.numerics == Numerics::Factorised;
  check_observations(data, factorised);
  const bool constrained = o.sign_codes.has_value();
  check_params(params, data.n_dims, constrained && with_rows, o.numerics);
  const std::size_t k = params.pi_diag.size();
  check_sign_codes(o.sign_codes, data.n_dims * k);
  check_background(params, o.numerics,
                   params.background_weights.empty() ? Background::Uniform : Background::Product);
  if (factorised) {
    const ProblemSize size = factorised_size(data, k, constrained);
    check_factorised_table(size.n_subj, k, size.n_dim, with_rows && o.keep_posterior, "keep_posterior");
    engine_refusals([&] { factorised::check(factorised::problem_of(data, k), factorised::parameters_of(params)); });
    return size;
  }
  if (o.dimension_posteriors || o.keep_dimension_posteriors)
    invalid("per-dimension posteriors are computed by Numerics::Factorised only");
  const ProblemSize size = problem_size(data, k, constrained);
  return size;
}

}  // namespace exlatent::detail
