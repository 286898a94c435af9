#include "api/thread_count.hpp"

#include <algorithm>

#include "runtime/cpu_budget.hpp"
#include "exlatent/exlatent.hpp"
#include "factorised/reduction.hpp"

namespace exlatent::detail {

unsigned automatic_threads(const ProblemSize& size, unsigned cpus, Numerics numerics) {
  if (numerics == Numerics::Factorised) {
    const std::size_t blocks =
        (size.n_subj + factorised::kSubjectsPerBlock - 1) / factorised::kSubjectsPerBlock;
    return static_cast<unsigned>(
        std::min<std::size_t>(std::size_t{std::max(cpus, 1u)}, std::max<std::size_t>(1, blocks)));
  }
  const std::size_t by_subjects = std::max<std::size_t>(1, size.n_subj / kSubjectsPerThread);
  return static_cast<unsigned>(std::min<std::size_t>(
      {std::size_t{std::max(cpus, 1u)}, std::size_t{kThreadCap}, by_subjects}));
}

unsigned fit_threads(unsigned requested, const ProblemSize& size, Numerics numerics) {
  if (requested != 0) return requested;
  return automatic_threads(size, runtime::cpu_budget::available_cpus(), numerics);
}

}  // namespace exlatent::detail

namespace exlatent {

unsigned available_cpus() { return runtime::cpu_budget::available_cpus(); }

}  // namespace exlatent
