// exlatent-mpi fit: one fit of a table given as shards, shared among the
// ranks of an MPI job. Each rank reads its own consecutive blocks of subjects
// (it finds them by the shards' row counts), the ranks combine every pass's
// sums by the whole table's tree (exlatent::Reduction over MPI), and rank 0
// writes the outputs of `exlatent fit`, gathering the per-subject files from
// the ranks in subject order, one piece at a time. What ranks every subject
// (the concordant and replicated lists) is ranked by rank 0 from the ranks'
// per-subject answers; what counts over every subject (the screen summary,
// the null's checks) is added up over the ranks.
//
// Failures: whatever every rank can decide alike (the command line, a shard
// that cannot be read, bad data, a breakdown) is agreed on by all ranks at a
// few fixed points, told once by rank 0, and ends every rank with the
// command's exit status; anything else on one rank (memory, MPI itself) ends
// the whole job through MPI_Abort, so that no rank waits for a rank that is
// gone.
#include "mpi_fit.hpp"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "fit_report.hpp"
#include "input.hpp"
#include "output_set.hpp"
#include "params_file.hpp"
#include "plot.hpp"
#include "table.hpp"
#include "text.hpp"

// The reports are made from their first members, the rest set by name (or
// left at their defaults, as the command's own reports are).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace exlatent::cli::mpi {
namespace {

constexpr int default_classes = 3;
// Subjects per piece of a per-subject file on its way to rank 0.
constexpr std::size_t piece_subjects = 64 * subjects_per_block;

// An MPI call that failed: its error string.
void check_mpi(int code, const char* what) {
  if (code == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  throw std::runtime_error(std::string("MPI ") + what + ": " + std::string(text, static_cast<std::size_t>(length)));
}

// ---- Waiting for the other ranks ----------------------------------------------
// A rank that hangs without dying (a stalled file system, a machine that
// swaps) would keep the others waiting in a collective for ever. Every
// blocking call is timed by a watchdog thread, which ends the job with a
// message when one waits longer than --mpi-timeout.
class Watchdog {
 public:
  void start(double seconds, int rank) {
    if (!(seconds > 0)) return;
    limit_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    seconds_ = seconds;
    rank_ = rank;
    int level = MPI_THREAD_SINGLE;
    MPI_Query_thread(&level);
    can_abort_ = level == MPI_THREAD_MULTIPLE;
    thread_ = std::thread([this] { watch(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void arm(const char* what) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      what_ = what;
      deadline_ = Clock::now() + limit_;
      armed_ = true;
    }
    wake_.notify_one();
  }
  void disarm() {
    if (!thread_.joinable()) return;
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point deadline = deadline_;
      wake_.wait_until(lock, deadline);
      if (stopping_ || !armed_ || Clock::now() < deadline_) continue;
      std::fprintf(stderr,
                   "exlatent-mpi: rank %d: no answer from the other ranks within %g s (%s; --mpi-timeout); a rank "
                   "hangs: ending the job\n",
                   rank_, seconds_, what_);
      std::fflush(stderr);
      // MPI may be called from this thread only where it was started for
      // threads; elsewhere the rank ends, and mpirun ends the job.
      if (can_abort_) MPI_Abort(MPI_COMM_WORLD, exit_data_error);
      std::_Exit(exit_data_error);
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Clock::duration limit_{};
  double seconds_ = 0;
  int rank_ = 0;
  bool can_abort_ = false, armed_ = false, stopping_ = false;
  const char* what_ = "";
  Clock::time_point deadline_{};
};

Watchdog watchdog;

// A blocking MPI call, timed by the watchdog; its failure as an exception.
template <class Call>
void call(const char* what, Call&& c) {
  watchdog.arm(what);
  const int code = c();
  watchdog.disarm();
  check_mpi(code, what);
}

struct Ranks {
  MPI_Comm comm;
  int rank = 0, size = 1;
};

Ranks ranks_of(MPI_Comm comm) {
  Ranks r{comm};
  MPI_Comm_rank(comm, &r.rank);
  MPI_Comm_size(comm, &r.size);
  return r;
}

// Every rank's bytes, concatenated in rank order, and where each begins.
std::vector<char> gather_all(const Ranks& w, const std::string& mine, std::vector<int>& offsets) {
  const int n = static_cast<int>(mine.size());
  std::vector<int> counts(static_cast<std::size_t>(w.size));
  call("allgather", [&] { return MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, w.comm); });
  offsets.assign(counts.size() + 1, 0);
  for (std::size_t r = 0; r < counts.size(); ++r) offsets[r + 1] = offsets[r] + counts[r];
  std::vector<char> all(static_cast<std::size_t>(offsets.back()) + 1);
  call("allgatherv", [&] { return MPI_Allgatherv(mine.data(), n, MPI_CHAR, all.data(), counts.data(), offsets.data(), MPI_CHAR, w.comm); });
  return all;
}

// A failure every rank knows of: the first rank's message with its status.
struct Failure {
  int status;
  std::string message;
};

// Every rank says what went wrong on it ("" for nothing); all learn the
// failure of the lowest rank that had one (or, with `order`, of the lowest
// order among them), and end with it. Called by every rank at the same point.
void agree(const Ranks& w, const std::optional<Failure>& mine, long order = 0) {
  std::string text;
  if (mine) text = std::to_string(mine->status) + " " + std::to_string(order) + " " + mine->message;
  std::vector<int> at;
  const std::vector<char> all = gather_all(w, text, at);
  std::optional<Failure> first;
  long first_order = std::numeric_limits<long>::max();
  for (int r = 0; r < w.size; ++r) {
    const std::string t(all.data() + at[static_cast<std::size_t>(r)], all.data() + at[static_cast<std::size_t>(r) + 1]);
    if (t.empty()) continue;
    const std::size_t a = t.find(' '), b = t.find(' ', a + 1);
    const long o = std::stol(t.substr(a + 1, b - a - 1));
    if (o < first_order) {
      first_order = o;
      first = Failure{std::stoi(t.substr(0, a)), t.substr(b + 1)};
    }
  }
  if (first) throw AgreedFailure(first->status, first->message);
}

// Runs `step`, turning the command's failures into the rank's part of an
// agreement.
template <class Step>
std::optional<Failure> attempt(Step&& step) {
  try {
    step();
  } catch (const UsageError& e) {
    return Failure{exit_usage_error, e.what()};
  } catch (const DataError& e) {
    return Failure{exit_data_error, e.what()};
  } catch (const InvalidInput& e) {
    return Failure{exit_data_error, input_message(e)};
  } catch (const ResourceError& e) {
    return Failure{exit_data_error, resource_message(e, {})};
  } catch (const std::bad_alloc&) {
    return Failure{exit_data_error, "out of memory"};
  }
  return std::nullopt;
}

std::string place(const std::string& name, std::size_t line, std::size_t column) {
  std::string where = name;
  if (line > 0) where += ":" + std::to_string(line);
  if (line > 0 && column > 0) where += ":" + std::to_string(column);
  return where;
}

// ---- The shards -----------------------------------------------------------

// A shard's header line and its subject rows (non-blank lines after it), as
// the table reader counts them.
struct ShardCount {
  std::string header;
  std::size_t header_line = 0;
  std::size_t rows = 0;
};

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

ShardCount count_shard(const std::string& path, bool header_only) {
  const std::string name = display_name(path);
  Input input(path);
  LineReader lines(input.reader());
  ShardCount c;
  std::string_view line;
  std::size_t number = 0;
  try {
    while (lines.next(line, number)) {
      if (c.header_line == 0) {
        if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        if (blank(line)) continue;
        c.header.assign(line);
        c.header_line = number;
        if (header_only) return c;
      } else if (!blank(line)) {
        ++c.rows;
      }
    }
  } catch (const TableError& e) {
    throw DataError(place(name, e.line, e.column) + ": " + e.what());
  }
  if (c.header_line == 0) throw DataError(name + ": the file is empty");
  return c;
}

// The header's cells, split as the reader splits them (without quotes).
std::vector<std::string_view> header_cells(std::string_view header) {
  const char delimiter = header.find('\t') != std::string_view::npos ? '\t' : ',';
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(header.find(delimiter, start), header.size());
    cells.push_back(header.substr(start, end - start));
    if (end == header.size()) break;
    start = end + 1;
  }
  return cells;
}

void check_header(const std::string& path, const ShardCount& c, const std::string& first_path,
                  const std::string& first_header) {
  if (c.header == first_header) return;
  const auto a = header_cells(first_header), b = header_cells(c.header);
  std::size_t column = 0;
  while (column < a.size() && column < b.size() && a[column] == b[column]) ++column;
  std::string what;
  if (column < a.size() && column < b.size())
    what = "column " + std::to_string(column + 1) + " is " + quote_cell(b[column]) + " here and " +
           quote_cell(a[column]) + " in " + display_name(first_path);
  else
    what = std::to_string(b.size()) + " columns here, " + std::to_string(a.size()) + " in " + display_name(first_path);
  throw DataError(place(display_name(path), c.header_line, column + 1) +
                  ": the header differs from that of the first shard: " + what +
                  "; every shard starts with the same header");
}

// A shard's bytes with only its rows [first, last) left in: the header, and
// an empty line for every other line (so that lines keep their numbers and
// the reader skips them), ending after row last - 1.
class RowWindow {
 public:
  RowWindow(const std::string& path, std::size_t first, std::size_t last)
      : input_(path), lines_(input_.reader()), first_(first), last_(last) {}

  std::size_t read(char* buffer, std::size_t size) {
    std::size_t given = 0;
    while (given < size) {
      if (at_ == pending_.size() && !next_line()) break;
      const std::size_t n = std::min(size - given, pending_.size() - at_);
      std::memcpy(buffer + given, pending_.data() + at_, n);
      at_ += n;
      given += n;
    }
    return given;
  }
  ByteReader reader() {
    return [this](char* buffer, std::size_t size) { return read(buffer, size); };
  }

 private:
  bool next_line() {
    pending_.clear();
    at_ = 0;
    if (row_ >= last_) return false;
    std::string_view line;
    std::size_t number = 0;
    if (!lines_.next(line, number)) return false;
    bool keep = false;
    if (!header_seen_) {
      keep = !blank(number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF" ? line.substr(3) : line);
      header_seen_ = keep;
    } else if (!blank(line)) {
      keep = row_ >= first_;
      ++row_;
    }
    if (keep) pending_.assign(line);
    pending_ += '\n';
    return true;
  }

  Input input_;
  LineReader lines_;
  std::size_t first_, last_, row_ = 0;
  bool header_seen_ = false;
  std::string pending_;
  std::size_t at_ = 0;
};

// This rank's subjects [first, last) of the table that the shards make
// together, read from the shards that hold them.
Table read_rows(const std::vector<std::string>& shards, const std::vector<std::size_t>& rows, std::size_t first,
                std::size_t last, const ReadOptions& read, bool missing_allowed, bool first_has_ids) {
  Table out;
  std::size_t start = 0;  // of the shard in the table
  for (std::size_t i = 0; i < shards.size(); start += rows[i], ++i) {
    const std::size_t end = start + rows[i];
    if (end <= first || start >= last || rows[i] == 0) continue;
    const std::string name = display_name(shards[i]);
    RowWindow window(shards[i], std::max(first, start) - start, std::min(last, end) - start);
    LineReader lines(window.reader());
    Table part;
    try {
      part = parse_table(lines, read, missing_allowed);
    } catch (const TableError& e) {
      throw DataError(place(name, e.line, e.column) + ": " + e.what());
    }
    if (part.ids.empty() == first_has_ids)
      throw DataError(place(name, part.lines.front(), 1) + ": the first column reads as " +
                      (first_has_ids ? "a dimension" : "identifiers") + " from this row, as " +
                      (first_has_ids ? "identifiers" : "a dimension") + " from the table's first row");
    if (out.n_subjects == 0) {
      out.delimiter = part.delimiter;
      out.id_name = part.id_name;
      out.dim_names = part.dim_names;
      out.n_dims = part.n_dims;
    }
    for (std::size_t i = 0; i < part.ids.size(); ++i) out.ids.push_back(part.ids[i]);
    for (std::size_t i = 0; i < part.truth.size(); ++i) out.truth.push_back(part.truth[i]);
    out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    out.lines.insert(out.lines.end(), part.lines.begin(), part.lines.end());
    out.n_subjects += part.n_subjects;
    out.missing_cells += part.missing_cells;
  }
  return out;
}

// ---- The reduction over MPI ------------------------------------------------

// For the tests of --mpi-timeout: EXLATENT_TEST_MPI_STALL=RANK:SECONDS makes
// that rank of the fit sleep before its first reduction, as a rank that
// hangs without dying.
void stall_for_tests(int rank) {
  const char* text = std::getenv("EXLATENT_TEST_MPI_STALL");
  if (!text) return;
  int who = -1;
  double seconds = 0;
  if (std::sscanf(text, "%d:%lf", &who, &seconds) == 2 && who == rank)
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

class MpiReduction : public Reduction {
 public:
  MpiReduction(MPI_Comm comm, std::size_t first, std::size_t total) : comm_(ranks_of(comm)), first_(first), total_(total) {}
  std::size_t first_subject() const override { return first_; }
  std::size_t total_subjects() const override { return total_; }
  std::vector<double> all_gather(std::span<const double> part) override {
    if (gathers_ == 0) stall_for_tests(comm_.rank);
    const int n = static_cast<int>(part.size());
    counts_.resize(static_cast<std::size_t>(comm_.size));
    call("allgather", [&] { return MPI_Allgather(&n, 1, MPI_INT, counts_.data(), 1, MPI_INT, comm_.comm); });
    offsets_.assign(counts_.size(), 0);
    int total = 0;
    for (std::size_t r = 0; r < counts_.size(); ++r) {
      offsets_[r] = total;
      total += counts_[r];
    }
    std::vector<double> all(static_cast<std::size_t>(total));
    call("allgatherv", [&] { return MPI_Allgatherv(part.data(), n, MPI_DOUBLE, all.data(), counts_.data(), offsets_.data(), MPI_DOUBLE,
                             comm_.comm); });
    sent_bytes_ += part.size() * sizeof(double) + sizeof(int);
    ++gathers_;
    return all;
  }
  double sent_bytes() const { return static_cast<double>(sent_bytes_); }
  long gathers() const { return gathers_; }

 private:
  Ranks comm_;
  std::size_t first_, total_;
  std::vector<int> counts_, offsets_;
  std::size_t sent_bytes_ = 0;
  long gathers_ = 0;
};

// ---- The outputs -------------------------------------------------------------

// Which of the command's result files hold one row per subject (written by
// every rank for its subjects) and which describe the whole run (rank 0).
// concordant.tsv and replicated.tsv rank the whole table's subjects (rank 0,
// from what the ranks tell of them).
enum class FileKind { Whole, PerSubject, Ranked };
std::optional<FileKind> kind_of(const ResultFile& f) {
  const std::string name = f.name;
  if (name == "params.json" || name == "loglik.tsv" || name == "models.tsv") return FileKind::Whole;
  if (name == "subjects.tsv" || name == "posterior.tsv" || name == "marginals.tsv") return FileKind::PerSubject;
  if (name == "concordant.tsv" || name == "replicated.tsv") return FileKind::Ranked;
  return std::nullopt;
}

// Subjects [from, to) of `t` as a table of their own, named as in the whole
// table (without an identifier column, by their number in it).
Table slice(const Table& t, std::size_t from, std::size_t to, std::size_t first_subject) {
  Table s;
  s.delimiter = t.delimiter;
  s.id_name = t.id_name;
  s.dim_names = t.dim_names;
  s.n_dims = t.n_dims;
  s.n_subjects = to - from;
  for (std::size_t i = from; i < to; ++i)
    s.ids.push_back(t.ids.empty() ? std::string_view(std::to_string(first_subject + i + 1)) : t.ids[i]);
  for (std::size_t i = from; i < to && !t.truth.empty(); ++i) s.truth.push_back(t.truth[i]);
  s.values.assign(t.values.begin() + static_cast<std::ptrdiff_t>(from * t.n_dims),
                  t.values.begin() + static_cast<std::ptrdiff_t>(to * t.n_dims));
  s.lines.assign(t.lines.begin() + static_cast<std::ptrdiff_t>(from), t.lines.begin() + static_cast<std::ptrdiff_t>(to));
  return s;
}

template <class T>
std::vector<T> rows_of(const std::vector<T>& v, std::size_t from, std::size_t to, std::size_t n_subjects) {
  if (n_subjects == 0 || v.size() % n_subjects != 0 || v.empty()) return {};
  const std::size_t w = v.size() / n_subjects;
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(from * w), v.begin() + static_cast<std::ptrdiff_t>(to * w));
}

// One piece of a per-subject file: the writer's text for subjects [from,
// to), without its header line unless `header`.
std::string piece(const ResultFile& f, const FitReport& local, std::size_t from, std::size_t to,
                  std::size_t first_subject, bool header) {
  const Table t = slice(local.table, from, to, first_subject);
  FitResult r;
  r.params = local.result.params;
  r.loglik = local.result.loglik;
  r.iterations = local.result.iterations;
  r.ending = local.result.ending;
  const std::size_t n = local.table.n_subjects;
  r.subjects.best_pattern = rows_of(local.result.subjects.best_pattern, from, to, n);
  r.subjects.best_posterior = rows_of(local.result.subjects.best_posterior, from, to, n);
  r.subjects.diagonal_posterior = rows_of(local.result.subjects.diagonal_posterior, from, to, n);
  r.posterior = rows_of(local.result.posterior, from, to, n);
  FitReport report{local.settings, t, r, local.data_name, local.n_classes, local.class_signs,
                   local.background_bics, local.class_names};
  report.fdr_level = local.fdr_level;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (!out) throw std::bad_alloc();
  f.write(out, report);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  if (!header) s.erase(0, s.find('\n') + 1);
  return s;
}

constexpr int piece_tag = 7;

// Something a rank hands on piece by piece: it calls `give` with each piece.
using Pieces = std::function<void(const std::function<void(std::string_view)>& give)>;

// Rank 0 takes every rank's pieces in rank order, its own first; the others
// send theirs, an empty message ending each rank's. Rank 0 holds one piece
// of another rank's at a time.
void gather_pieces(const Ranks& w, const Pieces& make, const std::function<void(int rank, std::string_view)>& take) {
  if (w.rank == 0) {
    make([&](std::string_view p) { take(0, p); });
    std::vector<char> buffer;
    for (int r = 1; r < w.size; ++r)
      while (true) {
        MPI_Status status;
        call("probe", [&] { return MPI_Probe(r, piece_tag, w.comm, &status); });
        int count = 0;
        MPI_Get_count(&status, MPI_CHAR, &count);
        buffer.resize(static_cast<std::size_t>(count) + 1);
        call("receive",
             [&] { return MPI_Recv(buffer.data(), count, MPI_CHAR, r, piece_tag, w.comm, MPI_STATUS_IGNORE); });
        if (count == 0) break;
        take(r, std::string_view(buffer.data(), static_cast<std::size_t>(count)));
      }
    return;
  }
  make([&](std::string_view p) {
    if (p.empty()) return;
    call("send", [&] { return MPI_Send(p.data(), static_cast<int>(p.size()), MPI_CHAR, 0, piece_tag, w.comm); });
  });
  call("send", [&] { return MPI_Send(nullptr, 0, MPI_CHAR, 0, piece_tag, w.comm); });
}

// The other way: rank 0 makes each rank's pieces (`make(rank, give)`), and
// every rank takes its own in order.
void deal_pieces(const Ranks& w, const std::function<void(int, const std::function<void(std::string_view)>&)>& make,
                 const std::function<void(std::string_view)>& take) {
  if (w.rank == 0) {
    for (int r = 1; r < w.size; ++r) {
      make(r, [&](std::string_view p) {
        if (p.empty()) return;
        call("send",
             [&] { return MPI_Send(p.data(), static_cast<int>(p.size()), MPI_CHAR, r, piece_tag, w.comm); });
      });
      call("send", [&] { return MPI_Send(nullptr, 0, MPI_CHAR, r, piece_tag, w.comm); });
    }
    make(0, take);
    return;
  }
  std::vector<char> buffer;
  while (true) {
    MPI_Status status;
    call("probe", [&] { return MPI_Probe(0, piece_tag, w.comm, &status); });
    int count = 0;
    MPI_Get_count(&status, MPI_CHAR, &count);
    buffer.resize(static_cast<std::size_t>(count) + 1);
    call("receive", [&] { return MPI_Recv(buffer.data(), count, MPI_CHAR, 0, piece_tag, w.comm, MPI_STATUS_IGNORE); });
    if (count == 0) break;
    take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
}

// Rank 0 writes every working rank's pieces of `f` in rank order.
void gather_file(const Ranks& w, const ResultFile& f, const FitReport& local, std::size_t first_subject,
                 std::FILE* out) {
  const std::size_t n = local.table.n_subjects;
  gather_pieces(
      w,
      [&](const auto& give) {
        bool header = w.rank == 0;
        for (std::size_t from = 0; from < n || header; from += piece_subjects) {
          give(piece(f, local, from, std::min(n, from + piece_subjects), first_subject, header));
          header = false;
          if (from + piece_subjects >= n) break;
        }
      },
      [&](int, std::string_view p) { std::fwrite(p.data(), 1, p.size(), out); });
}

// Numbers and text in a message, and back.
template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void put_text(std::string& out, std::string_view text) {
  put<std::uint64_t>(out, text.size());
  out.append(text);
}
template <class T>
T take(std::string_view& in) {
  T value;
  if (in.size() < sizeof value) throw std::runtime_error("a message from another rank is cut short");
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return value;
}
std::string take_text(std::string_view& in) {
  const auto n = static_cast<std::size_t>(take<std::uint64_t>(in));
  if (in.size() < n) throw std::runtime_error("a message from another rank is cut short");
  std::string text(in.substr(0, n));
  in.remove_prefix(n);
  return text;
}

// Where each subject of the table is: the shards' row counts and every
// working rank's first subject.
struct Layout {
  std::vector<std::string> shards;
  std::vector<std::size_t> shard_first;  // first subject of each shard, then N
  std::vector<std::size_t> rank_first;   // first subject of each working rank, then N
  std::size_t shard_of(std::size_t subject) const {
    return static_cast<std::size_t>(std::upper_bound(shard_first.begin(), shard_first.end(), subject) -
                                    shard_first.begin()) - 1;
  }
  int rank_of(std::size_t subject) const {
    return static_cast<int>(std::upper_bound(rank_first.begin(), rank_first.end(), subject) - rank_first.begin()) - 1;
  }
  // A subject's row as a user finds it: "shard:line".
  std::string row_place(std::size_t subject, std::size_t line) const {
    return display_name(shards[shard_of(subject)]) + ":" + std::to_string(line);
  }
};

// ---- Identifiers over the whole table ---------------------------------------

std::uint64_t id_hash(std::string_view id) {
  std::uint64_t h = 14695981039346656037ull;  // 64-bit FNV-1a
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Identifiers are distinct over the whole table, as the reader wants them in
// one file: each rank hashes its subjects' identifiers and sends each to the
// rank its hash picks, which compares the ones that share a hash. The first
// subject that repeats an earlier one is told as the reader tells it (with
// --allow-duplicate-ids, noted once and kept).
void check_distinct_ids(const Ranks& w, const Table& t, std::size_t first, const Layout& layout,
                        const ReadOptions& read) {
  struct Entry {
    std::uint64_t hash;
    std::size_t subject, line;
    std::string id;
  };
  const auto P = static_cast<std::size_t>(w.size);
  std::vector<std::string> out(P);
  for (std::size_t i = 0; i < t.ids.size(); ++i) {
    const std::uint64_t h = id_hash(t.ids[i]);
    std::string& o = out[h % P];
    put(o, h);
    put<std::uint64_t>(o, first + i);
    put<std::uint64_t>(o, t.lines[i]);
    put_text(o, t.ids[i]);
  }
  std::vector<int> send_counts(P), send_at(P), receive_counts(P), receive_at(P);
  std::string sent;
  for (std::size_t r = 0; r < P; ++r) {
    send_at[r] = static_cast<int>(sent.size());
    send_counts[r] = static_cast<int>(out[r].size());
    sent += out[r];
    std::string().swap(out[r]);
  }
  call("alltoall", [&] { return MPI_Alltoall(send_counts.data(), 1, MPI_INT, receive_counts.data(), 1, MPI_INT, w.comm); });
  int total = 0;
  for (std::size_t r = 0; r < P; ++r) receive_at[r] = total, total += receive_counts[r];
  std::vector<char> got(static_cast<std::size_t>(total) + 1);
  call("alltoallv", [&] {
    return MPI_Alltoallv(sent.data(), send_counts.data(), send_at.data(), MPI_CHAR, got.data(), receive_counts.data(),
                         receive_at.data(), MPI_CHAR, w.comm);
  });
  std::string().swap(sent);
  std::vector<Entry> entries;
  for (std::string_view in(got.data(), static_cast<std::size_t>(total)); !in.empty();) {
    Entry e;
    e.hash = take<std::uint64_t>(in);
    e.subject = static_cast<std::size_t>(take<std::uint64_t>(in));
    e.line = static_cast<std::size_t>(take<std::uint64_t>(in));
    e.id = take_text(in);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.hash < b.hash || (a.hash == b.hash && a.subject < b.subject); });
  // As the reader counts: each subject whose identifier an earlier one has,
  // and of them the first, with the earliest subject it repeats.
  double repeated = 0;
  const Entry* best_first = nullptr;
  const Entry* best_second = nullptr;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].hash == entries[i].hash) ++j;
    for (std::size_t a = i + 1; a < j; ++a)
      for (std::size_t b = i; b < a; ++b)
        if (entries[a].id == entries[b].id) {
          ++repeated;
          if (!best_second || entries[a].subject < best_second->subject) best_first = &entries[b], best_second = &entries[a];
          break;
        }
    i = j;
  }
  call("allreduce", [&] { return MPI_Allreduce(MPI_IN_PLACE, &repeated, 1, MPI_DOUBLE, MPI_SUM, w.comm); });
  std::string what;
  long order = 0;
  if (best_second) {
    const std::size_t a = layout.shard_of(best_first->subject), b = layout.shard_of(best_second->subject);
    const std::string where =
        a == b ? display_name(layout.shards[a]) + ": identifier " + quote_cell(best_first->id) + " is on lines " +
                     std::to_string(best_first->line) + " and " + std::to_string(best_second->line)
               : "identifier " + quote_cell(best_first->id) + " is on line " + std::to_string(best_first->line) +
                     " of " + display_name(layout.shards[a]) + " and line " + std::to_string(best_second->line) +
                     " of " + display_name(layout.shards[b]);
    order = static_cast<long>(best_second->subject);
    if (!read.allow_duplicate_ids)
      what = where + ": subjects need distinct identifiers; --allow-duplicate-ids keeps them";
    else
      what = where + (repeated > 1 ? " (" + std::to_string(static_cast<std::size_t>(repeated)) + " repeats in all)" : "") +
             "; kept, as --allow-duplicate-ids asks";
  }
  if (!read.allow_duplicate_ids) {
    agree(w, what.empty() ? std::nullopt : std::optional<Failure>(Failure{exit_data_error, what}), order);
    return;
  }
  // Kept: the note of the first repeat, said once by rank 0.
  try {
    agree(w, what.empty() ? std::nullopt : std::optional<Failure>(Failure{0, what}), order);
  } catch (const AgreedFailure& note) {
    if (w.rank == 0) std::fprintf(stderr, "exlatent-mpi: %s\n", note.what());
  }
}

// ---- The ranked lists ----------------------------------------------------------
// concordant.tsv and replicated.tsv rank every subject of the table. Each
// rank works out its own subjects' concordance (a subject's answers come
// from its row alone), rank 0 gathers what the ranking needs (the local FDRs
// and directions, the replication FDRs: 8192 subjects per message) and ranks
// them as one process does (ranked_list), then asks the ranks for the
// subjects the lists and the summary show, and writes the lists through the
// command's writers from a table of those subjects alone, in list order.

constexpr std::size_t shown_subjects = 10;  // the most concordant, on the screen

struct ListedSubject {
  std::string id;  // the identifier, or the subject's number in the table
  std::size_t line = 0;
  double up = 0, down = 0, local_fdr = 1, replicated = 0;
  int direction = 0;
  std::size_t observed = 0;
};

struct SharedLists {  // on rank 0
  RankedList concordant, replicated;  // over the whole table
  std::size_t concordant_shown = 0;   // how many of the concordant ranking are asked for
  std::size_t listed_up = 0, below_level = 0;
  std::vector<std::size_t> asked;     // the subjects asked for, in increasing order
  std::vector<ListedSubject> listed;  // theirs, alike
  const ListedSubject& of(std::size_t subject) const {
    return listed[static_cast<std::size_t>(std::lower_bound(asked.begin(), asked.end(), subject) - asked.begin())];
  }
};

std::optional<SharedLists> rank_lists(const Ranks& w, const Table& t, std::size_t first, const Layout& layout,
                                      const Concordance& c, std::optional<int> R, double level, bool whole_list) {
  const std::size_t n = t.n_subjects, J = t.n_dims;
  const std::size_t r = R ? static_cast<std::size_t>(*R) : 0;
  const std::size_t per = R ? 3 : 2;
  std::vector<double> lfdr, rep;
  std::vector<int> direction;
  gather_pieces(
      w,
      [&](const auto& give) {
        std::string p;
        for (std::size_t from = 0; from < n; from += piece_subjects) {
          p.clear();
          for (std::size_t i = from; i < std::min(n, from + piece_subjects); ++i) {
            put(p, c.local_fdr[i]);
            put(p, static_cast<double>(c.direction[i]));
            if (R) put(p, 1.0 - c.replicated[i * J + r - 1]);
          }
          give(p);
        }
      },
      [&](int, std::string_view p) {
        for (std::size_t i = 0; i + per * sizeof(double) <= p.size(); i += per * sizeof(double)) {
          std::string_view in = p.substr(i);
          lfdr.push_back(take<double>(in));
          direction.push_back(static_cast<int>(take<double>(in)));
          if (R) rep.push_back(take<double>(in));
        }
      });
  std::optional<SharedLists> lists;
  std::vector<std::size_t> asked;
  if (w.rank == 0) {
    lists.emplace();
    SharedLists& l = *lists;
    l.concordant = ranked_list(lfdr, level);
    if (R) l.replicated = ranked_list(rep, level);
    const std::size_t N = lfdr.size();
    l.concordant_shown = std::min(N, std::max(whole_list ? l.concordant.size : 0, shown_subjects));
    for (std::size_t i = 0; i < l.concordant.size; ++i) l.listed_up += direction[l.concordant.order[i]] > 0;
    for (double v : lfdr) l.below_level += v <= level;
    std::vector<double>().swap(lfdr);
    std::vector<double>().swap(rep);
    std::vector<int>().swap(direction);
    asked.assign(l.concordant.order.begin(), l.concordant.order.begin() + static_cast<std::ptrdiff_t>(l.concordant_shown));
    if (R)
      asked.insert(asked.end(), l.replicated.order.begin(),
                   l.replicated.order.begin() + static_cast<std::ptrdiff_t>(l.replicated.size));
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  }
  // Each rank is asked for its subjects among them and tells what the lists show.
  std::vector<std::size_t> mine;
  deal_pieces(
      w,
      [&](int to, const auto& give) {
        const auto lo = std::lower_bound(asked.begin(), asked.end(), layout.rank_first[static_cast<std::size_t>(to)]);
        const auto hi = std::lower_bound(asked.begin(), asked.end(), layout.rank_first[static_cast<std::size_t>(to) + 1]);
        std::string p;
        for (auto it = lo; it != hi;) {
          p.clear();
          for (std::size_t k = 0; k < piece_subjects && it != hi; ++k, ++it) put<std::uint64_t>(p, *it);
          give(p);
        }
      },
      [&](std::string_view p) {
        while (!p.empty()) mine.push_back(static_cast<std::size_t>(take<std::uint64_t>(p)));
      });
  gather_pieces(
      w,
      [&](const auto& give) {
        std::string p;
        for (std::size_t from = 0; from < mine.size(); from += piece_subjects) {
          p.clear();
          for (std::size_t k = from; k < std::min(mine.size(), from + piece_subjects); ++k) {
            const std::size_t i = mine[k] - first;
            put_text(p, t.ids.empty() ? std::string_view(std::to_string(mine[k] + 1)) : t.ids[i]);
            put<std::uint64_t>(p, t.lines[i]);
            put(p, c.up[i]);
            put(p, c.down[i]);
            put(p, c.local_fdr[i]);
            put(p, R ? c.replicated[i * J + r - 1] : 0.0);
            put<std::int64_t>(p, c.direction[i]);
            put<std::uint64_t>(p, c.observed[i]);
          }
          give(p);
        }
      },
      [&](int, std::string_view p) {
        while (!p.empty()) {
          ListedSubject s;
          s.id = take_text(p);
          s.line = static_cast<std::size_t>(take<std::uint64_t>(p));
          s.up = take<double>(p);
          s.down = take<double>(p);
          s.local_fdr = take<double>(p);
          s.replicated = take<double>(p);
          s.direction = static_cast<int>(take<std::int64_t>(p));
          s.observed = static_cast<std::size_t>(take<std::uint64_t>(p));
          lists->listed.push_back(std::move(s));
        }
      });
  if (lists) lists->asked = std::move(asked);
  return lists;
}

// A ranked list's first `count` subjects as a table of their own, in list
// order, with their concordance: what the command's writers read.
struct ListTable {
  Table table;
  Concordance concordance;
};

ListTable list_table(const SharedLists& l, const RankedList& list, std::size_t count, const Table& shape,
                     bool with_ids, std::optional<int> R) {
  ListTable out;
  Table& t = out.table;
  t.delimiter = shape.delimiter;
  t.id_name = with_ids ? shape.id_name : "";
  t.dim_names = shape.dim_names;
  t.n_dims = shape.n_dims;
  t.n_subjects = count;
  Concordance& c = out.concordance;
  const std::size_t J = shape.n_dims;
  if (R) c.replicated.assign(count * J, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const ListedSubject& s = l.of(list.order[i]);
    t.ids.push_back(s.id);
    t.lines.push_back(s.line);
    c.up.push_back(s.up);
    c.down.push_back(s.down);
    c.local_fdr.push_back(s.local_fdr);
    c.direction.push_back(s.direction);
    c.observed.push_back(s.observed);
    c.order.push_back(i);
    c.running_fdr.push_back(list.running_fdr[i]);
    if (R) c.replicated[i * J + static_cast<std::size_t>(*R) - 1] = s.replicated;
  }
  return out;
}

// The classification entropy of the whole table, with the bits of one
// process's sum over its subjects in order: every rank works out its
// subjects' terms, then the running sum goes from rank to rank, each adding
// its own in order; rank 0 gets the total. (A subject's term alone is the
// entropy of a table of that subject, 0 less its sum, and the running sum
// takes the sums in turn away, as classification_entropy does.)
double shared_entropy(const Ranks& w, const Table& t, const Params& params) {
  const std::size_t J = t.n_dims;
  std::vector<double> terms(t.n_subjects);
  for (std::size_t i = 0; i < t.n_subjects; ++i)
    terms[i] = classification_entropy(
        Observations{std::span<const double>(t.values).subspan(i * J, J), 1, J}, params);
  double sum = 0.0;
  if (w.rank > 0) call("receive", [&] { return MPI_Recv(&sum, 1, MPI_DOUBLE, w.rank - 1, 9, w.comm, MPI_STATUS_IGNORE); });
  for (double term : terms) sum += term;
  if (w.rank + 1 < w.size) call("send", [&] { return MPI_Send(&sum, 1, MPI_DOUBLE, w.rank + 1, 9, w.comm); });
  if (w.size > 1) {
    if (w.rank + 1 == w.size) call("send", [&] { return MPI_Send(&sum, 1, MPI_DOUBLE, 0, 10, w.comm); });
    if (w.rank == 0) call("receive", [&] { return MPI_Recv(&sum, 1, MPI_DOUBLE, w.size - 1, 10, w.comm, MPI_STATUS_IGNORE); });
  }
  return sum;
}

// ---- The picture -------------------------------------------------------------

// The picture draws every subject's values (histograms over the whole
// table, scatter plots of a sample along the ranking), so rank 0 gathers the
// table's values and concordance, 8192 subjects per message, for tables up
// to this many cells.
constexpr std::size_t picture_cells = std::size_t{1} << 27;

struct Picture {
  Table table;
  std::optional<Concordance> concordance;
  std::vector<double> diagonal;  // N x K diagonal posteriors, where an iteration ran
};

std::optional<Picture> gather_picture(const Ranks& w, const Table& t, const Concordance* c,
                                      const std::vector<double>& diagonal, std::size_t K) {
  const std::size_t n = t.n_subjects, J = t.n_dims;
  const bool with_diagonal = diagonal.size() == n * K;
  std::optional<Picture> out;
  if (w.rank == 0) {
    out.emplace();
    out->table.delimiter = t.delimiter;
    out->table.id_name = t.id_name;
    out->table.dim_names = t.dim_names;
    out->table.n_dims = J;
    if (c) out->concordance.emplace();
  }
  gather_pieces(
      w,
      [&](const auto& give) {
        std::string p;
        for (std::size_t from = 0; from < n; from += piece_subjects) {
          p.clear();
          for (std::size_t i = from; i < std::min(n, from + piece_subjects); ++i) {
            for (std::size_t j = 0; j < J; ++j) put(p, t.values[i * J + j]);
            for (std::size_t k = 0; k < K && with_diagonal; ++k) put(p, diagonal[i * K + k]);
            if (!c) continue;
            put(p, c->up[i]);
            put(p, c->down[i]);
            put(p, c->local_fdr[i]);
            put<std::int64_t>(p, c->direction[i]);
            put<std::uint64_t>(p, c->observed[i]);
          }
          give(p);
        }
      },
      [&](int, std::string_view p) {
        Table& pic = out->table;
        while (!p.empty()) {
          for (std::size_t j = 0; j < J; ++j) {
            const double v = take<double>(p);
            pic.values.push_back(v);
            pic.missing_cells += std::isnan(v);
          }
          for (std::size_t k = 0; k < K && with_diagonal; ++k) out->diagonal.push_back(take<double>(p));
          pic.lines.push_back(pic.n_subjects + 1);
          ++pic.n_subjects;
          if (!c) continue;
          Concordance& k = *out->concordance;
          k.up.push_back(take<double>(p));
          k.down.push_back(take<double>(p));
          k.local_fdr.push_back(take<double>(p));
          k.direction.push_back(static_cast<int>(take<std::int64_t>(p)));
          k.observed.push_back(static_cast<std::size_t>(take<std::uint64_t>(p)));
        }
      });
  if (out && out->concordance) {
    // The ranking as concordance() makes it.
    RankedList list = ranked_list(out->concordance->local_fdr, 0.0);
    out->concordance->order = std::move(list.order);
    out->concordance->running_fdr = std::move(list.running_fdr);
  }
  return out;
}

// ---- The screen summary ---------------------------------------------------------

// The summary's digest of every subject: each rank counts its own and tells
// its most probable subjects; rank 0 adds the counts, keeps the most
// probable of all, and takes the concordant ones from the ranked lists.
std::optional<SubjectDigest> shared_digest(const Ranks& w, const FitReport& local, std::size_t first,
                                           const Layout& layout, const SharedLists* lists) {
  SubjectDigest mine = subject_digest(local, shown_subjects);
  const Table& t = local.table;
  for (SubjectDigest::Probable& p : mine.most_probable) {
    if (t.ids.empty()) p.name = layout.row_place(first + p.subject, t.lines[p.subject]);
    p.subject += first;
  }
  std::optional<SubjectDigest> all;
  gather_pieces(
      w,
      [&](const auto& give) {
        std::string p;
        put<std::uint64_t>(p, mine.posteriors);
        put<std::uint64_t>(p, mine.truth);
        put<std::uint64_t>(p, mine.truth_agree);
        put<std::uint64_t>(p, mine.split);
        put<std::uint64_t>(p, mine.above_half);
        for (const SubjectDigest::Probable& q : mine.most_probable) {
          put<std::uint64_t>(p, q.subject);
          put_text(p, q.name);
          put<std::uint64_t>(p, q.cls);
          put(p, q.posterior);
        }
        give(p);
      },
      [&](int, std::string_view p) {
        if (!all) all.emplace();
        SubjectDigest& d = *all;
        d.posteriors = take<std::uint64_t>(p) != 0;
        d.truth = take<std::uint64_t>(p) != 0;
        d.truth_agree += static_cast<std::size_t>(take<std::uint64_t>(p));
        d.split += static_cast<std::size_t>(take<std::uint64_t>(p));
        d.above_half += static_cast<std::size_t>(take<std::uint64_t>(p));
        while (!p.empty()) {
          SubjectDigest::Probable q;
          q.subject = static_cast<std::size_t>(take<std::uint64_t>(p));
          q.name = take_text(p);
          q.cls = static_cast<std::size_t>(take<std::uint64_t>(p));
          q.posterior = take<double>(p);
          d.most_probable.push_back(std::move(q));
        }
      });
  if (!all) return all;
  SubjectDigest& d = *all;
  d.split_expected_share = mine.split_expected_share;  // of the parameters alone: alike on every rank
  std::stable_sort(d.most_probable.begin(), d.most_probable.end(),
                   [](const SubjectDigest::Probable& a, const SubjectDigest::Probable& b) {
                     return a.posterior > b.posterior || (a.posterior == b.posterior && a.subject < b.subject);
                   });
  if (d.most_probable.size() > shown_subjects) d.most_probable.resize(shown_subjects);
  if (lists) {
    const RankedList& c = lists->concordant;
    d.concordance = true;
    d.listed = c.size;
    d.listed_up = lists->listed_up;
    d.below_level = lists->below_level;
    if (c.size > 0) d.list_fdr = c.running_fdr[c.size - 1];
    for (std::size_t i = 0; i < std::min(shown_subjects, c.order.size()); ++i) {
      const ListedSubject& s = lists->of(c.order[i]);
      d.most_concordant.push_back({t.ids.empty() ? layout.row_place(c.order[i], s.line) : tsv_cell(s.id), s.direction,
                                   s.direction > 0 ? s.up : s.down, s.local_fdr, c.running_fdr[i]});
    }
    if (local.settings.replicated) d.replicated_listed = lists->replicated.size;
  }
  return all;
}

// Exact order statistics of the columns over every rank's rows: for each
// column j, the at[j][q]-th smallest of its observed values (from 0). The
// doubles are read as ordered integers and found a byte at a time: each
// round, every rank counts its values in the 256 ranges the next byte makes
// within the range found so far, and the counts of all ranks pick the range
// that holds the wanted one. 8 rounds for a batch of columns; no values
// travel, and a rank holds sorted copies of a few columns at a time.
std::vector<std::vector<double>> shared_order_statistics(const Ranks& w, const Table& t,
                                                         const std::vector<std::vector<std::uint64_t>>& at) {
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  constexpr std::size_t batch = 8, buckets = 256;
  const auto key = [](double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u & sign) ? ~u : u | sign;
  };
  const std::size_t J = t.n_dims;
  std::vector<std::vector<double>> out(J);
  for (std::size_t j0 = 0; j0 < J; j0 += batch) {
    const std::size_t j1 = std::min(J, j0 + batch);
    std::vector<std::vector<std::uint64_t>> keys(j1 - j0);
    for (std::size_t j = j0; j < j1; ++j) {
      for (std::size_t s = 0; s < t.n_subjects; ++s)
        if (const double x = t.values[s * J + j]; !std::isnan(x)) keys[j - j0].push_back(key(x));
      std::sort(keys[j - j0].begin(), keys[j - j0].end());
    }
    // Per wanted value: the range found so far (its lowest key) and the
    // wanted one's rank within it.
    struct Wanted {
      std::size_t column;
      std::uint64_t base, rank;
    };
    std::vector<Wanted> wanted;
    for (std::size_t j = j0; j < j1; ++j)
      for (std::uint64_t i : at[j]) wanted.push_back({j - j0, 0, i});
    std::vector<std::uint64_t> counts(wanted.size() * buckets);
    for (int shift = 56; shift >= 0; shift -= 8) {
      for (std::size_t q = 0; q < wanted.size(); ++q) {
        const std::vector<std::uint64_t>& k = keys[wanted[q].column];
        const std::uint64_t base = wanted[q].base, last = base + ((std::uint64_t{1} << shift) * 255 - 1) +
                                                          (std::uint64_t{1} << shift);
        auto from = std::lower_bound(k.begin(), k.end(), base);
        for (std::size_t b = 0; b < buckets; ++b) {
          const auto to = b + 1 < buckets ? std::lower_bound(from, k.end(), base + (std::uint64_t(b + 1) << shift))
                                          : std::upper_bound(from, k.end(), last);
          counts[q * buckets + b] = static_cast<std::uint64_t>(to - from);
          from = to;
        }
      }
      call("allreduce", [&] {
        return MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(counts.size()), MPI_UINT64_T, MPI_SUM,
                             w.comm);
      });
      for (std::size_t q = 0; q < wanted.size(); ++q)
        for (std::size_t b = 0; b < buckets; ++b) {
          const std::uint64_t c = counts[q * buckets + b];
          if (wanted[q].rank < c) {
            wanted[q].base += std::uint64_t(b) << shift;
            break;
          }
          wanted[q].rank -= c;
        }
    }
    for (const Wanted& q : wanted) {
      const std::uint64_t u = (q.base & sign) ? q.base & ~sign : ~q.base;
      double x;
      std::memcpy(&x, &u, sizeof x);
      out[j0 + q.column].push_back(x);
    }
  }
  return out;
}

