// The lists users came for: concordant subjects and subjects replicated in at
// least R dimensions, each cut where its Bayesian FDR reaches the level.
#include <algorithm>

#include "commands.hpp"
#include "fit_report.hpp"
#include "text.hpp"

namespace exlatent::cli {

// Absent codes (no sign constraints) and an empty list both give false; -1,0,1 gives true.
bool has_null_class(const std::optional<std::vector<int>>& class_signs) {
  return class_signs && std::find(class_signs->begin(), class_signs->end(), 0) != class_signs->end();
}

void write_concordant_tsv(std::FILE* out, const FitReport& r) {
  std::fprintf(out, "%s\tdirection\tposterior\tlocal_fdr\trunning_fdr\n", id_header(r.table).c_str());
  // The header is already written, so a fit without a concordance leaves a table with no rows, not
  // an empty file.
  if (!r.concordance) return;
  const Concordance& c = *r.concordance;
  const std::size_t n = c.list_size(r.fdr_level);
  for (std::size_t i = 0; i < n; ++i) {
    // Two indexings meet here: order and running_fdr go by rank i, while direction, up, down and
    // local_fdr go by subject s. Mixing them would print another subject's numbers.
    const std::size_t s = c.order[i];
    std::fprintf(out, "%s\t%s\t%s\t%s\t%s\n", subject_label(r.table, s).c_str(), c.direction[s] > 0 ? "up" : "down",
                 real_text(c.direction[s] > 0 ? c.up[s] : c.down[s]).c_str(), real_text(c.local_fdr[s]).c_str(),
                 real_text(c.running_fdr[i]).c_str());
  }
}

void write_replicated_tsv(std::FILE* out, const FitReport& r) {
  std::fprintf(out, "%s\tobserved\tposterior\tlocal_fdr\trunning_fdr\n", id_header(r.table).c_str());
  if (!r.concordance || !r.settings.replicated || r.concordance->replicated.empty()) return;
  const Concordance& c = *r.concordance;
  const std::size_t N = r.table.n_subjects, J = r.table.n_dims, R = std::size_t(*r.settings.replicated);
  std::vector<double> lfdr(N);
  // Each subject owns J consecutive values, and the one at R - 1 is the posterior of at least R
  // dimensions. With J = 4 and R = 2, subject 3 reads element 3*4 + 2 - 1 = 13. R must lie in 1 to
  // J, or the index falls into a neighbour's row.
  for (std::size_t s = 0; s < N; ++s) lfdr[s] = 1.0 - c.replicated[s * J + R - 1];
  // The list is ranked here for the R asked for, so its order is separate from that of the
  // concordant list.
  const RankedList list = ranked_list(lfdr, r.fdr_level);
  for (std::size_t i = 0; i < list.size; ++i) {
    const std::size_t s = list.order[i];
    std::fprintf(out, "%s\t%zu\t%s\t%s\t%s\n", subject_label(r.table, s).c_str(), c.observed[s],
                 real_text(c.replicated[s * J + R - 1]).c_str(), real_text(lfdr[s]).c_str(),
                 real_text(list.running_fdr[i]).c_str());
  }
}

// One row per fitted K, in the order r.models holds them, with no mark on the one kept. The
// header's names and the format's fields must stay in the same order.
void write_models_tsv(std::FILE* out, const FitReport& r) {
  std::fputs("K\tloglik\tfree_parameters\tbic\ticl\taic\titerations\tending\n", out);
  for (const FitReport::ModelRow& m : r.models)
    std::fprintf(out, "%zu\t%s\t%zu\t%s\t%s\t%s\t%d\t%s\n", m.n_classes, real_text(m.loglik).c_str(), m.n_free_parameters,
                 real_text(m.bic).c_str(), real_text(m.icl).c_str(), real_text(m.aic).c_str(), m.iterations,
                 ending_text(m.ending));
}

}  // namespace exlatent::cli
