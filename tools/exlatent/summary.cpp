/*
 * Condenses a fit into a digest of its subjects and prints the readable report around it.
 * write_summary takes the digest held in the FitReport, or has subject_digest build one, and
 * passes it to the writers of the mass warning and the concordance section. subject_digest fills
 * either the concordance fields or the most probable classes, depending on whether the report
 * holds a concordance. Matrices are flat and row-major: an entry is at row * columns + column.
 */
#include <algorithm>
#include <cmath>
#include <numeric>

#include "fit_report.hpp"
#include "text.hpp"

namespace exlatent::cli {
namespace {

// Cuts to `width` bytes, the last three being dots: 16 bytes at width 14 become 11 and "...". The
// width must be at least 3, or the unsigned subtraction wraps.
std::string clip(std::string s, std::size_t width) {
  if (s.size() > width) s = s.substr(0, width - 3) + "...";
  return s;
}

// The words after a class name that tell how its sign code ties it to the null: -1 below, 0 the
// null itself, 1 above. A fitted null is named rather than given as 0, because its mean need not
// be 0. Without signs nothing is added.
const char* sign_meaning(const std::optional<std::vector<int>>& signs, std::size_t k, NullModel null) {
  if (!signs) return "";
  const bool fitted = null == NullModel::Empirical;
  switch ((*signs)[k]) {
    case -1: return fitted ? " (<= null)" : " (<= 0)";
    case 0: return fitted ? " (fitted)" : " (0, 1)";
    case 1: return fitted ? " (>= null)" : " (>= 0)";
  }
  return "";
}

// A fit that put (almost) no mass off the diagonal while subjects are, on
// their own dimensions, clearly in different classes: likely a poor optimum.
void write_mass_warning(std::FILE* out, const FitReport& r, const SubjectDigest& d) {
  const Params& p = r.result.params;
  // Written as a negation so that a NaN mass also returns here.
  if (!(p.mass() < 1e-6)) return;
  const std::size_t N = r.table.n_subjects, split = d.split;
  // At least 2% of the subjects must be split: of 1000 subjects, 19 give no warning and 21 do.
  if (double(split) < 0.02 * double(N)) return;
  std::fprintf(out, "warning: %s: try --starts 10 or a --start with a larger nondiagonal_mass\n",
               poor_optimum_statement(p.mass(), split, N).c_str());
  std::fprintf(stderr, "exlatent: the non-diagonal mass ended at %.3g while %zu subjects differ between dimensions\n",
               p.mass(), split);
}

// How each dimension's null fits, and what to do when it does not.
void write_null_fit(std::FILE* out, const FitReport& r) {
  if (r.null_fits.empty()) return;
  const bool fitted = r.null == NullModel::Empirical;
  std::fprintf(out, "\nthe null class on each dimension (%s); cells weighted by their null posterior:\n",
               fitted ? "fitted: --null empirical" : "fixed at N(0, 1): --null theoretical");
  std::fprintf(out, "%-14s %9s %8s %11s %14s %17s %17s\n", "dimension", "null mean", "null sd", "implied sd",
               "beyond 1.96 sd", "median data/model", "spread data/model");
  for (std::size_t j = 0; j < r.null_fits.size(); ++j) {
    const NullFit& f = r.null_fits[j];
    const std::string name = clip(tsv_cell(r.table.dim_names[j]), 14);
    std::fprintf(out, "%-14s %9.3f %8.3f %11.3f %13.1f%% %8.2f/%-8.2f %8.2f/%-8.2f%s\n", name.c_str(), f.mean, f.sd,
                 f.implied_sd, 100 * f.tail_share, f.central_mean, f.model_central_mean, f.central_sd,
                 f.model_central_sd, f.misfit ? "  misfit" : "");
  }
  // More than one class coded 0 makes the null a mixture, whose share beyond 1.96 sd is not the
  // normal 5%, so the note below needs the expected shares of the fits.
  std::size_t nulls = 0;
  if (r.class_signs) nulls = std::size_t(std::count(r.class_signs->begin(), r.class_signs->end(), 0));
  if (nulls > 1) {
    // Both start at the far end of the 0 to 1 range of a share, so the first fit replaces them.
    double low = 1, high = 0;
    for (const NullFit& f : r.null_fits)
      low = std::min(low, f.expected_tail_share), high = std::max(high, f.expected_tail_share);
    char share[40];
    // A range is printed from a gap of 0.05 percentage points up, as less hardly shows at one
    // decimal: 0.0500 and 0.0512 give "5.0-5.1%", while 0.0500 and 0.0503 give "5.0%".
    if (high - low >= 0.0005) std::snprintf(share, sizeof share, "%.1f-%.1f%%", 100 * low, 100 * high);
    else std::snprintf(share, sizeof share, "%.1f%%", 100 * low);
    std::fprintf(out,
                 "(the null is a scale mixture of %zu classes coded 0: its mean and sd are the mixture's, which puts "
                 "%s beyond 1.96 sd; the spread is the interquartile range / 1.349)\n",
                 nulls, share);
  } else {
    std::fprintf(out, "(5.0%% of a normal null lies beyond 1.96 sd; the spread is the interquartile range / 1.349)\n");
  }
  // Clipped as in the table above, so that the advice names a dimension just as its row does.
  std::vector<std::string> names;
  for (const std::string& d : r.table.dim_names) names.push_back(clip(tsv_cell(d), 14));
  for (const NullAdvice& a : null_fit_advice(r.null_fits, names, r.null, nulls)) {
    const char* remedy = a.remedy == NullAdvice::Remedy::EmpiricalNull    ? "; fit again with --null empirical"
                         : a.remedy == NullAdvice::Remedy::TwoNullClasses ? "; try --null-classes 2"
                                                                          : "";
    std::fprintf(out, "%s%s\n", a.statement.c_str(), remedy);
  }
}

// Concordant subjects at the FDR level, and replication when asked for.
void write_concordance(std::FILE* out, const FitReport& r, const SubjectDigest& d) {
  const double level = r.fdr_level;
  const std::size_t n = d.listed, up = d.listed_up;
  std::fprintf(out, "\nconcordant at a Bayesian FDR of %g: %zu subjects, %zu up and %zu down", level, n, up, n - up);
  // The FDR of the list times its length is the expected number of false entries: 200 subjects at
  // 0.04 give about 8.0.
  if (n > 0) std::fprintf(out, " (about %.1f of them false)", d.list_fdr * double(n));
  std::fprintf(out, "%s\n", r.settings.fdr ? ", in concordant.tsv" : "; --fdr LEVEL writes the list to concordant.tsv");
  // Counted subject by subject from the local FDR, unlike the list above, whose size comes from
  // the ranking; the two numbers can differ.
  std::fprintf(out, "%zu subjects have a local FDR of at most %g each\n", d.below_level, level);
  std::fprintf(out, "the most concordant:\n  %-20s %-9s %-11s %-11s %s\n", "subject", "direction", "posterior",
               "local FDR", "list FDR");
  for (const SubjectDigest::Concordant& c : d.most_concordant)
    std::fprintf(out, "  %-20s %-9s %-11.6f %-11.3g %.3g\n", clip(c.name, 20).c_str(), c.direction > 0 ? "up" : "down",
                 c.posterior, c.local_fdr, c.running_fdr);
  // subject_digest sets this count only when settings.replicated is set, and the dereference below
  // relies on that.
  if (d.replicated_listed)
    std::fprintf(out, "non-null in at least %d of their observed dimensions at a Bayesian FDR of %g: %zu subjects, in "
                 "replicated.tsv\n", *r.settings.replicated, level, *d.replicated_listed);
}

}  // namespace

// Gathers what the report says about subjects, with at most `shown` of them by name. The truth
// flag and the split count are set before the early return, so they hold even without posteriors;
// the other fields then keep their defaults.
SubjectDigest subject_digest(const FitReport& r, std::size_t shown) {
  SubjectDigest out;
  const Table& t = r.table;
  const Params& p = r.result.params;
  const SubjectSummaries& sub = r.result.subjects;
  out.truth = !t.truth.empty();
  out.split = diagonal_check(Observations{t.values, t.n_subjects, t.n_dims}, p).split_subjects;
  const std::size_t N = t.n_subjects, J = t.n_dims, K = r.n_classes;
  // Posteriors exist either in memory, as a full N x K matrix, or as already streamed rows, which
  // count unless the fit ended in a numerical breakdown.
  out.posteriors = sub.diagonal_posterior.size() == N * K ||
                   (r.streamed_subjects && r.result.ending != Ending::NumericalBreakdown);
  if (!out.posteriors) return out;
  const auto name_of = [&](std::size_t s) {
    return t.ids.empty() ? "line " + std::to_string(t.lines[s]) : tsv_cell(t.ids[s]);
  };
  if (r.concordance) {
    out.concordance = true;
    const Concordance& c = *r.concordance;
    const double level = r.fdr_level;
    // `order` ranks the subjects and the list is its first `listed` entries. running_fdr goes by
    // rank, while direction, up, down and local_fdr go by subject; mixing the two indices would
    // pair a subject with another's numbers.
    out.listed = c.list_size(level);
    for (std::size_t i = 0; i < out.listed; ++i) out.listed_up += c.direction[c.order[i]] > 0;
    // The running FDR at the last listed rank is that of the whole list: for 3 subjects, entry 2.
    // An empty list has no such entry.
    if (out.listed > 0) out.list_fdr = c.running_fdr[out.listed - 1];
    for (double v : c.local_fdr) out.below_level += v <= level;
    for (std::size_t i = 0; i < std::min(shown, c.order.size()); ++i) {
      const std::size_t s = c.order[i];
      out.most_concordant.push_back({name_of(s), c.direction[s], c.direction[s] > 0 ? c.up[s] : c.down[s],
                                     c.local_fdr[s], c.running_fdr[i]});
    }
    if (r.settings.replicated && !c.replicated.empty()) {
      const std::size_t R = std::size_t(*r.settings.replicated);
      std::vector<double> lfdr(N);
      // Column R - 1 holds the posterior of being non-null in at least R dimensions, and its
      // complement serves as a local FDR to rank. With J = 3 and R = 2, subject 4 reads entry 13.
      // R must lie from 1 to J, or the index leaves the subject's row.
      for (std::size_t s = 0; s < N; ++s) lfdr[s] = 1.0 - c.replicated[s * J + R - 1];
      out.replicated_listed = ranked_list(lfdr, level).size;
    }
  } else {
    // Without a null class a diagonal pattern is only "the same class
    // everywhere": nothing marks it as a signal shared across dimensions.
    std::vector<double> score(N, 0.0);
    std::vector<std::size_t> best_class(N, 0);
    // The strict comparison keeps the lower class on a tie.
    for (std::size_t s = 0; s < N; ++s)
      for (std::size_t k = 0; k < K; ++k)
        if (sub.diagonal_posterior[s * K + k] > score[s]) {
          score[s] = sub.diagonal_posterior[s * K + k];
          best_class[s] = k;
        }
    std::vector<std::size_t> order(N);
    std::iota(order.begin(), order.end(), 0);
    const std::size_t n_shown = std::min(shown, order.size());
    // Only the first n_shown places are put in order, which spares a full sort. Equal scores go by
    // subject index, so the same fit lists the same subjects in the same order.
    std::partial_sort(order.begin(), order.begin() + n_shown, order.end(), [&](std::size_t a, std::size_t b) {
      return score[a] > score[b] || (score[a] == score[b] && a < b);
    });
    for (double v : score) out.above_half += v > 0.5;
    for (std::size_t i = 0; i < n_shown; ++i)
      out.most_probable.push_back({order[i], name_of(order[i]), best_class[order[i]], score[order[i]]});
  }
  // Streamed subjects take the agreement counted while they were streamed, and return before the
  // loop below reads best_pattern.
  if (r.streamed_subjects) {
    out.truth_agree = r.streamed_truth_agree.value_or(0);
    return out;
  }
  // The condition on out.truth skips the loop when the table has no truth column, where t.truth[s]
  // would have no entry.
  for (std::size_t s = 0; s < N && out.truth; ++s) {
    const std::span<const std::uint16_t> classes_s(sub.best_pattern.data() + s * J, J);
    out.truth_agree += pattern_name(classes_s, r.class_names) == t.truth[s];
  }
  return out;
}

// Prints the report from top to bottom: data and convergence, model choice, starts, parameters,
// then the null fit, warnings and subjects. Sections that depend on optional results are left out
// when those are empty.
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
  std::fprintf(out, "log-likelihood %.6f, BIC %.2f, ICL %.2f, AIC %.2f (%zu free parameters)\n", res.loglik,
               res.bic, r.icl, res.aic, res.n_free_parameters);
  if (!r.models.empty()) {
    std::fprintf(out, "\n%3s %16s %6s %14s %14s %14s %6s  %s\n", "K", "log-likelihood", "params", "BIC", "ICL", "AIC",
                 "iter", "ending");
    for (const FitReport::ModelRow& m : r.models)
      std::fprintf(out, "%3zu %16.4f %6zu %14.2f %14.2f %14.2f %6d  %s%s\n", m.n_classes, m.loglik,
                   m.n_free_parameters, m.bic,
                   m.icl, m.aic, m.iterations, ending_text(m.ending), m.n_classes == K ? "  <- kept" : "");
    std::fprintf(out, "kept K = %zu, the lowest %s\n\n", K, r.settings.select == Selection::Bic ? "BIC" : "ICL");
  }
  if (!r.background_bics.empty()) {
    std::fprintf(out, "BIC by background:");
    for (const auto& [name, bic] : r.background_bics) std::fprintf(out, " %s %.2f", name.c_str(), bic);
    std::fprintf(out, "; kept %s\n", res.params.background_weights.empty() ? "uniform" : "product");
  }
  if (r.start_choice && r.start_choice->chosen != 0) {
    // Said only where the quantile rule alone would have started elsewhere.
    const StartChoice& c = *r.start_choice;
    // Candidate 0 is the quantile rule's own start, the baseline whose log-likelihood is printed
    // last.
    const StartCandidate& chosen = c.candidates[c.chosen];
    std::fprintf(out,
                 "started from class placement %s with non-diagonal mass %g: the best of %zu candidate starts after "
                 "%d iterations on %zu subjects (log-likelihood %.4f there; the quantile rule %.4f)\n",
                 chosen.placement.c_str(), chosen.nondiagonal_mass, c.candidates.size(), c.iterations, c.subjects,
                 chosen.loglik, c.candidates[0].loglik);
  }
  if (res.starts.size() > 1) {
    std::fprintf(out, "starts:");
    for (const StartReport& s : res.starts) std::fprintf(out, " %.6f", s.loglik);
    std::fputc('\n', out);
  }

