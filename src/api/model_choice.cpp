// The choices every interface makes the same way: the null a fit uses when
// none is asked for, and the number of classes kept among several fits.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "api/implementation.hpp"
#include "exlatent/exlatent.hpp"

namespace exlatent {

NullModel default_null(Numerics numerics, const std::optional<std::vector<int>>& sign_codes,
                       std::size_t n_classes) {
  if (!detail::implementation(numerics).capabilities().empirical_null || !sign_codes || n_classes == 0 ||
      sign_codes->empty() || sign_codes->size() % n_classes != 0)
    return NullModel::Theoretical;
  // Every dimension's row of codes holds a 0: each has a null class to fit.
  for (auto row = sign_codes->begin(); row != sign_codes->end(); row += std::ptrdiff_t(n_classes))
    if (std::find(row, row + std::ptrdiff_t(n_classes), 0) == row + std::ptrdiff_t(n_classes))
      return NullModel::Theoretical;
  return NullModel::Empirical;
}

ModelRow model_row(const Observations& data, const FitResult& result, unsigned threads) {
  ModelRow row;
  row.n_classes = result.params.n_classes();
  row.loglik = result.loglik;
  row.n_free_parameters = result.n_free_parameters;
  row.bic = result.bic;
  row.aic = result.aic;
  row.icl = result.bic + 2 * classification_entropy(data, result.params, threads);
  row.iterations = result.iterations;
  row.ending = result.ending;
  return row;
}

std::size_t select_model(std::span<const ModelRow> rows, Selection select) {
  if (rows.empty()) throw InvalidInput("select_model: no models to choose among", InputPlace{"rows", std::nullopt, std::nullopt, std::nullopt, ""});
  const auto score = [select](const ModelRow& r) { return select == Selection::Bic ? r.bic : r.icl; };
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (score(rows[i]) < score(rows[best])) best = i;
  return best;
}

}  // namespace exlatent
