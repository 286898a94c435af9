// Posteriors of events that span many patterns, summed by products over the
// dimensions instead of by enumerating the K^J patterns.
//
// Every non-diagonal pattern P has the prior weight c * prod_j w[P_j]: the
// uniform background is w = 1/K; the product background its fitted weights;
// c = mass / (1 - sum_k w_k^J) makes the non-diagonal patterns sum to the
// mass. Summing c * prod_j w f over every pattern of an event that constrains
// each dimension on its own is a product of per-dimension sums; it counts the
// diagonal patterns of the event with c * w_k^J, which is replaced by their
// own weight pi_k. A missing cell has density 1 and no constraint, so its
// dimension adds sum_k w_k = 1 and nothing to the diagonal terms.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <system_error>

#include "exlatent/exlatent.hpp"
#include "runtime/pool.hpp"

namespace exlatent {
namespace {

constexpr double log_two_pi = 1.8378770664093454836;

struct Model {
  std::size_t K = 0, J = 0;
  std::vector<double> log_w;       // K
  std::vector<double> diag;        // K: pi_k - c w_k^J, the diagonal weight beyond the background's
  double log_c = -std::numeric_limits<double>::infinity();  // no non-diagonal mass: -inf
  std::vector<int> codes;          // J x K
};

Model model_of(const Params& p, const std::vector<int>& sign_codes) {
  Model m;
  m.K = p.n_classes();
  m.J = p.n_dims();
  const std::size_t K = m.K, J = m.J;
  if (K < 2 || p.mu.size() != J * K || p.sigma2.size() != J * K)
    throw InvalidInput("concordance: the parameters need K >= 2 weights and J x K means and variances");
  for (std::size_t c = 0; c < J * K; ++c)
    if (!std::isfinite(p.mu[c]) || !(p.sigma2[c] > 0) || !std::isfinite(p.sigma2[c]))
      throw InvalidInput("concordance: dimension " + std::to_string(c / K + 1) + ", class " + std::to_string(c % K) +
                         ": the mean must be finite and the variance positive");
  if (sign_codes.size() == K)
    for (std::size_t j = 0; j < J; ++j) m.codes.insert(m.codes.end(), sign_codes.begin(), sign_codes.end());
  else if (sign_codes.size() == J * K)
    m.codes = sign_codes;
  else
    throw InvalidInput("concordance: " + std::to_string(sign_codes.size()) + " sign codes; give one per class (" +
                       std::to_string(K) + ") or J x K (" + std::to_string(J * K) + ")");
  for (std::size_t j = 0; j < J; ++j) {
    bool null_class = false;
    for (std::size_t k = 0; k < K; ++k) null_class |= m.codes[j * K + k] == 0;
    if (!null_class)
      throw InvalidInput("concordance: no class is coded 0 (null) on dimension " + std::to_string(j + 1) +
                         ": concordance and replication are measured against a null class; fit with a class coded 0");
  }

  std::vector<double> w = p.background_weights;
  if (w.empty()) w.assign(K, 1.0 / double(K));
  if (w.size() != K) throw InvalidInput("concordance: background_weights needs one weight per class");
  double sum_wj = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    m.log_w.push_back(std::log(w[k]));
    sum_wj += std::exp(double(J) * m.log_w[k]);
  }
  const double mass = p.mass();
  if (J >= 2 && mass > 0 && sum_wj < 1) m.log_c = std::log(mass) - std::log1p(-sum_wj);
  for (std::size_t k = 0; k < K; ++k) {
    const double background = std::isfinite(m.log_c) ? std::exp(m.log_c + double(J) * m.log_w[k]) : 0.0;
    m.diag.push_back(p.pi_diag[k] - background);
  }
  return m;
}

// Each subject's answers, from its row alone.
struct SubjectWork {
  const Model& m;
  const Params& p;
  bool replication;
  std::vector<double> logf, poly, next;

