#include "factorised/passes.hpp"

#include <algorithm>
#include <cmath>

namespace exlatent::factorised {

Passes::Passes(const Problem& problem, Crew& crew)
    : problem_(problem),
      crew_(crew),
      layout_{problem.n_class, problem.n_class * problem.n_dim},
      sums_(block_count(problem.n_subj), layout_.width()),
      logliks_(block_count(problem.n_subj), 1),
      first_bad_(block_count(problem.n_subj)) {
  scratch_.reserve(crew.size());
  for (unsigned i = 0; i < crew.size(); ++i) scratch_.emplace_back(problem.n_class, problem.n_dim);
}

PassResult Passes::run(const ModelTerms& t, const PassRequest& request) {
  const std::size_t K = problem_.n_class, J = problem_.n_dim, N = problem_.n_subj;
  const SumLayout L = layout_;
  auto job = [&](std::size_t block, unsigned thread) {
    SubjectScratch& s = scratch_[thread];
    double* row = request.posterior_sums ? sums_.row(block) : logliks_.row(block);
    std::fill(row, row + (request.posterior_sums ? L.width() : 1), 0.0);
    std::size_t bad = kNoSubject;
    const std::size_t first = block * kSubjectsPerBlock;
    const std::size_t last = std::min(N, first + kSubjectsPerBlock);
    double* diagonal_posterior = s.factor.data();  // free after the forward sweep
    for (std::size_t subj = first; subj < last; ++subj) {
      const double* xs = problem_.x + subj * J;
      const SubjectTerms terms = forward_sweep(t, xs, s);
      const double ll = terms.loglik;
      if (!std::isfinite(ll) && bad == kNoSubject) bad = subj;
      row[L.loglik()] += ll;
      if (request.loglik_out) request.loglik_out[subj] = ll;
      if (!request.posterior_sums) continue;
      for (std::size_t k = 0; k < K; ++k) {
        diagonal_posterior[k] = request.diagonal_loglik
                                    ? std::exp(s.diagonal_log[k] - request.diagonal_loglik[subj])
                                    : terms.posterior_of(s.diagonal_log[k]);
        row[L.diagonal(k)] += diagonal_posterior[k];
      }
      const double nondiagonal_posterior = terms.posterior_of(terms.log_nondiagonal);
      row[L.nondiagonal()] += nondiagonal_posterior;
      // Divided by an earlier likelihood, a diagonal posterior can exceed
      // every double (a subject whose likelihood grew by e^710 or more).
      double subject_total = nondiagonal_posterior;
      for (std::size_t k = 0; k < K; ++k) subject_total += diagonal_posterior[k];
      if (!std::isfinite(subject_total) && bad == kNoSubject) bad = subj;
      double* class_dims = row + L.class_dimensions(0);
      double* mass = row + L.mass(0);
      double* m1 = row + L.moment1(0);
      double* m2 = row + L.moment2(0);
      backward_sweep(t, terms, ll, s, [&](std::size_t j, std::size_t k, double nondiagonal) {
        class_dims[k] += nondiagonal;
        const double xv = xs[j];
        if (std::isnan(xv)) return;
        const std::size_t cell = j * K + k;
        const double m = diagonal_posterior[k] + nondiagonal;
        const double dx = xv - t.centre[cell];
        mass[cell] += m;
        m1[cell] += m * dx;
        m2[cell] += (m * dx) * dx;
      });
    }
    first_bad_[block] = bad;
  };
  crew_.for_blocks(sums_.blocks(), job);
  std::size_t bad = kNoSubject;
  for (std::size_t b : first_bad_) bad = std::min(bad, b);
  BlockSums& sums = request.posterior_sums ? sums_ : logliks_;
  sums.reduce();
  return {sums.row(0)[L.loglik()], bad};
}

}  // namespace exlatent::factorised
