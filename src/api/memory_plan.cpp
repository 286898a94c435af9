#include "api/memory_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "api/thread_count.hpp"
#include "exact/engine.hpp"
#include "exact/lanes.hpp"
#include "exact/passes.hpp"
#include "factorised/factorised.hpp"

#if __has_include(<pthread.h>)
#include <pthread.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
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

namespace {

// The threads that `threads` workers start beside the calling one.
unsigned started(unsigned threads) { return threads > 1 ? threads - 1 : 0u; }

unsigned beyond(unsigned count, unsigned free) { return count > free ? count - free : 0u; }

unsigned new_stacks(unsigned threads, const MemoryLimit& limit) {
  return beyond(started(threads), limit.cached_stacks);
}

unsigned new_arenas(const MemoryNeed& need, unsigned threads, const MemoryLimit& limit) {
  return need.arena > 0.0 ? beyond(started(threads), limit.free_arenas) : 0u;
}

}  // namespace

double MemoryNeed::bytes(unsigned threads, const MemoryLimit& limit) const {
  double total = table * tables + per_subject;
  if (threads <= 1) return total + lone_worker;
  total += threads * per_worker;
  if (limit.kind == MemoryLimit::Kind::AddressSpace)
    total += new_stacks(threads, limit) * stack + new_arenas(*this, threads, limit) * arena;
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
  if (threads > 1 && limit.kind == MemoryLimit::Kind::AddressSpace) {
    if (const unsigned stacks = new_stacks(threads, limit); stacks > 0)
      add(std::to_string(stacks) + " x " + amount(stack) + " of thread stacks");
    if (const unsigned arenas = new_arenas(*this, threads, limit); arenas > 0)
      add(std::to_string(arenas) + " x " + amount(arena) + " of allocator arenas");
  }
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

double thread_arena_bytes() {
#if defined(__GLIBC__)
  // A thread's heap is reserved whole, HEAP_MAX_SIZE: twice the largest
  // mmap threshold, 4 MiB x sizeof(long) on 64-bit machines, 512 KiB on others.
  const double max_mmap_threshold = sizeof(long) == 8 ? 4.0 * 1048576.0 * 8.0 : 512.0 * 1024.0;
  return 2.0 * max_mmap_threshold;
#else
  return 0.0;
#endif
}

namespace {

// The arenas of threads, the main arena aside: malloc_info lists every arena
// as one <heap nr="i">, the main arena first.
unsigned thread_arenas() {
  unsigned heaps = 0;
#if defined(__GLIBC__)
  char* text = nullptr;
  std::size_t size = 0;
  if (std::FILE* out = open_memstream(&text, &size)) {
    const int listed = malloc_info(0, out);
    std::fclose(out);
    if (listed == 0 && text != nullptr)
      for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  }
  std::free(text);
#endif
  return heaps > 0 ? heaps - 1 : 0;
}

// The threads of this process now, from /proc/self/status; 0 if unknown.
unsigned live_threads() {
  unsigned threads = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "Threads: %u", &threads) == 1) break;
    std::fclose(status);
  }
  return threads;
}

}  // namespace

EndedThreads ended_threads_now() {
  EndedThreads ended;
  const unsigned live = live_threads();
  if (live == 0) return ended;
  // Every other live thread may hold an arena of its own.
  ended.free_arenas = beyond(thread_arenas(), live - 1);
#if defined(__GLIBC__)
  // glibc keeps the stacks of ended threads up to 40 MiB in all for the next.
  const auto cache = static_cast<unsigned>(40.0 * 1048576.0 / worker_stack_bytes());
  ended.cached_stacks = std::min(ended.free_arenas, cache);
#endif
  return ended;
}

std::vector<MemoryLimit> planning_limits() {
#if defined(__GLIBC__)
  // Free memory at the top of the heaps (an earlier fit's, say) still counts
  // as mapped until it is handed back.
  if (runtime::current_memory_sources().address_space) malloc_trim(0);
#endif
  std::vector<MemoryLimit> limits = runtime::current_memory_limits();
  for (MemoryLimit& limit : limits)
    if (limit.kind == MemoryLimit::Kind::AddressSpace) {
      const EndedThreads ended = ended_threads_now();
      limit.free_arenas = ended.free_arenas;
      limit.cached_stacks = ended.cached_stacks;
    }
  return limits;
}

