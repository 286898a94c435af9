// exlatent-mpi fit: one fit of a table given as shards, shared among the
// ranks of an MPI job. Each rank reads its own consecutive blocks of subjects
// (it finds them by the shards' row counts), the ranks combine every pass's
// sums by the whole table's tree (exlatent::Reduction over MPI), and rank 0
// writes the outputs of `exlatent fit`, gathering the per-subject files from
// the ranks in subject order, one piece at a time.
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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fit_report.hpp"
#include "input.hpp"
#include "output_set.hpp"
#include "params_file.hpp"
#include "table.hpp"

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
  check_mpi(MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, w.comm), "allgather");
  offsets.assign(counts.size() + 1, 0);
  for (std::size_t r = 0; r < counts.size(); ++r) offsets[r + 1] = offsets[r] + counts[r];
  std::vector<char> all(static_cast<std::size_t>(offsets.back()) + 1);
  check_mpi(MPI_Allgatherv(mine.data(), n, MPI_CHAR, all.data(), counts.data(), offsets.data(), MPI_CHAR, w.comm),
            "allgatherv");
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

class MpiReduction : public Reduction {
 public:
  MpiReduction(MPI_Comm comm, std::size_t first, std::size_t total) : comm_(ranks_of(comm)), first_(first), total_(total) {}
  std::size_t first_subject() const override { return first_; }
  std::size_t total_subjects() const override { return total_; }
  std::vector<double> all_gather(std::span<const double> part) override {
    const int n = static_cast<int>(part.size());
    counts_.resize(static_cast<std::size_t>(comm_.size));
    check_mpi(MPI_Allgather(&n, 1, MPI_INT, counts_.data(), 1, MPI_INT, comm_.comm), "allgather");
    offsets_.assign(counts_.size(), 0);
    int total = 0;
    for (std::size_t r = 0; r < counts_.size(); ++r) {
      offsets_[r] = total;
      total += counts_[r];
    }
    std::vector<double> all(static_cast<std::size_t>(total));
    check_mpi(MPI_Allgatherv(part.data(), n, MPI_DOUBLE, all.data(), counts_.data(), offsets_.data(), MPI_DOUBLE,
                             comm_.comm),
              "allgatherv");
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
enum class FileKind { Whole, PerSubject };
std::optional<FileKind> kind_of(const ResultFile& f) {
  const std::string name = f.name;
  if (name == "params.json" || name == "loglik.tsv") return FileKind::Whole;
  if (name == "subjects.tsv" || name == "posterior.tsv" || name == "marginals.tsv") return FileKind::PerSubject;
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

// Rank 0 writes every working rank's pieces of `f` in rank order; the others
// send theirs, an empty message ending each rank's.
void gather_file(const Ranks& w, const ResultFile& f, const FitReport& local, std::size_t first_subject,
                 std::FILE* out) {
  const std::size_t n = local.table.n_subjects;
  auto each_piece = [&](auto&& use) {
    bool header = w.rank == 0;
    for (std::size_t from = 0; from < n || header; from += piece_subjects) {
      use(piece(f, local, from, std::min(n, from + piece_subjects), first_subject, header));
      header = false;
      if (from + piece_subjects >= n) break;
    }
  };
  if (w.rank == 0) {
    each_piece([&](const std::string& s) { std::fwrite(s.data(), 1, s.size(), out); });
    std::vector<char> buffer;
    for (int r = 1; r < w.size; ++r)
      while (true) {
        MPI_Status status;
        check_mpi(MPI_Probe(r, piece_tag, w.comm, &status), "probe");
        int count = 0;
        MPI_Get_count(&status, MPI_CHAR, &count);
        buffer.resize(static_cast<std::size_t>(count) + 1);
        check_mpi(MPI_Recv(buffer.data(), count, MPI_CHAR, r, piece_tag, w.comm, MPI_STATUS_IGNORE), "receive");
        if (count == 0) break;
        std::fwrite(buffer.data(), 1, static_cast<std::size_t>(count), out);
      }
    return;
  }
  each_piece([&](const std::string& s) {
    if (s.empty()) return;
    check_mpi(MPI_Send(s.data(), static_cast<int>(s.size()), MPI_CHAR, 0, piece_tag, w.comm), "send");
  });
  check_mpi(MPI_Send(nullptr, 0, MPI_CHAR, 0, piece_tag, w.comm), "send");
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
  if (w.rank > 0) check_mpi(MPI_Recv(&sum, 1, MPI_DOUBLE, w.rank - 1, 9, w.comm, MPI_STATUS_IGNORE), "receive");
  for (double term : terms) sum += term;
  if (w.rank + 1 < w.size) check_mpi(MPI_Send(&sum, 1, MPI_DOUBLE, w.rank + 1, 9, w.comm), "send");
  if (w.size > 1) {
    if (w.rank + 1 == w.size) check_mpi(MPI_Send(&sum, 1, MPI_DOUBLE, 0, 10, w.comm), "send");
    if (w.rank == 0) check_mpi(MPI_Recv(&sum, 1, MPI_DOUBLE, w.size - 1, 10, w.comm, MPI_STATUS_IGNORE), "receive");
  }
  return sum;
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
  check_mpi(MPI_Allreduce(MPI_IN_PLACE, sums.data(), static_cast<int>(2 * J), MPI_DOUBLE, MPI_SUM, w.comm), "allreduce");
  check_mpi(MPI_Allreduce(MPI_IN_PLACE, largest.data(), static_cast<int>(J), MPI_DOUBLE, MPI_MAX, w.comm), "allreduce");
  std::vector<double> squares(J, 0.0);
  for (std::size_t s = 0; s < t.n_subjects; ++s)
    for (std::size_t j = 0; j < J; ++j)
      if (const double x = t.values[s * J + j]; !std::isnan(x)) {
        const double mean = sums[j] / sums[J + j];
        squares[j] += (x - mean) * (x - mean);
      }
  check_mpi(MPI_Allreduce(MPI_IN_PLACE, squares.data(), static_cast<int>(J), MPI_DOUBLE, MPI_SUM, w.comm), "allreduce");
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

}  // namespace

AgreedFailure::AgreedFailure(int status, const std::string& what) : std::runtime_error(what), status(status) {}

int run_fit(const FitSettings& s, const std::vector<std::string>& shards, Stats* stats) {
  const Ranks world = ranks_of(MPI_COMM_WORLD);
  const bool root = world.rank == 0;
  std::string data_name;
  for (const std::string& f : shards) data_name += (data_name.empty() ? "" : " ") + display_name(f);

  // The command line, alike on every rank.
  agree(world, attempt([&] {
          check_fit_command_line(s);
          if (s.numerics != Numerics::Factorised)
            throw UsageError("exlatent-mpi fits with --numerics factorised only");
          if (!s.plot.empty()) throw UsageError("--plot: exlatent-mpi draws no picture; draw it with exlatent plot");
          for (const ResultFile& f : result_files)
            if (f.made(s) && !kind_of(f))
              throw UsageError(std::string("exlatent-mpi does not write ") + f.name +
                               " (a list ranked over every subject) yet; fit with exlatent for it");
          if (s.classes_to)
            throw UsageError("--classes " + std::to_string(*s.classes) + ":" + std::to_string(*s.classes_to) +
                             ": exlatent-mpi fits one K; run it once per K");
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
  check_mpi(MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(n_shards), MPI_DOUBLE, MPI_SUM, world.comm),
            "allreduce");
  std::vector<std::size_t> rows(n_shards);
  std::size_t N = 0;
  for (std::size_t i = 0; i < n_shards; ++i) N += rows[i] = static_cast<std::size_t>(counts[i]);
  if (N == 0) agree(world, Failure{exit_data_error, data_name + ": the shards hold no subject row"});

  // Whole blocks to each rank, as evenly as they go; ranks beyond the blocks wait.
  const std::size_t n_blocks = (N + subjects_per_block - 1) / subjects_per_block;
  const std::size_t working = std::min<std::size_t>(n_blocks, static_cast<std::size_t>(world.size));
  const auto rank = static_cast<std::size_t>(world.rank);
  const bool works = rank < working;
  const std::size_t first_block = works ? rank * n_blocks / working : n_blocks;
  const std::size_t last_block = works ? (rank + 1) * n_blocks / working : n_blocks;
  const std::size_t first = std::min(N, first_block * subjects_per_block);
  const std::size_t last = std::min(N, last_block * subjects_per_block);
  if (root && working < static_cast<std::size_t>(world.size))
    std::fprintf(stderr, "exlatent-mpi: %d ranks for %zu block%s of %zu subjects: rank%s %zu%s%s wait for the others\n",
                 world.size, n_blocks, n_blocks == 1 ? "" : "s", subjects_per_block,
                 working + 1 == static_cast<std::size_t>(world.size) ? "" : "s", working,
                 working + 1 == static_cast<std::size_t>(world.size) ? "" : " to ",
                 working + 1 == static_cast<std::size_t>(world.size) ? "" : std::to_string(world.size - 1).c_str());

  // The first shard's first row decides, for every rank, what the columns are.
  const bool missing_allowed = s.read.missing == MissingCells::Integrate;
  Table head;
  agree(world, attempt([&] {
          const std::size_t first_rows = rows[0] > 0 ? 1 : 0;
          std::size_t shard = 0;
          while (rows[shard] == 0) ++shard;
          (void)first_rows;
          RowWindow window(shards[shard], 0, 1);
          LineReader lines(window.reader());
          try {
            head = parse_table(lines, s.read, missing_allowed);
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
          if (works) table = read_rows(shards, rows, first, last, s.read, missing_allowed, !head.ids.empty());
        }));
  check_columns(world, table, J, data_name, head.dim_names);
  double missing = static_cast<double>(table.missing_cells);
  check_mpi(MPI_Allreduce(MPI_IN_PLACE, &missing, 1, MPI_DOUBLE, MPI_SUM, world.comm), "allreduce");

  // K, the sign codes, the starting values: alike on every rank.
  std::size_t K = s.classes ? std::size_t(*s.classes) : default_classes;
  std::optional<Params> start_file;
  std::optional<std::vector<int>> class_signs, signs;
  agree(world, attempt([&] {
          if (!s.start.empty()) start_file = read_params_file(s.start);
          if (!s.classes && start_file) K = start_file->n_classes();
          class_signs = fit_class_signs(s.signs, K);
          if (class_signs) signs = dimension_sign_codes(*class_signs, J);
          if (start_file) start_file = checked_start_file(std::move(*start_file), s.start, head, K, signs.has_value());
        }));
  Params start;
  if (start_file) {
    start = std::move(*start_file);
  } else {
    // The default start's sample of the whole table, gathered in subject order.
    const std::size_t spacing = default_start_spacing(N);
    std::vector<double> sample;
    for (std::size_t g = (first + spacing - 1) / spacing * spacing; g < last; g += spacing)
      sample.insert(sample.end(), table.values.begin() + static_cast<std::ptrdiff_t>((g - first) * J),
                    table.values.begin() + static_cast<std::ptrdiff_t>((g - first + 1) * J));
    std::vector<int> at;
    const std::string bytes(reinterpret_cast<const char*>(sample.data()), sample.size() * sizeof(double));
    const std::vector<char> all = gather_all(world, bytes, at);
    std::vector<double> values(static_cast<std::size_t>(at.back()) / sizeof(double));
    std::memcpy(values.data(), all.data(), values.size() * sizeof(double));
    agree(world, attempt([&] { start = default_start(Observations{values, values.size() / J, J}, K, signs); }));
  }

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
  // The null the command's fit takes: empirical where a class is coded 0.
  const bool can_fit_null = has_null_class(class_signs);
  agree(world, attempt([&] {
          if (s.null == NullModel::Empirical && !can_fit_null)
            throw UsageError("--null empirical needs a class coded 0 (signs " + signs_text(class_signs) + ")");
        }));
  options.null = s.null.value_or(can_fit_null ? NullModel::Empirical : NullModel::Theoretical);

  // Rank 0's outputs, opened before the fit so that a path that cannot be
  // written fails at once.
  OutputSet set;
  std::vector<std::pair<const ResultFile*, std::FILE*>> results;
  agree(world, attempt([&] {
          if (!root) return;
          prepare_directory(s.out, result_file_names());
          for (const ResultFile& f : result_files) {
            if (f.made(s))
              results.emplace_back(&f, set.open_member(s.out, f.name));
            else
              set.retire_member(s.out, f.name);  // an earlier run's file would not belong to these results
          }
        }));
  agree(world, attempt([&] {
          if (works) plan_fit(table.n_subjects, J, K, options);
        }));

  // The fit, on the ranks that hold subjects.
  MPI_Comm fit_comm;
  check_mpi(MPI_Comm_split(world.comm, works ? 0 : MPI_UNDEFINED, world.rank, &fit_comm), "split");
  FitResult result;
  std::vector<std::pair<std::string, double>> bics;
  std::optional<Failure> fit_failure;
  if (works) {
    MpiReduction reduction(fit_comm, first, N);
    options.reduction = &reduction;
    const Observations data{table.values, table.n_subjects, J};
    Params uniform_start = start;
    uniform_start.background_weights.clear();
    // Whatever fails here fails on this rank alone, with the others inside
    // the fit: the job ends.
    try {
      if (s.background != BackgroundChoice::Product) result = fit(data, uniform_start, options);
      if (s.background != BackgroundChoice::Uniform && result.ending != Ending::NumericalBreakdown) {
        FitOptions product = options;
        product.background = Background::Product;
        FitResult r = fit(data, start, product);
        if (s.background == BackgroundChoice::Both) {
          bics = {{"uniform", result.bic}, {"product", r.bic}};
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
      stats->sent_bytes = reduction.sent_bytes();
      stats->gathers = reduction.gathers();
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
    MPI_Comm_free(&fit_comm);
  }
  agree(world, fit_failure);

  // The outputs: the whole run's by rank 0, the per-subject files gathered.
  std::vector<std::string> names;
  agree(world, attempt([&] {
          try {
            if (works) names = class_names(result.params, class_signs, s.class_names);
          } catch (const InvalidInput& e) {
            throw UsageError(std::string("--class-names: ") + e.what());
          }
        }));
  MPI_Comm out_comm;
  check_mpi(MPI_Comm_split(world.comm, works ? 0 : MPI_UNDEFINED, world.rank, &out_comm), "split");
  if (works) {
    const Ranks out = ranks_of(out_comm);
    const double entropy = shared_entropy(out, table, result.params);
    FitReport local{s, table, result, data_name, K, class_signs, bics, names};
    if (s.fdr) local.fdr_level = *s.fdr;
    // What the whole-run files read of the table: its shape and names.
    Table whole;
    whole.id_name = head.id_name;
    if (!head.ids.empty()) whole.ids.push_back("");
    whole.dim_names = head.dim_names;
    whole.n_dims = J;
    whole.n_subjects = N;
    whole.missing_cells = static_cast<std::size_t>(missing);
    FitReport report{s, whole, result, data_name, K, class_signs, bics, names};
    report.fdr_level = local.fdr_level;
    report.icl = result.bic + 2 * entropy;
    report.null = options.null;
    // What params.json writes of the null (its fitted means and sds) comes
    // from the parameters; the rows here only feed its summary checks.
    if (root && class_signs && can_fit_null)
      report.null_fits = null_fit(Observations{table.values, table.n_subjects, J}, result.params, *class_signs, s.threads);
    try {
      for (const ResultFile& f : result_files) {
        if (!f.made(s)) continue;
        std::FILE* stream = nullptr;
        for (const auto& [file, st] : results)
          if (file == &f) stream = st;
        if (*kind_of(f) == FileKind::PerSubject)
          gather_file(out, f, local, first, stream);
        else if (root)
          f.write(stream, report);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exlatent-mpi: rank %d: %s\n", world.rank, e.what());
      std::fflush(stderr);
      MPI_Abort(MPI_COMM_WORLD, exit_data_error);
    }
    MPI_Comm_free(&out_comm);
  }
  agree(world, attempt([&] {
          if (root) set.commit();
        }));
  if (root && !s.quiet) {
    std::string written;
    for (const auto& [file, stream] : results) written += std::string(written.empty() ? "" : ", ") + file->name;
    std::printf("%s: %zu subjects x %zu dimensions, %zu classes, %s after %d iterations, log-likelihood %.6f\n",
                data_name.c_str(), N, J, K, ending_text(result.ending), result.iterations, result.loglik);
    std::printf("wrote %s: %s\n", s.out.c_str(), written.c_str());
    check_standard_output();
  }
  if (stats) {
    stats->subjects = table.n_subjects;
    stats->iterations = result.iterations;
  }
  return 0;
}

}  // namespace exlatent::cli::mpi
