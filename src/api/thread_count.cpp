/*
 * Settles a fit's thread count: a nonzero request passes through unchanged, and only 0 leads to
 * the CPU count and the cap.
 */
#include "api/thread_count.hpp"

#include <algorithm>

#include "api/implementation.hpp"
#include "exlatent/exlatent.hpp"
#include "runtime/cpu_budget.hpp"

namespace exlatent::detail {

unsigned automatic_threads(const ProblemSize& size, unsigned cpus, Numerics numerics) {
  // A CPU count of 0 becomes 1 before the cap applies; 8 CPUs under a cap of 3 give 3.
  return std::min(std::max(cpus, 1u), implementation(numerics).useful_threads(size.n_subj));
}

unsigned fit_threads(unsigned requested, const ProblemSize& size, Numerics numerics) {
  if (requested != 0) return requested;
  return automatic_threads(size, runtime::cpu_budget::available_cpus(), numerics);
}

}  // namespace exlatent::detail

namespace exlatent {

unsigned available_cpus() { return runtime::cpu_budget::available_cpus(); }

}  // namespace exlatent