namespace {

// What one start's report and parameters hold: J x K means and variances,
// the K diagonal and K background weights.
double params_bytes(const ProblemSize& size) {
  const double J = static_cast<double>(size.n_dim), K = static_cast<double>(size.n_class);
  return (2.0 * J * K + 2.0 * K + 4.0) * kDouble + 256.0;
}

// A result's per-subject summaries (the best pattern as J classes, its
// posterior and the K diagonal posteriors), its parameters and history.
double result_bytes(const ProblemSize& size, const FitOptions& o) {
  const double N = static_cast<double>(size.n_subj), K = static_cast<double>(size.n_class),
               J = static_cast<double>(size.n_dim);
  return N * (2.0 + K) * kDouble + N * J * sizeof(std::uint16_t) + params_bytes(size) +
         (static_cast<double>(std::max(o.max_iter, 0)) + 2.0) * kDouble;
}

// A fit's part beside its engine: every start's report, and with several
// starts the best result so far beside the running one.
double starts_bytes(const ProblemSize& size, const FitOptions& o) {
  const double starts = static_cast<double>(std::max(o.starts, 1));
  return starts * params_bytes(size) + (o.starts > 1 ? result_bytes(size, o) : 0.0);
}

// The address space of new worker threads beside their rows.
void add_thread_costs(MemoryNeed& need) {
  need.stack = worker_stack_bytes();
  need.arena = thread_arena_bytes();
}

}  // namespace

double fit_result_bytes(const ProblemSize& size, const FitOptions& o) {
  const double starts = static_cast<double>(std::max(o.starts, 1));
  double bytes = result_bytes(size, o) + starts * params_bytes(size);
  if (o.keep_posterior) bytes += static_cast<double>(size.n_pattern) * static_cast<double>(size.n_subj) * kDouble;
  return bytes;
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
  add_thread_costs(need);
  return need;
}

}  // namespace

MemoryNeed fit_need(const ProblemSize& size, const FitOptions& o) {
  if (o.numerics == Numerics::Factorised) {
    MemoryNeed need = factorised_need(size, o.keep_posterior, o.starts > 1 ? 2 : 1);
    need.per_subject += starts_bytes(size, o);
    return need;
  }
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
  need.per_subject = summaries + exact::fixed_bytes(size, o.order, false) - need.lone_worker + starts_bytes(size, o);
  need.per_worker = exact_engine_worker_bytes(size, 2);
  add_thread_costs(need);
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
  add_thread_costs(need);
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
  return plan_jobs(size, {PlannedJob{need, job, table_advice}}, requested, automatic, limits);
}

MemoryPlan plan_jobs(const ProblemSize& size, const std::vector<PlannedJob>& jobs,
                     unsigned requested, unsigned automatic,
                     const std::vector<MemoryLimit>& limits) {
  const std::string what = patterns_text(size) + " x " + str(size.n_subj) + " subjects";
  for (const PlannedJob& j : jobs) {
    const MemoryNeed& need = j.need;
    if (need.tables > 0) {
      constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint64_t>::max() / 8;
      if (size.table_entries() > kMaxEntries)
        throw ResourceError(what + " need more than 2^64 bytes for the posterior table");
      if (const MemoryLimit* limit = exceeded(limits, [&](const MemoryLimit&) { return need.table; }))
        throw ResourceError(what + " need " + gib(need.table) + " for the posterior table, " +
                            more_than(*limit) + "; " + j.table_advice);
    }
    // Engines that hold posterior rows (need.row, K^J doubles each) need one to fit.
    if (need.row > 0) check_row_fits(size.n_class, size.n_dim, limits);
  }
  // The first job, and the tightest limit, that `threads` does not fit.
  struct Failure {
    const PlannedJob* job = nullptr;
    const MemoryLimit* limit = nullptr;
  };
  const auto failing = [&](unsigned threads) {
    for (const PlannedJob& j : jobs)
      if (const MemoryLimit* limit = exceeded(
              limits, [&](const MemoryLimit& l) { return j.need.bytes(threads, l); }))
        return Failure{&j, limit};
    return Failure{};
  };
  const auto needs = [&](unsigned threads, const Failure& f) {
    return amount(f.job->need.bytes(threads, *f.limit)) + " on " + threads_text(threads) + " (" +
           f.job->need.parts(threads, *f.limit) + "), " + more_than(*f.limit);
  };
  const unsigned start = requested != 0 ? requested : std::max(1u, automatic);
  unsigned threads = start;
  while (threads > 1 && failing(threads).job != nullptr) --threads;
  if (const Failure f = failing(1); f.job != nullptr)
    throw ResourceError("the " + f.job->job + " of " + what + " needs " + needs(1, f) +
                        (start > 1 ? "; more threads need more" : ""));
  MemoryPlan plan;
  plan.threads = threads;
  if (threads == start) return plan;
  const Failure f = failing(start);
  if (requested != 0)
    throw ResourceError("cannot start " + threads_text(requested) + " for the " + f.job->job +
                        ": it needs " + needs(requested, f) + "; " + std::to_string(threads) +
                        " would fit");
  const MemoryLimit& binding = *failing(threads + 1).limit;
  plan.note = threads_text(threads) + " instead of " + std::to_string(start) + " to fit in the " +
              amount(binding.room) + " " + binding.name;
  return plan;
}