  // Fills up/down/lfdr/observed (and the replicated row) for one subject.
  void run(std::span<const double> x, double& up, double& down, std::size_t& observed, double* replicated) {
    const std::size_t K = m.K, J = m.J;
    logf.assign(J * K, 0.0);
    std::vector<double> diag_log(K, 0.0);  // sum over observed j of log f_jk
    std::vector<bool> all_up(K, true), all_down(K, true), all_nonnull(K, true);
    // log sum_k w f over every class, the up classes, the down classes, the null classes.
    double log_all = 0, log_up = 0, log_down = 0;
    std::vector<double> null_share;  // per observed dimension: share of the null classes
    observed = 0;
    for (std::size_t j = 0; j < J; ++j) {
      if (std::isnan(x[j])) continue;
      ++observed;
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < K; ++k) {
        const double s2 = p.sigma2[j * K + k], d = x[j] - p.mu[j * K + k];
        const double lf = -0.5 * (log_two_pi + std::log(s2) + d * d / s2);
        logf[j * K + k] = lf;
        diag_log[k] += lf;
        top = std::max(top, m.log_w[k] + lf);
        const int code = m.codes[j * K + k];
        all_up[k] = all_up[k] && code == 1;
        all_down[k] = all_down[k] && code == -1;
        all_nonnull[k] = all_nonnull[k] && code != 0;
      }
      double s_all = 0, s_up = 0, s_down = 0, s_null = 0;
      for (std::size_t k = 0; k < K; ++k) {
        const double v = std::exp(m.log_w[k] + logf[j * K + k] - top);
        const int code = m.codes[j * K + k];
        s_all += v;
        if (code == 1) s_up += v;
        if (code == -1) s_down += v;
        if (code == 0) s_null += v;
      }
      log_all += top + std::log(s_all);
      log_up += top + std::log(s_up);  // -inf when no class is up here
      log_down += top + std::log(s_down);
      null_share.push_back(s_null / s_all);
    }
    if (observed == 0) {
      up = down = 0;
      if (replication) std::fill(replicated, replicated + J, 0.0);
      return;
    }
    // Everything in units of exp(shift), the largest log term.
    double shift = std::isfinite(m.log_c) ? m.log_c + log_all : -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < K; ++k) shift = std::max(shift, diag_log[k]);
    const auto scaled = [&](double log_value) { return std::exp(log_value - shift); };
    double total = std::isfinite(m.log_c) ? scaled(m.log_c + log_all) : 0.0;
    up = std::isfinite(m.log_c) ? scaled(m.log_c + log_up) : 0.0;
    down = std::isfinite(m.log_c) ? scaled(m.log_c + log_down) : 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double d = m.diag[k] * scaled(diag_log[k]);
      total += d;
      if (all_up[k]) up += d;
      if (all_down[k]) down += d;
    }
    up = std::clamp(up / total, 0.0, 1.0);
    down = std::clamp(down / total, 0.0, 1.0);
    if (!replication) return;

    // The number of non-null observed dimensions under the non-diagonal
    // part: a polynomial in t, one factor (null + non-null t) per dimension.
    poly.assign(observed + 1, 0.0);
    poly[0] = 1.0;
    std::size_t degree = 0;
    for (double q : null_share) {
      next.assign(degree + 2, 0.0);
      for (std::size_t m_ = 0; m_ <= degree; ++m_) {
        next[m_] += poly[m_] * q;
        next[m_ + 1] += poly[m_] * (1.0 - q);
      }
      ++degree;
      std::copy(next.begin(), next.end(), poly.begin());
    }
    const double nondiag = std::isfinite(m.log_c) ? scaled(m.log_c + log_all) : 0.0;
    for (double& v : poly) v *= nondiag;
    for (std::size_t k = 0; k < K; ++k) {
      const double d = m.diag[k] * scaled(diag_log[k]);
      // A diagonal pattern is non-null on all its observed dimensions or on
      // none, unless the codes differ between dimensions.
      std::size_t count = 0;
      for (std::size_t j = 0; j < J; ++j)
        if (!std::isnan(x[j])) count += m.codes[j * K + k] != 0;
      poly[count] += d;
    }
    double tail = 0.0;
    for (std::size_t r = J; r >= 1; --r) {
      if (r <= observed) tail += poly[r];
      replicated[r - 1] = std::clamp(tail / total, 0.0, 1.0);
    }
  }
};

}  // namespace

