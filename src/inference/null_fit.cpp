// The null class's fit per dimension, from the per-dimension posteriors of
// the public posterior().
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "exlatent/exlatent.hpp"
#include "runtime/pool.hpp"

namespace exlatent {
namespace {

// The model's share of class k on any one dimension: pi_k + c (w_k - w_k^J)
// (the diagonal pattern and every non-diagonal pattern with class k there),
// normalised.
std::vector<double> class_shares(const Params& params) {
  const std::size_t K = params.n_classes(), J = params.n_dims();
  std::vector<double> share(K);
  std::vector<double> bw = params.background_weights;
  if (bw.size() != K) bw.assign(K, 1.0 / double(K));
  double sum_wj = 0;
  for (double v : bw) sum_wj += std::pow(v, double(J));
  const double c = J >= 2 && sum_wj < 1 ? params.mass() / (1 - sum_wj) : 0.0;
  double total = 0;
  for (std::size_t k = 0; k < K; ++k) total += share[k] = params.pi_diag[k] + c * (bw[k] - std::pow(bw[k], double(J)));
  for (double& v : share) v /= total;
  return share;
}

// Several classes coded 0 on dimension j: the null is their mixture, with
// the classes' shares. Its mean and sd, and its own share beyond 1.96 sd
// (0.05 for one normal null).
void mixture_null(const Params& params, const std::vector<int>& codes, std::size_t j, NullFit& f) {
  const std::size_t K = params.n_classes();
  const std::vector<double> all = class_shares(params);
  double total = 0, m = 0, v = 0;
  std::vector<double> share(K, 0.0);
  for (std::size_t k = 0; k < K; ++k)
    if (codes[j * K + k] == 0) {
      share[k] = all[k];
      total += share[k];
      m += share[k] * params.mu[j * K + k];
    }
  if (!(total > 0)) return;
  m /= total;
  for (std::size_t k = 0; k < K; ++k)
    if (share[k] > 0) {
      const double d = params.mu[j * K + k] - m;
      v += share[k] * (params.sigma2[j * K + k] + d * d);
    }
  f.mean = m;
  f.sd = std::sqrt(v / total);
  double beyond = 0;
  for (std::size_t k = 0; k < K; ++k)
    if (share[k] > 0) {
      const double s = std::sqrt(params.sigma2[j * K + k]), d = params.mu[j * K + k] - m;
      beyond += share[k] * 0.5 *
                (std::erfc((1.96 * f.sd - d) / (s * std::sqrt(2.0))) + std::erfc((1.96 * f.sd + d) / (s * std::sqrt(2.0))));
    }
  f.expected_tail_share = beyond / total;
}

}  // namespace

std::vector<NullFit> null_fit(const Observations& data, const Params& params, const std::vector<int>& sign_codes,
                              unsigned threads) {
  const std::size_t K = params.n_classes(), J = params.n_dims();
  std::vector<int> codes = sign_codes.size() == K ? dimension_sign_codes(sign_codes, J) : sign_codes;
  if (codes.size() != J * K)
    throw InvalidInput("null_fit: " + std::to_string(sign_codes.size()) + " sign codes; give one per class or J x K");
  std::vector<NullFit> out(J);
  for (std::size_t j = 0; j < J; ++j) {
    double m = 0, v = 0;
    std::size_t nulls = 0;
    for (std::size_t k = 0; k < K; ++k)
      if (codes[j * K + k] == 0) m += params.mu[j * K + k], v += params.sigma2[j * K + k], ++nulls;
    if (nulls == 0)
      throw InvalidInput("null_fit: no class is coded 0 (null) on dimension " + std::to_string(j + 1));
    out[j].mean = m / double(nulls);
    out[j].sd = std::sqrt(v / double(nulls));
    if (nulls > 1) mixture_null(params, codes, j, out[j]);
  }
  for (std::size_t j = 0; j < J; ++j) {
    out[j].nearest_signed = HUGE_VAL;
    for (std::size_t k = 0; k < K; ++k)
      if (codes[j * K + k] == -1 || codes[j * K + k] == 1)
        out[j].nearest_signed =
            std::min(out[j].nearest_signed, std::fabs(params.mu[j * K + k] - out[j].mean) / out[j].sd);
  }
  // Per dimension: the weight, the weighted sums about the null's mean, the
  // weight beyond 1.96 sd, and the cells within 1 sd with their non-null weight.
  struct Sums {
    double w = 0, s1 = 0, s2 = 0, tail = 0, central = 0, central_off = 0;
  };
  struct Band {
    double mean, sd, tail_from;
  };
  std::vector<Sums> sums(J);
  std::vector<Band> bands(J);
  std::vector<std::size_t> null_classes, null_from(J + 1, 0);  // the classes coded 0 on dimension j
  for (std::size_t j = 0; j < J; ++j) {
    bands[j] = {out[j].mean, out[j].sd, 1.96 * out[j].sd};
    for (std::size_t k = 0; k < K; ++k)
      if (codes[j * K + k] == 0) null_classes.push_back(k);
    null_from[j + 1] = null_classes.size();
  }
  EvaluationOptions options;
  options.numerics = Numerics::Factorised;
  options.threads = threads;
  options.keep_summaries = false;  // only the per-dimension posteriors are read
  options.dimension_posteriors = [&](std::size_t first, std::size_t count, std::span<const double> values) {
    // Added in subject order on this thread. A cell outside a band adds
    // +0.0, which leaves a sum of non-negative weights as it was: the same
    // sums as skipping it, without the branch.
    for (std::size_t i = 0; i < count; ++i) {
      const double* x = data.values.data() + (first + i) * J;
      const double* v = values.data() + i * J * K;
      for (std::size_t j = 0; j < J; ++j) {
        if (std::isnan(x[j])) continue;
        double p = 0;
        for (std::size_t c = null_from[j]; c < null_from[j + 1]; ++c) p += v[j * K + null_classes[c]];
        const Band& b = bands[j];
        Sums& a = sums[j];
        const double d = x[j] - b.mean;
        const bool in_tail = std::fabs(d) > b.tail_from, in_middle = std::fabs(d) < b.sd;
        a.w += p;
        a.s1 += p * d;
        a.s2 += p * d * d;
        a.tail += in_tail ? p : 0.0;
        a.central += in_middle ? 1.0 : 0.0;
        a.central_off += in_middle ? 1 - p : 0.0;
      }
    }
  };
  posterior(data, params, options);
  // The middle of each dimension's observations: the median and the
  // quartiles, order statistics of the column's observed values in subject
  // order, worked out a few dimensions side by side (one column copy each).
  std::vector<double> medians(J, 0.0), quartile_spreads(J, 0.0);
  std::vector<char> observed(J, 0);
  {
    constexpr unsigned kColumnsAtOnce = 4;
    const unsigned wanted = threads != 0 ? threads : available_cpus();
    runtime::Pool pool(unsigned(std::max<std::size_t>(1, std::min<std::size_t>({wanted, kColumnsAtOnce, J}))));
    std::vector<std::vector<double>> columns(pool.size());
    auto job = [&](std::size_t j, unsigned thread) {
      std::vector<double>& column = columns[thread];
      column.clear();
      column.reserve(data.n_subjects);
      for (std::size_t s = 0; s < data.n_subjects; ++s)
        if (!std::isnan(data.values[s * J + j])) column.push_back(data.values[s * J + j]);
      if (column.empty()) return;
      // The median's order statistic first; the quartiles' are then found
      // among the values above and below it alone.
      const auto index = [&](double q) { return std::size_t(q * double(column.size() - 1)); };
      const auto begin = column.begin();
      const std::size_t mid = index(0.5), upper = index(0.75), lower = index(0.25);
      std::nth_element(begin, begin + std::ptrdiff_t(mid), column.end());
      medians[j] = column[mid];
      std::nth_element(begin + std::ptrdiff_t(mid), begin + std::ptrdiff_t(upper), column.end());
      const double q75 = column[upper];
      if (lower < mid) std::nth_element(begin, begin + std::ptrdiff_t(lower), begin + std::ptrdiff_t(mid));
      const double q25 = column[lower];
      quartile_spreads[j] = (q75 - q25) / 1.349;
      observed[j] = 1;
    };
    pool.for_blocks(J, job);
  }
  for (std::size_t j = 0; j < J; ++j) {
    NullFit& f = out[j];
    if (observed[j]) {
      f.central_mean = medians[j];
      f.central_sd = quartile_spreads[j];
    }
    // The model's distribution of dimension j: each class with its share.
    const std::vector<double> share = class_shares(params);
    const auto model_quantile = [&](double q) {
      const auto cdf = [&](double x) {
        double p = 0;
        for (std::size_t k = 0; k < K; ++k)
          p += share[k] * 0.5 * std::erfc(-(x - params.mu[j * K + k]) / std::sqrt(2 * params.sigma2[j * K + k]));
        return p;
      };
      double lo = -1e3, hi = 1e3;
      for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        const double mid = 0.5 * (lo + hi);
        (cdf(mid) < q ? lo : hi) = mid;
      }
      return 0.5 * (lo + hi);
    };
    f.model_central_mean = model_quantile(0.5);
    f.model_central_sd = (model_quantile(0.75) - model_quantile(0.25)) / 1.349;
    const Sums& a = sums[j];
    f.cells = a.w;
    f.central_cells = a.central;
    f.central_nonnull = a.central > 0 ? a.central_off / a.central : 0.0;
    if (a.w <= 0) continue;
    const double shift = a.s1 / a.w;
    f.implied_mean = f.mean + shift;
    f.implied_sd = std::sqrt(std::max(0.0, a.s2 / a.w - shift * shift));
    f.tail_share = a.tail / a.w;
    judge_null_fit(f);
  }
  return out;
}

