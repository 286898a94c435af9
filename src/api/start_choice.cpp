// choose_start(): the default start chosen among candidates that place the
// classes and weigh the non-diagonal patterns differently, each run for a few
// iterations on a fixed sample of subjects; the fit runs from the best.
#include <algorithm>
#include <cmath>
#include <string>

#include "api/checks.hpp"
#include "api/starts.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent {

namespace {

constexpr int screen_iterations = 10;
// The candidates run on at most this many cells (and never fewer than
// screen_floor subjects): at J = 4 16384 subjects, at J = 20 3276, from
// J = 32 on 2048.
constexpr std::size_t screen_cells = std::size_t{1} << 16;
constexpr std::size_t screen_floor = 2048;

// A candidate: the placement, 0 for the quantile rule of default_start or
// the level of the lowest class's mean in each column (the highest at
// 1 - level, the others evenly between), and the non-diagonal mass.
struct Candidate {
  double level;
  double mass;
};
constexpr Candidate candidates[] = {{0.0, 0.5}, {0.0, 0.01}, {0.05, 0.01}, {0.005, 0.01}};

// Quantile p of the observed (non-NaN) values of a column, linear between
// order statistics; `v` is reordered.
double quantile(std::vector<double>& v, double p) {
  const std::size_t last = v.size() - 1;
  const double at = p * static_cast<double>(last);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const std::size_t hi = std::min(lo + 1, last);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double below = v[lo];
  const double above = hi == lo ? below : *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(hi), v.end());
  return below + (above - below) * (at - static_cast<double>(lo));
}

// The subjects the candidates run on: every m-th of default_start's sample,
// so that a fit shared among processes, which gathers that sample, screens
// the same subjects. Their values, row-major.
std::vector<double> screen_sample(const Observations& data) {
  const std::size_t J = data.n_dims, spacing = default_start_spacing(data.n_subjects);
  const std::size_t in_sample = (data.n_subjects + spacing - 1) / spacing;
  const std::size_t most = std::max(screen_floor, screen_cells / J);
  const std::size_t every = (in_sample + most - 1) / most;
  std::vector<double> out;
  out.reserve((in_sample / every + 1) * J);
  for (std::size_t i = 0; i < in_sample; i += every) {
    const double* row = data.values.data() + i * spacing * J;
    out.insert(out.end(), row, row + J);
  }
  return out;
}

// The tails placement: on dimension j class k's mean at the column's
// quantile level + (1 - 2 level) k / (K - 1), every variance the square of
// the column's interquartile range / 1.349 (a spread that the tails do not
// widen). A column with fewer than two observed cells keeps `base`'s values.
Params tails_start(const Params& base, const std::vector<double>& values, std::size_t J, double level) {
  Params p = base;
  const std::size_t K = p.n_classes(), n = values.size() / J;
  std::vector<double> column;
  for (std::size_t j = 0; j < J; ++j) {
    column.clear();
    for (std::size_t s = 0; s < n; ++s)
      if (const double x = values[s * J + j]; !std::isnan(x)) column.push_back(x);
    if (column.size() < 2) continue;
    const double iqr = quantile(column, 0.75) - quantile(column, 0.25);
    const double spread = iqr / 1.349;
    const double v = spread > 0 ? spread * spread : base.sigma2[j * K];
    for (std::size_t k = 0; k < K; ++k) {
      const double at = level + (1 - 2 * level) * static_cast<double>(k) / static_cast<double>(K - 1);
      p.mu[j * K + k] = quantile(column, at);
      p.sigma2[j * K + k] = v > 0 ? v : 1.0;
    }
  }
  return p;
}

void set_mass(Params& p, double mass, std::size_t J) {
  const std::size_t K = p.n_classes();
  p.nondiagonal_mass = mass;
  p.delta = delta_of_mass(mass, K, J);
  p.pi_diag.assign(K, (1 - mass) / static_cast<double>(K));
}

std::string placement_name(double level) {
  if (level == 0) return "quantiles";
  std::string s = numerics::format_real(level);
  return "tails " + s;
}

}  // namespace

StartChoice choose_start(const Observations& data, std::size_t n_classes, const FitOptions& options) {
  const Params quantile_rule = default_start(data, n_classes, options.sign_codes);
  const std::size_t J = data.n_dims;
  const std::vector<double> values = screen_sample(data);
  const Observations screen{values, values.size() / J, J};

  FitOptions o;
  o.order = Order::ExpectationFirst;
  o.max_iter = screen_iterations;
  o.tol = options.tol;
  o.sign_codes = options.sign_codes;
  o.numerics = Numerics::Factorised;
  // Both backgrounds start from one start: the candidates run under the
  // uniform one.
  o.background = options.background == Background::Both ? Background::Uniform : options.background;
  o.null = options.sign_codes ? options.null : NullModel::Theoretical;
  o.threads = options.threads;
  o.keep_posterior = false;

  StartChoice choice;
  choice.subjects = screen.n_subjects;
  choice.iterations = screen_iterations;
  std::vector<Params> starts;
  for (const auto [level, mass] : candidates) {
    Params p;
    if (level == 0) {
      p = quantile_rule;
      if (mass != 0.5) set_mass(p, mass, J);
    } else {
      p = tails_start(quantile_rule, values, J, level);
      set_mass(p, mass, J);
      detail::apply_sign_codes(p, options.sign_codes);
    }
    StartCandidate c{placement_name(level), mass, 0.0, Ending::NumericalBreakdown};
    try {
      const FitResult r = fit(screen, p, o);
      c.loglik = r.loglik;
      c.ending = r.ending;
    } catch (const InvalidInput&) {
      // A start this placement cannot make on these data: left out.
    }
    choice.candidates.push_back(std::move(c));
    starts.push_back(std::move(p));
  }
  // The highest log-likelihood among the candidates that did not break down,
  // the earliest on a tie; the quantile rule when every one broke down (the
  // fit then reports the breakdown as from default_start).
  for (std::size_t i = 0; i < choice.candidates.size(); ++i) {
    const StartCandidate& c = choice.candidates[i];
    if (c.ending == Ending::NumericalBreakdown) continue;
    const StartCandidate& best = choice.candidates[choice.chosen];
    if (best.ending == Ending::NumericalBreakdown || c.loglik > best.loglik) choice.chosen = i;
  }
  choice.start = std::move(starts[choice.chosen]);
  return choice;
}

}  // namespace exlatent