RankedList ranked_list(std::span<const double> local_fdr, double level) {
  RankedList out;
  out.order.resize(local_fdr.size());
  std::iota(out.order.begin(), out.order.end(), std::size_t{0});
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](std::size_t a, std::size_t b) { return local_fdr[a] < local_fdr[b]; });
  out.running_fdr.resize(local_fdr.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < out.order.size(); ++i) {
    sum += local_fdr[out.order[i]];
    out.running_fdr[i] = sum / double(i + 1);
    if (out.running_fdr[i] <= level) out.size = i + 1;
  }
  return out;
}

std::size_t Concordance::list_size(double level) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < running_fdr.size(); ++i)
    if (running_fdr[i] <= level) n = i + 1;
  return n;
}

Concordance concordance(const Observations& data, const Params& params, const ConcordanceOptions& options) {
  const Model m = model_of(params, options.sign_codes);
  const std::size_t N = data.n_subjects, J = data.n_dims;
  if (J != m.J) throw InvalidInput("concordance: the data have " + std::to_string(J) + " dimensions, the parameters " +
                                   std::to_string(m.J));
  if (data.values.size() != N * J) throw InvalidInput("concordance: the data hold " + std::to_string(data.values.size()) +
                                                      " values, not N x J = " + std::to_string(N * J));
  for (std::size_t c = 0; c < N * J; ++c)
    if (std::isinf(data.values[c]))
      throw InvalidInput("concordance: subject " + std::to_string(c / J + 1) + ", dimension " +
                         std::to_string(c % J + 1) + " is infinite");
  Concordance out;
  out.up.resize(N);
  out.down.resize(N);
  out.observed.resize(N);
  if (options.replication) out.replicated.resize(N * J);

  unsigned threads = options.threads ? options.threads : available_cpus();
  threads = unsigned(std::max<std::size_t>(1, std::min<std::size_t>(threads, N / 256)));
  const auto part = [&](std::size_t first, std::size_t last) {
    SubjectWork work{m, params, options.replication, {}, {}, {}};
    for (std::size_t s = first; s < last; ++s)
      work.run(data.values.subspan(s * J, J), out.up[s], out.down[s], out.observed[s],
               options.replication ? out.replicated.data() + s * J : nullptr);
  };
  // Blocks of subjects on the runtime's pool: every subject's values are its
  // own, so the thread count changes nothing, and an exception (no memory for
  // a block's work) comes back from here.
  constexpr std::size_t kBlock = 256;
  try {
    runtime::Pool pool(threads);
    auto job = [&](std::size_t b, unsigned) { part(b * kBlock, std::min(N, (b + 1) * kBlock)); };
    pool.for_blocks((N + kBlock - 1) / kBlock, job);
  } catch (const std::system_error& e) {
    // A thread that cannot start (no room for its stack, a process limit):
    // the pool has joined those it started.
    ResourceShortfall facts;
    facts.resource = Resource::Threads;
    facts.needed = threads;
    facts.threads = threads;
    facts.job = "concordance";
    facts.field = "threads";
    facts.cause = e.code().message();
    facts.statement = "cannot start " + std::to_string(threads) + " worker threads for the concordance: " + facts.cause;
    throw ResourceError(facts.statement + "; ask for fewer threads", facts);
  } catch (const std::bad_alloc&) {
    ResourceShortfall facts;
    facts.resource = Resource::Memory;
    facts.threads = threads;
    facts.job = "concordance";
    facts.statement = "not enough memory for the concordance of " + std::to_string(N) + " subjects x " +
                      std::to_string(J) + " dimensions on " + std::to_string(threads) + " threads";
    throw ResourceError(facts.statement, facts);
  }

  out.local_fdr.resize(N);
  out.direction.resize(N);
  for (std::size_t s = 0; s < N; ++s) {
    out.local_fdr[s] = out.observed[s] ? std::clamp(1.0 - out.up[s] - out.down[s], 0.0, 1.0) : 1.0;
    out.direction[s] = out.observed[s] == 0 ? 0 : out.up[s] >= out.down[s] ? 1 : -1;
  }
  RankedList list = ranked_list(out.local_fdr, 0.0);
  out.order = std::move(list.order);
  out.running_fdr = std::move(list.running_fdr);
  return out;
}

}  // namespace exlatent
