#include "api/memory_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "api/thread_count.hpp"
#include "exact/engine.hpp"
#include "exact/lanes.hpp"
#include "exact/passes.hpp"
#include "factorised/factorised.hpp"

#if __has_include(<pthread.h>)
#include <pthread.h>
#endif
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

namespace exlatent::detail {

namespace {

constexpr double kDouble = sizeof(double);
constexpr double kLaneBytes = exact::kLanes * sizeof(double);

std::string str(std::size_t v) { return std::to_string(v); }

std::string patterns_text(const ProblemSize& size) {
  return "K^J = " + str(size.n_class) + "^" + str(size.n_dim) + " patterns";
}

std::string threads_text(unsigned threads) {
  return std::to_string(threads) + (threads == 1 ? " worker thread" : " worker threads");
}

// The first limit, tightest first, under which `bytes_under(limit)` does not fit.
template <class Bytes>
const MemoryLimit* exceeded(const std::vector<MemoryLimit>& limits, Bytes bytes_under) {
  const MemoryLimit* tightest = nullptr;
  for (const MemoryLimit& limit : limits)
    if (bytes_under(limit) > limit.room && (tightest == nullptr || limit.room < tightest->room))
      tightest = &limit;
  return tightest;
}

std::string more_than(const MemoryLimit& limit) {
  return "more than the " + amount(limit.room) + " " + limit.name;
}

}  // namespace

std::string amount(double bytes) {
  if (bytes < 1073741824.0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3g MiB", bytes / 1048576.0);
    return text;
  }
  return gib(bytes);
}

double MemoryNeed::bytes(unsigned threads, const MemoryLimit& limit) const {
  double total = table * tables + per_subject;
  if (threads <= 1) return total + lone_worker;
  total += threads * per_worker;
  if (limit.kind == MemoryLimit::Kind::AddressSpace) total += threads * stack;
  return total;
}

std::string MemoryNeed::parts(unsigned threads, const MemoryLimit& limit) const {
  std::string text;
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (threads <= 1) add(amount(lone_worker) + " of worker rows");
  else add(std::to_string(threads) + " x " + amount(per_worker) + " of worker rows");
  if (tables == 1) add(amount(table) + " for the kept table");
  if (tables > 1) add(std::to_string(tables) + " x " + amount(table) + " for kept tables");
  add(amount(per_subject) + " of per-subject sums and results");
  if (threads > 1 && limit.kind == MemoryLimit::Kind::AddressSpace)
    add(std::to_string(threads) + " x " + amount(stack) + " of thread stacks");
  return text;
}

double exact_engine_worker_bytes(const steps::Shape& shape, unsigned threads) {
  // On several threads the calling thread computes blocks beside its workers
  // with buffers of its own, so counting it as one more worker is an upper
  // bound; alone it needs its block scratch and a single row.
  const double row = static_cast<double>(shape.n_pattern) * kLaneBytes;
  const double worker = exact::worker_bytes(shape);
  return threads <= 1 ? worker - (static_cast<double>(exact::kRowsPerWorker) - 1.0) * row : worker;
}

double exact_engine_evaluation_bytes(const steps::Shape& shape) {
  return static_cast<double>(shape.n_pattern) * kDouble;  // the row rows are visited in
}

double worker_stack_bytes() {
  double bytes = 8.0 * 1048576.0;
#if defined(__GLIBC__)
  // std::thread takes the default attributes, whose stack size glibc sets
  // from RLIMIT_STACK at start.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) bytes = static_cast<double>(size);
    pthread_attr_destroy(&attr);
  }
#elif defined(RLIMIT_STACK)
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    bytes = static_cast<double>(limit.rlim_cur);
#endif
  return bytes + 4096.0;  // and its guard page
}

