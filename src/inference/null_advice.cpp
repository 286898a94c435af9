// null_fit_advice(): the null diagnostic's findings in words, so that the
// command's summary and the packages say the same.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace exlatent {
namespace {

// The separator is left out while the result is still empty, so none leads the list.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

// The findings come in a fixed order: heavy tails, signed classes taking up the null, then the
// general misfit. An empty result means there is nothing to report. Names and fits are matched by
// position, hence the size check.
std::vector<NullAdvice> null_fit_advice(std::span<const NullFit> fits, std::span<const std::string> names,
                                        NullModel null, std::size_t null_classes) {
  if (names.size() != fits.size())
    throw InvalidInput("null_fit_advice: " + std::to_string(names.size()) + " dimension names for " +
                           std::to_string(fits.size()) + " dimensions",
                       InputPlace{"dimension_names", std::nullopt, std::nullopt, std::nullopt, ""});
  const bool fitted = null == NullModel::Empirical;
  std::vector<NullAdvice> out;
  // A fitted normal null with more of its cells in the tails than 5 %, by
  // more than three binomial errors of its cells' count: the data's null
  // has heavier tails, and null subjects there are called concordant.
  if (fitted && null_classes == 1) {
    // With several null classes this finding is skipped, as its remedy is to go to two.
    std::vector<std::string> heavy;
    for (std::size_t j = 0; j < fits.size(); ++j) {
      const NullFit& f = fits[j];
      // The margin shrinks as cells grow: 475 cells give an error of 0.01 and a limit of 0.08,
      // 47500 cells give 0.001 and 0.053. Testing the cells first avoids dividing by zero.
      if (f.cells > 0 && f.tail_share > 0.05 + 3 * std::sqrt(0.05 * 0.95 / f.cells)) heavy.push_back(names[j]);
    }
    if (!heavy.empty())
      out.push_back({"heavy tails: more than 5% of the null cells lie beyond 1.96 null sd on " + joined(heavy, ", ") +
                         ", so the local FDRs of subjects in the tails are too low",
                     NullAdvice::Remedy::TwoNullClasses});
  }
  std::vector<std::string> misfits, absorbed;
  for (std::size_t j = 0; j < fits.size(); ++j) {
    const NullFit& f = fits[j];
    // judge_null_fit() sets misfit wherever it sets absorbed, so an absorbed dimension lands in
    // both lists.
    if (f.misfit) misfits.push_back(names[j]);
    if (f.absorbed) {
      char what[160];
      // The size bound cuts an overlong text instead of overrunning the buffer. central_nonnull is
      // a fraction, so 0.4 prints as 40%.
      std::snprintf(what, sizeof what,
                    " (a signed class %.2f null sd from the null; %.0f%% of the cells within 1 sd of it called signed)",
                    f.nearest_signed, 100 * f.central_nonnull);
      absorbed.push_back(names[j] + what);
    }
  }
  // Returns `out` rather than an empty list, because a heavy-tail finding may already be in it.
  // Absorbed dimensions are not lost here, since they are misfits too.
  if (misfits.empty()) return out;
  if (!absorbed.empty())
    out.push_back({"signed classes take up the null on " + joined(absorbed, "; ") +
                       ": the null of these data is wider than the one fitted or shifted from it" +
                       (fitted ? " (or the classes lie too close to the null to be told from it)" : "") +
                       ", and null subjects are called concordant",
                   NullAdvice::Remedy::None});
  // Follows the absorbed finding rather than replacing it, so a dimension can be named in both.
  // Fitting the null is a remedy only where it was held at N(0, 1); once fitted, the advice is
  // just to read the FDRs with care.
  if (!fitted)
    out.push_back({"the N(0, 1) null does not fit " + joined(misfits, ", ") +
                       ": the signed classes take up null cells and the local FDRs are too low",
                   NullAdvice::Remedy::EmpiricalNull});
  else
    out.push_back({"the fitted normal null does not describe " + joined(misfits, ", ") +
                       " well (heavier or lighter tails, or a skew): read the FDRs as approximate there",
                   NullAdvice::Remedy::None});
  return out;
}

}  // namespace exlatent