// null_fit over the whole table: the weighted moments of each rank's cells
// added up, the middle of every column (median, interquartile range) exact
// over all ranks, and the misfit rule of null_fit applied to them. Rank 0's
// answer is the one told.
std::vector<NullFit> shared_null_fit(const Ranks& w, const Table& t, const Params& params,
                                     const std::vector<int>& class_signs, unsigned threads) {
  std::vector<NullFit> f = null_fit(Observations{t.values, t.n_subjects, t.n_dims}, params, class_signs, threads);
  const std::size_t J = f.size();
  // weight, weighted shift, weighted square, weight in the tails, cells, cells
  // within 1 null sd, their non-null weight
  std::vector<double> sums(7 * J, 0.0);
  for (std::size_t j = 0; j < J; ++j) {
    const NullFit& g = f[j];
    if (!(g.cells > 0)) continue;
    const double shift = g.implied_mean - g.mean;
    sums[j] = g.cells;
    sums[J + j] = shift * g.cells;
    sums[2 * J + j] = (g.implied_sd * g.implied_sd + shift * shift) * g.cells;
    sums[3 * J + j] = g.tail_share * g.cells;
    sums[5 * J + j] = g.central_cells;
    sums[6 * J + j] = g.central_nonnull * g.central_cells;
  }
  for (std::size_t s = 0; s < t.n_subjects; ++s)
    for (std::size_t j = 0; j < J; ++j) sums[4 * J + j] += !std::isnan(t.values[s * J + j]);
  call("allreduce", [&] {
    return MPI_Allreduce(MPI_IN_PLACE, sums.data(), static_cast<int>(sums.size()), MPI_DOUBLE, MPI_SUM, w.comm);
  });
  // The median and quartiles, as null_fit picks them from a column.
  std::vector<std::vector<std::uint64_t>> at(J);
  for (std::size_t j = 0; j < J; ++j) {
    const auto observed = static_cast<std::uint64_t>(sums[4 * J + j]);
    const auto index = [&](double q) { return static_cast<std::uint64_t>(q * double(observed - 1)); };
    if (observed > 0) at[j] = {index(0.5), index(0.75), index(0.25)};
  }
  const std::vector<std::vector<double>> middle = shared_order_statistics(w, t, at);
  for (std::size_t j = 0; j < J; ++j) {
    NullFit& g = f[j];
    if (!middle[j].empty()) {
      g.central_mean = middle[j][0];
      g.central_sd = (middle[j][1] - middle[j][2]) / 1.349;
    }
    const double weight = sums[j];
    g.cells = weight;
    g.misfit = g.absorbed = false;
    if (!(weight > 0)) continue;
    const double shift = sums[J + j] / weight;
    g.implied_mean = g.mean + shift;
    g.implied_sd = std::sqrt(std::max(0.0, sums[2 * J + j] / weight - shift * shift));
    g.tail_share = sums[3 * J + j] / weight;
    g.central_cells = sums[5 * J + j];
    g.central_nonnull = g.central_cells > 0 ? sums[6 * J + j] / g.central_cells : 0.0;
    judge_null_fit(g);
  }
  return f;
}