namespace {

// The factorised engine holds no posterior rows: per subject its likelihoods
// and the summaries (best pattern as J classes, its posterior, the diagonal
// posteriors), per worker its subject group; a table only where K^J is small
// enough to be asked for.
MemoryNeed factorised_need(const ProblemSize& size, bool keep_table, int tables_kept) {
  const double N = static_cast<double>(size.n_subj), K = static_cast<double>(size.n_class),
               J = static_cast<double>(size.n_dim);
  const factorised::Problem problem{nullptr, size.n_subj, size.n_dim, size.n_class};
  const double one = factorised::peak_bytes(problem, 1), two = factorised::peak_bytes(problem, 2);
  MemoryNeed need;
  need.table = static_cast<double>(size.n_pattern) * N * kDouble;
  need.tables = keep_table && size.n_pattern != 0 ? tables_kept : 0;
  need.per_subject = N * (2.0 + K) * kDouble + N * J * sizeof(std::uint16_t) + (2.0 * one - two);
  need.lone_worker = two - one;
  need.per_worker = two - one;
  need.stack = worker_stack_bytes();
  return need;
}

}  // namespace

MemoryNeed fit_need(const ProblemSize& size, const FitOptions& o) {
  if (o.numerics == Numerics::Factorised)
    return factorised_need(size, o.keep_posterior, o.starts > 1 ? 2 : 1);
  const double N = static_cast<double>(size.n_subj), K = static_cast<double>(size.n_class);
  MemoryNeed need;
  need.row = static_cast<double>(size.n_pattern) * kDouble;
  need.table = static_cast<double>(size.n_pattern) * N * kDouble;
  // Without an iteration an expectation-first fit makes no table.
  const bool made = o.max_iter > 0 || o.order == Order::MaximisationFirst;
  const bool kept = o.keep_posterior && made;
  // While a later start runs, the best one so far keeps its table.
  need.tables = kept ? (o.starts > 1 ? 2 : 1) : 0;
  // The summaries: best pattern and its posterior, the diagonal posteriors.
  const double summaries = N * (2.0 + K) * kDouble;
  // The engine's own account: what it takes on one thread (the calling
  // thread's buffers among it, counted below as a worker's) and per worker.
  need.lone_worker = exact_engine_worker_bytes(size, 1);
  need.per_subject = summaries + exact::fixed_bytes(size, o.order, false) - need.lone_worker;
  need.per_worker = exact_engine_worker_bytes(size, 2);
  need.stack = worker_stack_bytes();
  return need;
}

MemoryNeed evaluation_need(const ProblemSize& size, bool with_rows, bool keep_table) {
  const double N = static_cast<double>(size.n_subj), K = static_cast<double>(size.n_class);
  MemoryNeed need;
  need.row = static_cast<double>(size.n_pattern) * kDouble;
  need.table = static_cast<double>(size.n_pattern) * N * kDouble;
  need.tables = with_rows && keep_table ? 1 : 0;
  // Every subject's likelihood and its log; the summaries of the rows.
  need.per_subject = N * 2.0 * kDouble;
  if (with_rows) need.per_subject += N * (2.0 + K) * kDouble + exact_engine_evaluation_bytes(size);
  need.lone_worker = exact_engine_worker_bytes(size, 1);
  need.per_worker = exact_engine_worker_bytes(size, 2);
  need.stack = worker_stack_bytes();
  return need;
}

void check_row_fits(std::size_t n_class, std::size_t n_dim,
                    const std::vector<MemoryLimit>& limits) {
  // In floating point: K^J may be far beyond 64 bits here.
  const double row = std::pow(static_cast<double>(n_class), static_cast<double>(n_dim)) * kDouble;
  if (const MemoryLimit* limit = exceeded(limits, [&](const MemoryLimit&) { return row; }))
    throw ResourceError("K^J = " + str(n_class) + "^" + str(n_dim) + " patterns need " + gib(row) +
                        " for a single subject's posterior row, " + more_than(*limit));
}

