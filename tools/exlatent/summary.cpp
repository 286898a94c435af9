#include <algorithm>
#include <cmath>
#include <numeric>

#include "fit_report.hpp"
#include "text.hpp"

namespace exlatent::cli {
namespace {

constexpr std::size_t shown_subjects = 10;

std::string clip(std::string s, std::size_t width) {
  if (s.size() > width) s = s.substr(0, width - 3) + "...";
  return s;
}

const char* sign_meaning(const std::optional<std::vector<int>>& signs, std::size_t k) {
  if (!signs) return "";
  switch ((*signs)[k]) {
    case -1: return " (<= 0)";
    case 0: return " (0, 1)";
    case 1: return " (>= 0)";
  }
  return "";
}

bool has_null_class(const std::optional<std::vector<int>>& signs) {
  return signs && std::find(signs->begin(), signs->end(), 0) != signs->end();
}

}  // namespace

void write_summary(std::FILE* out, const FitReport& r) {
  const FitResult& res = r.result;
  const Table& t = r.table;
  const std::size_t K = r.n_classes, J = t.n_dims;
  std::fprintf(out, "%s: %zu subjects x %zu dimensions, K = %zu, signs %s, %s numerics\n", r.data_name.c_str(),
               t.n_subjects, J, K, signs_text(r.class_signs).c_str(), word_of(r.settings.numerics));
  if (t.missing_cells > 0)
    std::fprintf(out, "%zu of %zu cells missing (%.2f%%)\n", t.missing_cells, t.n_subjects * J,
                 100.0 * double(t.missing_cells) / double(t.n_subjects * J));
  if (res.ending == Ending::Converged)
    std::fprintf(out, "converged after %d iterations (change below %g)\n", res.iterations, r.settings.tol);
  else
    std::fprintf(out, "not converged: stopped at the iteration cap of %d\n", res.iterations);
  std::fprintf(out, "log-likelihood %.6f, BIC %.2f, AIC %.2f (%zu free parameters)\n", res.loglik, res.bic,
               res.aic, res.n_free_parameters);
  if (!r.background_bics.empty()) {
    std::fprintf(out, "BIC by background:");
    for (const auto& [name, bic] : r.background_bics) std::fprintf(out, " %s %.2f", name.c_str(), bic);
    std::fprintf(out, "; kept %s\n", res.params.background_weights.empty() ? "uniform" : "product");
  }
  if (res.starts.size() > 1) {
    std::fprintf(out, "starts:");
    for (const StartReport& s : res.starts) std::fprintf(out, " %.6f", s.loglik);
    std::fputc('\n', out);
  }

  std::fprintf(out, "\n%-14s", "");
  for (std::size_t k = 0; k < K; ++k) {
    std::string head = r.class_names[k] + sign_meaning(r.class_signs, k);
    std::fprintf(out, "  %-20s", head.c_str());
  }
  std::fprintf(out, "\n%-14s", "dimension");
  for (std::size_t k = 0; k < K; ++k) std::fprintf(out, "  %9s %10s", "mean", "variance");
  std::fputc('\n', out);
  for (std::size_t j = 0; j < J; ++j) {
    std::fprintf(out, "%-14s", clip(tsv_cell(t.dim_names[j]), 14).c_str());
    for (std::size_t k = 0; k < K; ++k)
      std::fprintf(out, "  %9.4f %10.4f", res.params.mu[j * K + k], res.params.sigma2[j * K + k]);
    std::fputc('\n', out);
  }
  std::fprintf(out, "%-14s", "weight");
  for (std::size_t k = 0; k < K; ++k) std::fprintf(out, "  %-20.6f", res.params.pi_diag[k]);
  std::fprintf(out, "\nnon-diagonal mass %.6g: ", res.params.mass());
  if (res.params.delta > 0)
    std::fprintf(out, "delta %.6g on each of the %s non-diagonal patterns\n", res.params.delta,
                 real_text(std::pow(double(K), double(J)) - double(K)).c_str());
  else
    std::fprintf(out, "delta 10^%.4f on each of the %zu^%zu - %zu non-diagonal patterns\n", res.params.log10_delta(),
                 K, J, K);
  if (!res.params.background_weights.empty()) {
    std::fprintf(out, "background weights");
    for (double w : res.params.background_weights) std::fprintf(out, " %.6f", w);
    std::fputc('\n', out);
  }

  const SubjectSummaries& sub = res.subjects;
  if (sub.diagonal_posterior.size() != t.n_subjects * K)
    std::fprintf(out, "\nno iteration ran, so there are no posteriors: subjects.tsv holds its header only\n");
  else {
    const std::vector<std::size_t> classes = concordant_classes(r);
    std::vector<double> score(t.n_subjects, 0.0);
    std::vector<std::size_t> best_class(t.n_subjects, 0);
    for (std::size_t s = 0; s < t.n_subjects; ++s)
      for (std::size_t k : classes)
        if (sub.diagonal_posterior[s * K + k] > score[s]) {
          score[s] = sub.diagonal_posterior[s * K + k];
          best_class[s] = k;
        }
    std::vector<std::size_t> order(t.n_subjects);
    std::iota(order.begin(), order.end(), 0);
    const std::size_t shown = std::min(shown_subjects, order.size());
    std::partial_sort(order.begin(), order.begin() + shown, order.end(),
                      [&](std::size_t a, std::size_t b) { return score[a] > score[b] || (score[a] == score[b] && a < b); });
    std::size_t above_half = 0;
    for (double v : score) above_half += v > 0.5;
    // Without a null class a diagonal pattern is only "the same class
    // everywhere": nothing marks it as a signal shared across dimensions.
    if (has_null_class(r.class_signs))
      std::fprintf(out, "\n%zu subjects are concordant with posterior above 0.5; the most concordant:\n", above_half);
    else
      std::fprintf(out,
                   "\n%zu subjects are in the same class on every dimension with posterior above 0.5 (no class is "
                   "coded null, so this is not concordance); the most probable:\n",
                   above_half);
    std::fprintf(out, "  %-20s %-11s %s\n", "subject", "class", "posterior");
    for (std::size_t i = 0; i < shown; ++i) {
      const std::size_t s = order[i];
      std::string name = t.ids.empty() ? "line " + std::to_string(t.lines[s]) : tsv_cell(t.ids[s]);
      std::fprintf(out, "  %-20s %-11s %.6f\n", clip(name, 20).c_str(), r.class_names[best_class[s]].c_str(), score[s]);
    }
    if (!t.truth.empty()) {
      std::size_t agree = 0;
      for (std::size_t s = 0; s < t.n_subjects; ++s) {
        const std::span<const std::uint16_t> classes_s(sub.best_pattern.data() + s * J, J);
        agree += pattern_name(classes_s, r.class_names) == t.truth[s];
      }
      std::fprintf(out, "most probable pattern equals the truth column for %zu of %zu subjects (%.1f%%)\n", agree,
                   t.n_subjects, 100.0 * double(agree) / double(t.n_subjects));
    }
  }
}

}  // namespace exlatent::cli