// ---- The fit -----------------------------------------------------------------

class ProgressLine {
 public:
  void operator()(const Progress& p) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    std::fprintf(stderr, "%siteration %d  log-likelihood %.6f  %.3f s\n",
                 p.start > 0 ? ("start " + std::to_string(p.start) + "  ").c_str() : "", p.iteration, p.loglik, elapsed);
    std::fflush(stderr);
  }

 private:
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
};

// A per-column check over every rank's subjects: a column without any
// observation, or one too spread out for its variance to be a double.
void check_columns(const Ranks& w, const Table& t, std::size_t J, const std::string& data_name,
                   const std::vector<std::string>& dim_names) {
  std::vector<double> sums(2 * J, 0.0), largest(J, 0.0);
  for (std::size_t s = 0; s < t.n_subjects; ++s)
    for (std::size_t j = 0; j < J; ++j)
      if (const double x = t.values[s * J + j]; !std::isnan(x)) {
        sums[j] += x;
        sums[J + j] += 1;
        largest[j] = std::max(largest[j], std::fabs(x));
      }
  call("allreduce", [&] { return MPI_Allreduce(MPI_IN_PLACE, sums.data(), static_cast<int>(2 * J), MPI_DOUBLE, MPI_SUM, w.comm); });
  call("allreduce", [&] { return MPI_Allreduce(MPI_IN_PLACE, largest.data(), static_cast<int>(J), MPI_DOUBLE, MPI_MAX, w.comm); });
  std::vector<double> squares(J, 0.0);
  for (std::size_t s = 0; s < t.n_subjects; ++s)
    for (std::size_t j = 0; j < J; ++j)
      if (const double x = t.values[s * J + j]; !std::isnan(x)) {
        const double mean = sums[j] / sums[J + j];
        squares[j] += (x - mean) * (x - mean);
      }
  call("allreduce", [&] { return MPI_Allreduce(MPI_IN_PLACE, squares.data(), static_cast<int>(J), MPI_DOUBLE, MPI_SUM, w.comm); });
  for (std::size_t j = 0; j < J; ++j) {
    if (sums[J + j] == 0)
      throw DataError(data_name + ": column " + quote_cell(dim_names[j]) + " is missing for every subject");
    const double mean = sums[j] / sums[J + j];
    if (!std::isfinite(mean) || !std::isfinite(squares[j] / sums[J + j])) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", largest[j]);
      throw DataError(data_name + ": column " + quote_cell(dim_names[j]) + ": values up to " + text +
                      " in magnitude are too far apart for their variance to be a double; rescale the column");
    }
  }
}