  std::fprintf(out, "\n%-14s", "");
  for (std::size_t k = 0; k < K; ++k) {
    std::string head = r.class_names[k] + sign_meaning(r.class_signs, k, r.null);
    std::fprintf(out, "  %-20s", head.c_str());
  }
  std::fprintf(out, "\n%-14s", "dimension");
  // A mean of 9, a blank and a variance of 10 fill the 20 characters of the class heading above
  // and of the weight below; change one width and the columns no longer line up.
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
  // Of the K^J patterns, K have one class throughout, which leaves 9 - 3 = 6 for K = 3 and J = 2.
  // With many dimensions delta can underflow to 0: at K = 3 and J = 700, a mass of 0.1 gives about
  // 10^-335, below the smallest double. The logarithm and the unevaluated count still print then.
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
  // A digest already in the report is used as it stands; otherwise it is computed here, before the
  // mass warning that needs its split count.
  const SubjectDigest d = r.digest ? *r.digest : subject_digest(r);
  write_null_fit(out, r);
  write_mass_warning(out, r, d);

  if (!d.posteriors)
    std::fprintf(out, "\nno iteration ran, so there are no posteriors: subjects.tsv holds its header only\n");
  else {
    if (d.concordance) {
      write_concordance(out, r, d);
    } else {
      std::fprintf(out,
                   "\n%zu subjects are in the same class on every dimension with posterior above 0.5 (no class is "
                   "coded 0, so there is no null to measure a shared signal against); the most probable:\n",
                   d.above_half);
      std::fprintf(out, "  %-20s %-11s %s\n", "subject", "class", "posterior");
      for (const SubjectDigest::Probable& p : d.most_probable)
        std::fprintf(out, "  %-20s %-11s %.6f\n", clip(p.name, 20).c_str(), r.class_names[p.cls].c_str(), p.posterior);
    }
    // Reached only with posteriors, since without them truth_agree was never counted and would
    // read as no agreement at all.
    if (d.truth)
      std::fprintf(out, "most probable pattern equals the truth column for %zu of %zu subjects (%.1f%%)\n", d.truth_agree,
                   t.n_subjects, 100.0 * double(d.truth_agree) / double(t.n_subjects));
  }
}

}  // namespace exlatent::cli
