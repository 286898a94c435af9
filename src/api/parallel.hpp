// Runs fn(first, last) over contiguous ranges of subjects on up to `threads`
// threads. Each subject's results go to its own slots, so the ranges never
// share a value and the outcome does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace exlatent::detail {

template <class Fn>
void for_subject_ranges(std::size_t n, unsigned threads, Fn fn) {
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, n / 64 + 1));
  if (parts == 1) {
    fn(std::size_t{0}, n, 0u);
    return;
  }
  std::vector<std::exception_ptr> failures(parts);
  {
    std::vector<std::jthread> workers;
    workers.reserve(parts);
    for (std::size_t p = 0; p < parts; ++p)
      workers.emplace_back([&, p] {
        try {
          fn(n * p / parts, n * (p + 1) / parts, static_cast<unsigned>(p));
        } catch (...) {
          failures[p] = std::current_exception();
        }
      });
  }
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace exlatent::detail