void judge_null_fit(NullFit& f) {
  f.misfit = f.absorbed = false;
  if (!(f.cells > 0)) return;
  const double shift = f.implied_mean - f.mean;
  // A signed class within one null sd of the null, or one that takes a
  // quarter of the null's middle: on data from the model with classes 1.5 sd
  // from the null, weighing 0.1 each, it is 1.5 sd and 14 %; a N(0.3, 1.25^2)
  // null fitted as N(0, 1) gives 0.8 sd and 40 %.
  f.absorbed = f.nearest_signed < 1 || f.central_nonnull > 0.25;
  // The tail share within 30 % of the null's own (0.035..0.065 for one
  // normal null).
  const double low = f.expected_tail_share == 0.05 ? 0.035 : 0.7 * f.expected_tail_share;
  const double high = f.expected_tail_share == 0.05 ? 0.065 : 1.3 * f.expected_tail_share;
  f.misfit = std::fabs(shift) > 0.1 * f.sd || std::fabs(f.implied_sd / f.sd - 1) > 0.1 || f.tail_share < low ||
             f.tail_share > high || std::fabs(f.central_mean - f.model_central_mean) > 0.1 * f.sd ||
             std::fabs(f.central_sd / f.model_central_sd - 1) > 0.1 || f.absorbed;
}

}  // namespace exlatent
