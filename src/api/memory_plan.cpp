#include "api/memory_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "api/implementation.hpp"
#include "api/thread_count.hpp"
#include "numerics/contract.hpp"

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

// The facts of `needed` bytes against `limit`.
ResourceShortfall shortfall(double needed, const MemoryLimit& limit, std::string job, std::string part,
                            std::string field) {
  ResourceShortfall facts;
  facts.resource = limit.kind == MemoryLimit::Kind::AddressSpace ? Resource::AddressSpace : Resource::Memory;
  facts.needed = needed;
  facts.available = limit.room;
  facts.limit = limit.name;
  facts.job = std::move(job);
  facts.part = std::move(part);
  facts.field = std::move(field);
  return facts;
}

[[noreturn]] void refuse(ResourceShortfall facts, std::string statement, const std::string& advice = {}) {
  const std::string message = advice.empty() ? statement : statement + "; " + advice;
  facts.statement = std::move(statement);
  throw ResourceError(message, std::move(facts));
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

void throw_out_of_memory(const ProblemSize& size, const std::string& job, unsigned threads,
                         const std::string& doing, const std::string& after) {
  const std::string shape = size.n_pattern != 0 ? std::to_string(size.n_pattern) + " patterns"
                                                : std::to_string(size.n_dim) + " dimensions";
  ResourceShortfall facts;
  facts.resource = Resource::Memory;
  facts.job = job;
  facts.threads = threads;
  facts.statement = doing + " " + std::to_string(size.n_subj) + " subjects x " + shape + after;
  throw ResourceError(facts.statement, facts);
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

// The plan's need from an implementation's own terms: what it takes whatever
// the thread count besides the calling thread's buffers, and per worker. On
// several threads the calling thread computes blocks beside its workers with
// buffers of its own, so counting it as one more worker is an upper bound;
// alone it needs its own buffers (MemoryTerms::caller) only.
MemoryNeed need_of(const numerics::MemoryTerms& terms, const ProblemSize& size) {
  MemoryNeed need;
  need.row = terms.row;
  need.table = static_cast<double>(size.n_pattern) * static_cast<double>(size.n_subj) * kDouble;
  need.per_subject = terms.fixed - terms.caller;
  need.lone_worker = terms.caller;
  need.per_worker = terms.per_thread;
  add_thread_costs(need);
  return need;
}

}  // namespace

MemoryNeed fit_need(const ProblemSize& size, const FitOptions& o) {
  const numerics::Numerics& numerics = implementation(o.numerics);
  MemoryNeed need = need_of(numerics.fit_memory(size, o.order), size);
  // While a later start runs, the best one so far keeps its table.
  const bool kept = o.keep_posterior && size.n_pattern != 0 && numerics.makes_table(o.order, o.max_iter);
  need.tables = kept ? (o.starts > 1 ? 2 : 1) : 0;
  need.per_subject += starts_bytes(size, o);
  return need;
}

MemoryNeed evaluation_need(const ProblemSize& size, bool with_rows, bool keep_table, Numerics numerics) {
  MemoryNeed need = need_of(implementation(numerics).evaluation_memory(size, with_rows), size);
  need.tables = with_rows && keep_table && size.n_pattern != 0 ? 1 : 0;
  return need;
}

void check_row_fits(std::size_t n_class, std::size_t n_dim,
                    const std::vector<MemoryLimit>& limits) {
  // In floating point: K^J may be far beyond 64 bits here.
  const double row = std::pow(static_cast<double>(n_class), static_cast<double>(n_dim)) * kDouble;
  if (const MemoryLimit* limit = exceeded(limits, [&](const MemoryLimit&) { return row; }))
    refuse(shortfall(row, *limit, "", "posterior row", "numerics"),
           "K^J = " + str(n_class) + "^" + str(n_dim) + " patterns need " + gib(row) +
               " for a single subject's posterior row, " + more_than(*limit),
           "factorised numerics hold no posterior rows");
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
      if (size.table_entries() > kMaxEntries) {
        ResourceShortfall facts;
        facts.resource = Resource::Memory;
        facts.needed = need.table;
        facts.job = j.job;
        facts.part = "posterior table";
        facts.field = "keep_posterior";
        refuse(facts, what + " need more than 2^64 bytes for the posterior table", j.table_advice);
      }
      if (const MemoryLimit* limit = exceeded(limits, [&](const MemoryLimit&) { return need.table; }))
        refuse(shortfall(need.table, *limit, j.job, "posterior table", "keep_posterior"),
               what + " need " + gib(need.table) + " for the posterior table, " + more_than(*limit),
               j.table_advice);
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
  if (const Failure f = failing(1); f.job != nullptr) {
    ResourceShortfall facts = shortfall(f.job->need.bytes(1, *f.limit), *f.limit, f.job->job, "", "");
    facts.threads = 1;
    refuse(facts, "the " + f.job->job + " of " + what + " needs " + needs(1, f) +
                      (start > 1 ? "; more threads need more" : ""));
  }
  MemoryPlan plan;
  plan.threads = threads;
  if (threads == start) return plan;
  const Failure f = failing(start);
  if (requested != 0) {
    ResourceShortfall facts = shortfall(f.job->need.bytes(requested, *f.limit), *f.limit, f.job->job, "", "threads");
    facts.threads = requested;
    facts.threads_that_fit = threads;
    refuse(facts, "cannot start " + threads_text(requested) + " for the " + f.job->job + ": it needs " +
                      needs(requested, f) + "; " + std::to_string(threads) + " would fit");
  }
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
  return evaluation_need(size, with_rows, o.keep_posterior, o.numerics);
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
    throw InvalidInput(std::string(who) + " needs at least 1 subject, 2 dimensions and 2 classes",
                       detail::field_place(n_subjects == 0 ? "n_subjects" : n_dims < 2 ? "n_dims" : "n_classes"));
  const numerics::Numerics& numerics = detail::implementation(options.numerics);
  // Where the numerics hold rows, one of K^J doubles must fit before K^J is
  // counted in 64 bits; otherwise K^J matters only for a table asked for.
  if (numerics.capabilities().enumerates_patterns)
    detail::check_row_fits(n_classes, n_dims, runtime::current_memory_limits());
  return detail::checked_size(n_subjects, n_classes, n_dims, options.sign_codes.has_value(), numerics);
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