// The summary of exlatent fit, as text to print once the outputs are in place.
std::string summary_of(const FitReport& report,
                       const std::vector<std::pair<const ResultFile*, std::FILE*>>& results) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (!out) throw std::bad_alloc();
  write_summary(out, report);
  std::string written;
  for (const auto& [file, stream] : results) written += std::string(written.empty() ? "" : ", ") + file->name;
  std::fprintf(out, "\nwrote %s: %s%s%s\n", report.settings.out.c_str(), written.c_str(),
               report.settings.plot.empty() ? "" : "; picture ", report.settings.plot.c_str());
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

}  // namespace

AgreedFailure::AgreedFailure(int status, const std::string& what) : std::runtime_error(what), status(status) {}

int run_fit(const FitSettings& s, const std::vector<std::string>& shards, const RunOptions& run, Stats* stats) {
  const Ranks world = ranks_of(MPI_COMM_WORLD);
  const bool root = world.rank == 0;
  watchdog.start(run.timeout, world.rank);
  struct StopWatchdog {
    ~StopWatchdog() { watchdog.stop(); }
  } stop_watchdog;
  std::string data_name;
  for (const std::string& f : shards) data_name += (data_name.empty() ? "" : " ") + display_name(f);

  // The command line, alike on every rank.
  agree(world, attempt([&] {
          if (!s.trace.empty())
            throw UsageError("--trace: exlatent-mpi writes no trace: the trace is the exact engine's, which runs in "
                             "one process");
          if (s.numerics != Numerics::Factorised)
            throw UsageError("--numerics exact: exlatent-mpi fits with factorised numerics only: the exact engine's "
                             "bits come from one process's sums in its own order, which no split among ranks keeps");
          check_fit_command_line(s);
          for (const std::string& f : shards)
            if (!s.plot.empty() && same_destination(s.plot, f))
              throw UsageError("--plot: " + s.plot + " is a shard of the data; give the picture another name");
          for (const ResultFile& f : result_files)
            if (f.made(s) && !kind_of(f)) throw UsageError(std::string("exlatent-mpi does not write ") + f.name);
          for (const std::string& f : shards)
            if (f == "-") throw UsageError("exlatent-mpi reads shards from files, not from standard input");
        }));

  // The rows of every shard, each counted by one rank; the headers checked
  // against the first shard's.
  const std::size_t n_shards = shards.size();
  std::vector<double> counts(n_shards, 0.0);
  std::string first_header;
  {
    long order = 0;
    std::optional<Failure> failed;
    for (std::size_t i = 0; i < n_shards && !failed; ++i) {
      if (static_cast<int>(i % static_cast<std::size_t>(world.size)) != world.rank && i != 0) continue;
      order = static_cast<long>(i);
      failed = attempt([&] {
        const bool mine = static_cast<int>(i % static_cast<std::size_t>(world.size)) == world.rank;
        const ShardCount c = count_shard(shards[i], !mine);
        if (i == 0) first_header = c.header;
        if (!mine) return;
        check_header(shards[i], c, shards[0], first_header);
        counts[i] = static_cast<double>(c.rows);
      });
    }
    agree(world, failed, order);
  }
  call("allreduce", [&] {
    return MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(n_shards), MPI_DOUBLE, MPI_SUM, world.comm);
  });
  std::vector<std::size_t> rows(n_shards);
  Layout layout;
  layout.shards = shards;
  std::size_t N = 0;
  for (std::size_t i = 0; i < n_shards; ++i) {
    layout.shard_first.push_back(N);
    N += rows[i] = static_cast<std::size_t>(counts[i]);
  }
  layout.shard_first.push_back(N);
  if (N == 0) agree(world, Failure{exit_data_error, data_name + ": the shards hold no subject row"});

  // Whole blocks to each rank, as evenly as they go; ranks beyond the blocks wait.
  const std::size_t n_blocks = (N + subjects_per_block - 1) / subjects_per_block;
  const std::size_t working = std::min<std::size_t>(n_blocks, static_cast<std::size_t>(world.size));
  const auto rank = static_cast<std::size_t>(world.rank);
  const bool works = rank < working;
  const auto first_of = [&](std::size_t r) { return std::min(N, r * n_blocks / working * subjects_per_block); };
  for (std::size_t r = 0; r <= working; ++r) layout.rank_first.push_back(first_of(r));
  const std::size_t first = works ? first_of(rank) : N;
  const std::size_t last = works ? first_of(rank + 1) : N;
  if (root && working < static_cast<std::size_t>(world.size))
    std::fprintf(stderr, "exlatent-mpi: %d ranks for %zu block%s of %zu subjects: rank%s %zu%s%s wait for the others\n",
                 world.size, n_blocks, n_blocks == 1 ? "" : "s", subjects_per_block,
                 working + 1 == static_cast<std::size_t>(world.size) ? "" : "s", working,
                 working + 1 == static_cast<std::size_t>(world.size) ? "" : " to ",
                 working + 1 == static_cast<std::size_t>(world.size) ? "" : std::to_string(world.size - 1).c_str());

  // The first shard's first row decides, for every rank, what the columns are.
  const bool missing_allowed = s.read.missing == MissingCells::Integrate;
  // Identifiers are compared over the whole table below, not within each
  // rank's part of a shard.
  ReadOptions read = s.read;
  read.allow_duplicate_ids = true;
  Table head;
  agree(world, attempt([&] {
          std::size_t shard = 0;
          while (rows[shard] == 0) ++shard;
          RowWindow window(shards[shard], 0, 1);
          LineReader lines(window.reader());
          try {
            head = parse_table(lines, read, missing_allowed);
          } catch (const TableError& e) {
            throw DataError(place(display_name(shards[shard]), e.line, e.column) + ": " + e.what());
          }
        }));
  const std::size_t J = head.n_dims;
  Table table;
  table.dim_names = head.dim_names;
  table.n_dims = J;
  table.id_name = head.id_name;
  agree(world, attempt([&] {
          if (works) table = read_rows(shards, rows, first, last, read, missing_allowed, !head.ids.empty());
        }));
  if (!head.ids.empty()) check_distinct_ids(world, table, first, layout, s.read);
  check_columns(world, table, J, data_name, head.dim_names);
  double missing = static_cast<double>(table.missing_cells);
  call("allreduce", [&] { return MPI_Allreduce(MPI_IN_PLACE, &missing, 1, MPI_DOUBLE, MPI_SUM, world.comm); });

  // The picture reads every subject's values: rank 0 gathers them, for a
  // table that one machine holds easily.
  if (!s.plot.empty() && static_cast<double>(N) * static_cast<double>(J) > static_cast<double>(picture_cells))
    agree(world, Failure{exit_usage_error,
                         "--plot: the picture reads every subject's values, and rank 0 gathers them only up to " +
                             std::to_string(picture_cells) + " cells (the table has " + std::to_string(N) + " x " +
                             std::to_string(J) + "); draw it with exlatent fit on a sample of the subjects"});

  // What the whole-run files read of the table: its shape and names.
  Table whole;
  whole.id_name = head.id_name;
  if (!head.ids.empty()) whole.ids.push_back("");
  whole.dim_names = head.dim_names;
  whole.n_dims = J;
  whole.n_subjects = N;
  whole.missing_cells = static_cast<std::size_t>(missing);

  // The answers' checks that need K, and a --start file: alike on every rank.
  const std::size_t single_K = s.classes ? std::size_t(*s.classes) : default_classes;
  std::optional<Params> start_file;
  agree(world, attempt([&] {
          if (!s.start.empty()) start_file = read_params_file(s.start);
        }));
  const auto answers_checked = [&](const std::optional<std::vector<int>>& class_signs) {
    agree(world, attempt([&] { check_fit_answers(s, class_signs, whole); }));
  };

  // The default start's sample of the whole table, gathered in subject order
  // (the same for every K).
  std::vector<double> sample;
  if (!start_file) {
    const std::size_t spacing = default_start_spacing(N);
    std::vector<double> mine;
    for (std::size_t g = (first + spacing - 1) / spacing * spacing; g < last; g += spacing)
      mine.insert(mine.end(), table.values.begin() + static_cast<std::ptrdiff_t>((g - first) * J),
                  table.values.begin() + static_cast<std::ptrdiff_t>((g - first + 1) * J));
    std::vector<int> at;
    const std::string bytes(reinterpret_cast<const char*>(mine.data()), mine.size() * sizeof(double));
    const std::vector<char> all = gather_all(world, bytes, at);
    sample.resize(static_cast<std::size_t>(at.back()) / sizeof(double));
    std::memcpy(sample.data(), all.data(), sample.size() * sizeof(double));
  }

  // Rank 0's outputs, opened before the fit so that a path that cannot be
  // written fails at once.
  OutputSet set;
  std::vector<std::pair<const ResultFile*, std::FILE*>> results;
  std::FILE* plot = nullptr;
  agree(world, attempt([&] {
          if (!root) return;
          recover_directory(s.out, result_file_names());
          prepare_directory(s.out, result_file_names());
          for (const ResultFile& f : result_files) {
            if (f.made(s))
              results.emplace_back(&f, set.open_member(s.out, f.name));
            else
              set.retire_member(s.out, f.name);  // an earlier run's file would not belong to these results
          }
          if (!s.plot.empty()) plot = set.open_stream(s.plot);
        }));

  MPI_Comm work_comm;
  call("split", [&] { return MPI_Comm_split(world.comm, works ? 0 : MPI_UNDEFINED, world.rank, &work_comm); });
  std::optional<Ranks> work;
  if (works) work = ranks_of(work_comm);

  // One fit of K classes by every working rank (the others wait), with its
  // ICL; every working rank ends with the same result.
  struct OneFit {
    std::size_t K = 0;
    std::optional<std::vector<int>> class_signs;
    NullModel null = NullModel::Theoretical;
    FitResult result;
    std::vector<std::pair<std::string, double>> bics;
    double icl = 0;
    std::optional<StartChoice> start_choice;
  };
  const auto fit_K = [&](std::size_t K, bool one_K) {
    OneFit one;
    one.K = K;
    std::optional<std::vector<int>> signs;
    Params start;
    agree(world, attempt([&] {
            if (one_K && !s.classes && start_file) one.K = K = start_file->n_classes();
            one.class_signs = fit_class_signs(s.signs, K);
            if (s.null_classes > 1) {  // a scale mixture null, as exlatent fit makes it
              one.class_signs = null_mixture_classes(one.class_signs, s.null_classes);
              one.K = K = one.class_signs->size();
            }
            if (one.class_signs) signs = dimension_sign_codes(*one.class_signs, J);
            if (start_file) start = checked_start_file(*start_file, s.start, head, K, signs.has_value());
            if (s.null == NullModel::Empirical && !has_null_class(one.class_signs))
              throw UsageError("--null empirical needs a class coded 0 (signs " + signs_text(one.class_signs) + ")");
          }));
    if (one_K) answers_checked(one.class_signs);
    FitOptions options;
    options.order = s.order;
    options.max_iter = s.max_iter;
    options.tol = s.tol;
    options.sign_codes = signs;
    options.numerics = Numerics::Factorised;
    options.threads = s.threads;
    options.keep_posterior = s.posterior;
    options.starts = s.starts;
    options.seed = s.seed;
    if (root && !s.quiet && (s.progress || ::isatty(STDERR_FILENO))) options.progress = ProgressLine();
    // The null the command's fit takes.
    options.null = one.null = s.null.value_or(default_null(options.numerics, signs, K));
    // The single-process command's default start, chosen on the same sample.
    if (!start_file)
      agree(world, attempt([&] {
              FitOptions screen = options;
              screen.background = s.background;
              one.start_choice = choose_start(Observations{sample, sample.size() / J, J}, K, screen);
              start = one.start_choice->start;
              if (options.null == NullModel::Empirical && std::count(signs->begin(), signs->end(), 0) > long(J))
                spread_null_classes(start, *signs);  // alike null classes would stay alike
            }));
    agree(world, attempt([&] {
            if (works) plan_fit(table.n_subjects, J, K, options);
          }));

    std::optional<Failure> fit_failure;
    if (works) {
      MpiReduction reduction(work_comm, first, N);
      options.reduction = &reduction;
      const Observations data{table.values, table.n_subjects, J};
      Params uniform_start = start;
      uniform_start.background_weights.clear();
      FitResult& result = one.result;
      // Whatever fails here fails on this rank alone, with the others inside
      // the fit: the job ends.
      try {
        if (s.background != Background::Product) result = fit(data, uniform_start, options);
        if (s.background != Background::Uniform && result.ending != Ending::NumericalBreakdown) {
          FitOptions product = options;
          product.background = Background::Product;
          FitResult r = fit(data, start, product);
          if (s.background == Background::Both) {
            one.bics = {{"uniform", result.bic}, {"product", r.bic}};
            if (r.bic < result.bic) result = std::move(r);
          } else {
            result = std::move(r);
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "exlatent-mpi: rank %d: %s\n", world.rank, e.what());
        std::fflush(stderr);
        MPI_Abort(MPI_COMM_WORLD, exit_data_error);
      }
      if (stats) {
        stats->sent_bytes += reduction.sent_bytes();
        stats->gathers += reduction.gathers();
      }
      if (result.ending == Ending::NumericalBreakdown) {
        const Breakdown& b = *result.breakdown;
        const std::string when = b.iteration == 0 ? "the starting pass" : "iteration " + std::to_string(b.iteration);
        if (b.subject && *b.subject >= first && *b.subject < last)
          fit_failure = Failure{exit_data_error,
                                data_name + ": numerical breakdown in " + when + ": the likelihood or the posteriors of " +
                                    (table.ids.empty() ? "subject " + std::to_string(*b.subject + 1)
                                                       : "subject " + quote_cell(table.ids[*b.subject - first])) +
                                    " (line " + std::to_string(table.lines[*b.subject - first]) +
                                    ") are not finite; a class may have collapsed onto it: try other starting values "
                                    "(--start, --starts) or fewer classes"};
        else if (!b.subject && root)
          fit_failure = Failure{exit_data_error, data_name + ": numerical breakdown in " + when + ": " + b.what +
                                                     "; a class has collapsed onto too few subjects: try other "
                                                     "starting values (--start, --starts) or fewer classes"};
      }
    }
    agree(world, fit_failure);
    if (works) {
      // Every working rank knows the ICL, so that all keep the same K.
      const double entropy = shared_entropy(*work, table, one.result.params);
      one.icl = one.result.bic + 2 * entropy;
      call("broadcast", [&] { return MPI_Bcast(&one.icl, 1, MPI_DOUBLE, 0, work_comm); });
    }
    return one;
  };

  OneFit best;
  std::vector<FitReport::ModelRow> models;
  if (!s.classes_to) {
    best = fit_K(single_K, true);
  } else {
    for (int K = *s.classes; K <= *s.classes_to; ++K) {
      OneFit one = fit_K(static_cast<std::size_t>(K), false);
      const FitResult& r = one.result;
      models.push_back({std::size_t(K), r.loglik, r.n_free_parameters, r.bic, one.icl, r.aic, r.iterations, r.ending});
      // Kept when the newest row is the one the command's choice would take.
      if (select_model(models, s.select) == models.size() - 1) best = std::move(one);
    }
    answers_checked(best.class_signs);
  }
  const std::size_t K = best.K;
  FitSettings chosen = s;
  chosen.classes = static_cast<int>(K);
  const FitResult& result = best.result;

  // The outputs: the whole run's by rank 0, the per-subject files gathered,
  // the ranked lists ranked by rank 0; the summary told once they are in place.
  std::vector<std::string> names;
  std::string summary_text;
  agree(world, attempt([&] {
          try {
            if (works) names = class_names(result.params, best.class_signs, s.class_names);
          } catch (const InvalidInput& e) {
            throw UsageError(std::string("--class-names: ") + e.what());
          }
        }));
  if (works) {
    const Ranks& out = *work;
    FitReport local{chosen, table, result, data_name, K, best.class_signs, best.bics, names};
    if (s.fdr) local.fdr_level = *s.fdr;
    FitReport report{chosen, whole, result, data_name, K, best.class_signs, best.bics, names};
    report.fdr_level = local.fdr_level;
    report.icl = best.icl;
    report.null = best.null;
    report.start_choice = best.start_choice;
    report.models = models;
    const bool summary = !s.quiet && s.plot != "-";
    const bool plot_wanted = !s.plot.empty();
    // What params.json writes of the null (its fitted means and sds) comes
    // from the parameters; the summary's checks need every rank's cells.
    if (has_null_class(best.class_signs)) {
      if (summary)
        report.null_fits = shared_null_fit(out, table, result.params, *best.class_signs, s.threads);
      else if (root)
        report.null_fits = null_fit(Observations{table.values, table.n_subjects, J}, result.params,
                                    *best.class_signs, s.threads);
    }
    try {
      std::optional<SharedLists> lists;
      std::optional<Concordance> c;
      if (has_null_class(best.class_signs) && (s.fdr || s.replicated || summary || plot_wanted)) {
        ConcordanceOptions co;
        co.sign_codes = *best.class_signs;
        co.replication = s.replicated.has_value();
        co.threads = std::max(1u, result.threads - 1);
        c = concordance(Observations{table.values, table.n_subjects, J}, result.params, co);
        if (s.fdr || s.replicated || summary)
          lists = rank_lists(out, table, first, layout, *c, s.replicated, report.fdr_level, s.fdr.has_value());
      }
      for (const ResultFile& f : result_files) {
        if (!f.made(s)) continue;
        std::FILE* stream = nullptr;
        for (const auto& [file, st] : results)
          if (file == &f) stream = st;
        const FileKind kind = *kind_of(f);
        if (kind == FileKind::PerSubject) {
          gather_file(out, f, local, first, stream);
        } else if (root && kind == FileKind::Whole) {
          f.write(stream, report);
        } else if (root && kind == FileKind::Ranked) {
          const bool concordant = std::string(f.name) == "concordant.tsv";
          const RankedList& list = concordant ? lists->concordant : lists->replicated;
          const ListTable t = list_table(*lists, list, list.size, whole, !head.ids.empty(), s.replicated);
          FitReport r{chosen, t.table, result, data_name, K, best.class_signs, best.bics, names};
          r.fdr_level = report.fdr_level;
          r.concordance = t.concordance;
          f.write(stream, r);
        }
      }
      if (plot_wanted) {
        std::optional<Picture> picture =
            gather_picture(out, table, c ? &*c : nullptr, result.subjects.diagonal_posterior, K);
        if (root) {
          // The fit's result with the whole table's per-subject summaries
          // that the picture reads.
          FitResult whole_result;
          whole_result.params = result.params;
          whole_result.loglik = result.loglik;
          whole_result.loglik_history = result.loglik_history;
          whole_result.iterations = result.iterations;
          whole_result.converged = result.converged;
          whole_result.ending = result.ending;
          whole_result.n_free_parameters = result.n_free_parameters;
          whole_result.bic = result.bic;
          whole_result.aic = result.aic;
          whole_result.starts = result.starts;
          whole_result.threads = result.threads;
          whole_result.subjects.diagonal_posterior = std::move(picture->diagonal);
          FitReport r{chosen, picture->table, whole_result, data_name, K, best.class_signs, best.bics, names};
          r.fdr_level = report.fdr_level;
          r.icl = report.icl;
          r.null = report.null;
          r.null_fits = report.null_fits;
          r.models = report.models;
          r.concordance = std::move(picture->concordance);
          write_plot(plot, r);
        }
      }
      if (summary) report.digest = shared_digest(out, local, first, layout, lists ? &*lists : nullptr);
      if (root && summary) summary_text = summary_of(report, results);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exlatent-mpi: rank %d: %s\n", world.rank, e.what());
      std::fflush(stderr);
      MPI_Abort(MPI_COMM_WORLD, exit_data_error);
    }
    MPI_Comm_free(&work_comm);
  }
  agree(world, attempt([&] {
          if (root) set.commit();
        }));
  if (root && !summary_text.empty()) {
    std::fwrite(summary_text.data(), 1, summary_text.size(), stdout);
    check_standard_output();
  }
  if (stats) {
    stats->subjects = table.n_subjects;
    stats->iterations = result.iterations;
  }
  return 0;
}

}  // namespace exlatent::cli::mpi