MemoryPlan plan_fit_memory(const ProblemSize& size, const FitOptions& o) {
  const std::string advice = "set keep_posterior = false to stream it";
  const unsigned automatic = o.threads == 0 ? fit_threads(0, size, o.numerics) : 0;
  return plan_memory(size, fit_need(size, o), "fit", advice, o.threads, automatic,
                     planning_limits());
}

MemoryNeed evaluation_memory_need(const ProblemSize& size, const EvaluationOptions& o,
                                  bool with_rows) {
  if (o.numerics != Numerics::Factorised) return evaluation_need(size, with_rows, o.keep_posterior);
  MemoryNeed need = factorised_need(size, with_rows && o.keep_posterior, 1);
  // Every subject's likelihood and its log; with rows, the summaries are
  // made and then copied into the result.
  const double N = static_cast<double>(size.n_subj), K = static_cast<double>(size.n_class),
               J = static_cast<double>(size.n_dim);
  need.per_subject += N * 2.0 * kDouble;
  if (with_rows) need.per_subject += N * (2.0 + K) * kDouble + N * J * sizeof(std::uint16_t);
  return need;
}

MemoryPlan plan_evaluation_memory(const ProblemSize& size, const EvaluationOptions& o,
                                  bool with_rows) {
  const unsigned automatic = o.threads == 0 ? fit_threads(0, size, o.numerics) : 0;
  const MemoryNeed need = evaluation_memory_need(size, o, with_rows);
  return plan_memory(size, need, "evaluation",
                     "set keep_posterior = false to stream it", o.threads, automatic,
                     planning_limits());
}

}  // namespace exlatent::detail

namespace exlatent {

void check_row_memory(std::size_t n_classes, std::size_t n_dims) {
  detail::check_row_fits(n_classes, n_dims, runtime::current_memory_limits());
}

namespace {

// The problem plan_fit and plan_fit_then_posterior plan for, checked as fit() checks it.
detail::ProblemSize planned_size(std::size_t n_subjects, std::size_t n_dims, std::size_t n_classes,
                                 const FitOptions& options, const char* who) {
  if (n_subjects == 0 || n_dims < 2 || n_classes < 2)
    throw InvalidInput(std::string(who) + " needs at least 1 subject, 2 dimensions and 2 classes");
  detail::ProblemSize size;
  size.n_subj = n_subjects;
  size.n_class = n_classes;
  size.n_dim = n_dims;
  size.constrained = options.sign_codes.has_value();
  if (options.numerics == Numerics::Factorised) {
    // No posterior rows: K^J matters only for a table asked for, where it is small.
    const double patterns = std::exp(log_pattern_count(n_classes, n_dims));
    if (patterns * static_cast<double>(n_subjects) < 9e18) size.n_pattern = pattern_count(n_classes, n_dims);
    return size;
  }
  detail::check_row_fits(n_classes, n_dims, runtime::current_memory_limits());
  size.n_pattern = pattern_count(n_classes, n_dims);
  if (size.n_pattern > std::numeric_limits<std::uint64_t>::max() / size.n_subj)
    throw ResourceError(detail::patterns_text(size) + " x " + detail::str(size.n_subj) +
                        " subjects overflow 64-bit table positions");
  return size;
}

}  // namespace

ThreadPlan plan_fit(std::size_t n_subjects, std::size_t n_dims, std::size_t n_classes,
                    const FitOptions& options) {
  const detail::ProblemSize size = planned_size(n_subjects, n_dims, n_classes, options, "plan_fit");
  const detail::MemoryPlan plan = detail::plan_fit_memory(size, options);
  return {plan.threads, plan.note};
}

ThreadPlan plan_fit_then_posterior(std::size_t n_subjects, std::size_t n_dims,
                                   std::size_t n_classes, const FitOptions& options,
                                   const EvaluationOptions& then) {
  const detail::ProblemSize size =
      planned_size(n_subjects, n_dims, n_classes, options, "plan_fit_then_posterior");
  const std::string advice = "set keep_posterior = false to stream it";
  detail::MemoryNeed after = detail::evaluation_memory_need(size, then, true);
  after.per_subject += detail::fit_result_bytes(size, options);
  const std::vector<detail::PlannedJob> jobs = {{detail::fit_need(size, options), "fit", advice},
                                                {after, "evaluation", advice}};
  const unsigned automatic = options.threads == 0 ? detail::fit_threads(0, size, options.numerics) : 0;
  const detail::MemoryPlan plan =
      detail::plan_jobs(size, jobs, options.threads, automatic, detail::planning_limits());
  return {plan.threads, plan.note};
}

}  // namespace exlatent
