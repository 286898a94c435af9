// Per-subject summaries of posterior rows, gathered one row at a time so that
// a fit that does not keep its table can still produce them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exlatent/exlatent.hpp"

namespace exlatent::numerics {

class SummaryBuilder {
 public:
  SummaryBuilder(std::size_t n_subj, std::size_t n_class, std::size_t n_dim, std::uint64_t n_pattern);

  // Row of subject s (0-based): n_pattern posteriors in pattern-index order.
  // Rows may come in any order and from several threads for distinct s.
  void add_row(std::size_t s, const double* row);
  SubjectSummaries take() { return std::move(out_); }

 private:
  std::size_t n_class_, n_dim_;
  std::uint64_t n_pattern_;
  std::uint64_t diagonal_step_;  // index of diagonal k is k * (K^J - 1) / (K - 1)
  SubjectSummaries out_;
};

}  // namespace exlatent::numerics