MemoryPlan plan_memory(const ProblemSize& size, const MemoryNeed& need, const std::string& job,
                       const std::string& table_advice, unsigned requested, unsigned automatic,
                       const std::vector<MemoryLimit>& limits) {
  const std::string what = patterns_text(size) + " x " + str(size.n_subj) + " subjects";
  if (need.tables > 0) {
    constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint64_t>::max() / 8;
    if (size.table_entries() > kMaxEntries)
      throw ResourceError(what + " need more than 2^64 bytes for the posterior table");
    if (const MemoryLimit* limit = exceeded(limits, [&](const MemoryLimit&) { return need.table; }))
      throw ResourceError(what + " need " + gib(need.table) + " for the posterior table, " +
                          more_than(*limit) + "; " + table_advice);
  }
  // Engines that hold posterior rows (need.row, K^J doubles each) need one to fit.
  if (need.row > 0) check_row_fits(size.n_class, size.n_dim, limits);
  const auto failing = [&](unsigned threads) {
    return exceeded(limits, [&](const MemoryLimit& l) { return need.bytes(threads, l); });
  };
  const auto needs = [&](unsigned threads, const MemoryLimit& limit) {
    return amount(need.bytes(threads, limit)) + " on " + threads_text(threads) + " (" +
           need.parts(threads, limit) + "), " + more_than(limit);
  };
  const unsigned start = requested != 0 ? requested : std::max(1u, automatic);
  unsigned threads = start;
  while (threads > 1 && failing(threads) != nullptr) --threads;
  if (const MemoryLimit* limit = failing(1))
    throw ResourceError("the " + job + " of " + what + " needs " + needs(1, *limit) +
                        (start > 1 ? "; more threads need more" : ""));
  MemoryPlan plan;
  plan.threads = threads;
  if (threads == start) return plan;
  const MemoryLimit& limit = *failing(start);
  if (requested != 0)
    throw ResourceError("cannot start " + threads_text(requested) + " for the " + job +
                        ": it needs " + needs(requested, limit) + "; " + std::to_string(threads) +
                        " would fit");
  const MemoryLimit& binding = *failing(threads + 1);
  plan.note = threads_text(threads) + " instead of " + std::to_string(start) + " to fit in the " +
              amount(binding.room) + " " + binding.name;
  return plan;
}

MemoryPlan plan_fit_memory(const ProblemSize& size, const FitOptions& o) {
  const std::string advice = "set keep_posterior = false to stream it";
  const unsigned automatic = o.threads == 0 ? fit_threads(0, size, o.numerics) : 0;
  return plan_memory(size, fit_need(size, o), "fit", advice, o.threads, automatic,
                     runtime::current_memory_limits());
}

MemoryPlan plan_evaluation_memory(const ProblemSize& size, const EvaluationOptions& o,
                                  bool with_rows) {
  const unsigned automatic = o.threads == 0 ? fit_threads(0, size, o.numerics) : 0;
  const MemoryNeed need = o.numerics == Numerics::Factorised
                             ? factorised_need(size, with_rows && o.keep_posterior, 1)
                             : evaluation_need(size, with_rows, o.keep_posterior);
  return plan_memory(size, need, "evaluation",
                     "set keep_posterior = false to stream it", o.threads, automatic,
                     runtime::current_memory_limits());
}

}  // namespace exlatent::detail

namespace exlatent {

ThreadPlan plan_fit(std::size_t n_subjects, std::size_t n_dims, std::size_t n_classes,
                    const FitOptions& options) {
  if (n_subjects == 0 || n_dims < 2 || n_classes < 2)
    throw InvalidInput("plan_fit needs at least 1 subject, 2 dimensions and 2 classes");
  detail::ProblemSize size;
  size.n_subj = n_subjects;
  size.n_class = n_classes;
  size.n_dim = n_dims;
  size.constrained = options.sign_codes.has_value();
  if (options.numerics == Numerics::Factorised) {
    // No posterior rows: K^J matters only for a table asked for, where it is small.
    const double patterns = std::exp(log_pattern_count(n_classes, n_dims));
    if (patterns * static_cast<double>(n_subjects) < 9e18) size.n_pattern = pattern_count(n_classes, n_dims);
    const detail::MemoryPlan plan = detail::plan_fit_memory(size, options);
    return {plan.threads, plan.note};
  }
  const auto limits = runtime::current_memory_limits();
  detail::check_row_fits(n_classes, n_dims, limits);
  size.n_pattern = pattern_count(n_classes, n_dims);
  if (size.n_pattern > std::numeric_limits<std::uint64_t>::max() / size.n_subj)
    throw ResourceError(detail::patterns_text(size) + " x " + detail::str(size.n_subj) +
                        " subjects overflow 64-bit table positions");
  const detail::MemoryPlan plan = detail::plan_fit_memory(size, options);
  return {plan.threads, plan.note};
}

}  // namespace exlatent
