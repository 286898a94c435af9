/*
 * Turns a finished fit, held in a FitReport, into the text files of its output directory. The
 * table near the end ties each file name to a test on the settings and to a writer taking an open
 * stream and the report, and small label helpers keep subject and pattern names alike across the
 * TSV writers. Much of what is written is copied from the report, but the marginals, and the
 * subject rows when the fit kept no summaries, are computed here by running posterior() again at
 * the fitted parameters. Those two writers receive results through callbacks, block by block, and
 * so depend on blocks arriving in subject order.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "fit_report.hpp"
#include "params_file.hpp"
#include "text.hpp"

namespace exlatent::cli {

// Without identifiers a subject is named by its 1-based row, so s = 0 gives "1". The subject,
// posterior and marginal writers all label rows through this, which lets their rows be matched by
// the first column.
std::string subject_label(const Table& t, std::size_t s) {
  return t.ids.empty() ? std::to_string(s + 1) : tsv_cell(t.ids[s]);
}

// Header of the identifier column of the per-subject outputs.
std::string id_header(const Table& t) {
  // A table may have identifiers under an empty heading; that case also falls back to "subject",
  // so the header cell is not blank.
  return t.ids.empty() || t.id_name.empty() ? std::string("subject") : tsv_cell(t.id_name);
}

namespace {

std::string label_of(std::uint64_t pattern, const FitReport& r) {
  return pattern_name(pattern_classes(pattern, r.n_classes, r.table.n_dims), r.class_names);
}

// Row s of an N x J table of classes.
std::span<const std::uint16_t> classes_of(const std::vector<std::uint16_t>& rows, std::size_t s, std::size_t J) {
  // A view, not a copy: it is valid only while rows lives and is not resized. With J = 3, s = 2
  // covers elements 6 to 8.
  return {rows.data() + s * J, J};
}

}  // namespace

// Codes are joined by commas without spaces, so {-1, 0, 1} gives "-1,0,1", the form --signs takes.
// An absent list gives "none", while a present but empty one gives an empty string.
std::string signs_text(const std::optional<std::vector<int>>& class_signs) {
  if (!class_signs) return "none";
  std::string out;
  for (std::size_t k = 0; k < class_signs->size(); ++k) {
    if (k) out += ',';
    out += std::to_string((*class_signs)[k]);
  }
  return out;
}

const char* ending_text(Ending e) {
  switch (e) {
    case Ending::Converged: return "converged";
    case Ending::IterationCap: return "iteration cap";
    case Ending::NumericalBreakdown: return "numerical breakdown";
  }
  // Reached only by a value outside the three enumerators, as each case returns.
  return "unknown";
}

// Keys appear in the file in the order they are first assigned, because ordered_json keeps
// insertion order; moving an assignment moves its key.
void write_params_json(std::FILE* out, const FitReport& r) {
  const FitSettings& s = r.settings;
  nlohmann::ordered_json j;
  j["tool"] = "exlatent";
  j["version"] = exlatent::version();
  j["data"] = {{"file", r.data_name},
               {"subjects", r.table.n_subjects},
               {"dimensions", r.table.n_dims},
               {"dimension_names", r.table.dim_names},
               {"identifier_column", r.table.ids.empty() ? nullptr : nlohmann::ordered_json(r.table.id_name)}};
  j["classes"] = r.n_classes;
  j["class_names"] = r.class_names;
  const nlohmann::ordered_json fitted = params_json(r.result.params);
  // This list sets both which parameters are copied and their order. Keys that params_json left
  // out are skipped, since at() on a missing key would throw.
  for (const char* key : {"weights", "delta", "nondiagonal_mass", "log10_delta", "background_weights", "means",
                          "variances"})
    if (fitted.contains(key)) j[key] = fitted.at(key);
  j["loglik"] = r.result.loglik;
  j["iterations"] = r.result.iterations;
  j["converged"] = r.result.converged;
  j["ending"] = ending_text(r.result.ending);
  j["free_parameters"] = r.result.n_free_parameters;
  j["bic"] = r.result.bic;
  j["aic"] = r.result.aic;
  j["icl"] = r.icl;
  // The fitted null has one entry per dimension, so means and sds are parallel arrays in dimension
  // order. With no null fits the "null" object is left out, though "options" still names the null
  // model.
  if (!r.null_fits.empty()) {
    nlohmann::ordered_json means = nlohmann::ordered_json::array(), sds = nlohmann::ordered_json::array();
    for (const NullFit& f : r.null_fits) {
      means.push_back(f.mean);
      sds.push_back(f.sd);
    }
    j["null"] = {{"model", word_of(r.null)}, {"means", means}, {"sds", sds}};
    // A scale mixture null: each class coded 0 with its sd per dimension,
    // and the share the mixture puts beyond 1.96 of its sd.
    const std::size_t K = r.n_classes, J = r.null_fits.size();
    // Only two or more classes coded 0 make a mixture. Signs -1,0,0,1 list classes 1 and 2
    // (counting from 0), while -1,0,1 adds nothing beyond the means and sds.
    if (r.class_signs && std::count(r.class_signs->begin(), r.class_signs->end(), 0) > 1) {
      nlohmann::ordered_json classes = nlohmann::ordered_json::array(), tails = nlohmann::ordered_json::array();
      for (std::size_t k = 0; k < K; ++k) {
        if ((*r.class_signs)[k] != 0) continue;
        nlohmann::ordered_json class_sds = nlohmann::ordered_json::array();
        // sigma2 is stored dimension by dimension with K classes in each, so with K = 4 the
        // variance of class 2 in dimension 1 is element 1 * 4 + 2 = 6. The root turns it into an
        // sd.
        for (std::size_t d = 0; d < J; ++d) class_sds.push_back(std::sqrt(r.result.params.sigma2[d * K + k]));
        classes.push_back({{"class", r.class_names[k]}, {"sds", class_sds}});
      }
      for (const NullFit& f : r.null_fits) tails.push_back(f.expected_tail_share);
      j["null"]["mixture"] = classes;
      j["null"]["beyond_1.96_sd"] = tails;
    }
  }
  nlohmann::ordered_json starts = nlohmann::ordered_json::array();
  for (const StartReport& sr : r.result.starts)
    starts.push_back({{"loglik", sr.loglik}, {"iterations", sr.iterations}, {"ending", ending_text(sr.ending)}});
  j["starts"] = starts;
  j["options"] = {{"classes", r.n_classes},
                  {"signs", signs_text(r.class_signs)},
                  {"order", word_of(s.order)},
                  {"max_iter", s.max_iter},
                  {"tol", s.tol},
                  {"start", s.start.empty() ? nlohmann::ordered_json("default") : nlohmann::ordered_json(s.start)},
                  {"starts", s.starts},
                  {"seed", s.seed},
                  {"numerics", word_of(s.numerics)},
                  {"background", word_of(s.background)},
                  {"null", word_of(r.null)},
                  {"null_classes", s.null_classes},
                  {"threads", s.threads},
                  {"posterior", s.posterior},
                  {"marginals", s.marginals}};
  // "data" already exists, so this appends a key at the end of that object and does not move it.
  j["data"]["missing_cells"] = r.table.missing_cells;
  if (!r.background_bics.empty()) {
    nlohmann::ordered_json bics;
    for (const auto& [name, bic] : r.background_bics) bics[name] = bic;
    j["background_bics"] = bics;
  }
  // Names come from the data file as bytes; JSON needs UTF-8, so invalid
  // sequences become U+FFFD rather than failing the run after the fit.
  const std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

void write_loglik_tsv(std::FILE* out, const FitReport& r) {
  std::fputs("iteration\tloglik\n", out);
  const std::vector<double>& h = r.result.loglik_history;
  // Numbering starts at 0, the index in the history, so an empty history leaves only the header.
  for (std::size_t i = 0; i < h.size(); ++i) std::fprintf(out, "%zu\t%s\n", i, real_text(h[i]).c_str());
}

namespace {

// subjects.tsv's rows, formatted a block of 2048 a thread side by side and
// written in their order: while one window of blocks is formatted, the
// previous window's text is written.
class SubjectRows {
 public:
  // The clamp turns 0 threads into 1 and 64 into 32. At least 1 is essential: window() is the step
  // of the loop in write(), which would not advance with a step of 0.
  SubjectRows(std::FILE* out, const FitReport& r)
      : out_(out), r_(r), T_(std::clamp(r.result.threads, 1u, 32u)), texts_{std::vector<std::string>(T_),
                                                                            std::vector<std::string>(T_)},
        agree_(T_, 0), failures_(T_) {}

  // The rows of subjects first .. first + n - 1, whose summaries are rows
  // 0 .. n - 1 of `sub`.
  void write(const SubjectSummaries& sub, std::size_t first, std::size_t n) {
    // With 4 threads a window is 8192 rows, so n = 10000 gives windows 0 to 8191 and 8192 to 9999.
    // On return the last window is formatted but still unwritten, so `sub` may be changed at once,
    // but finish() must follow the last call.
    for (std::size_t at = 0; at < n; at += window()) write_window(sub, first, at, std::min(n, at + window()));
  }

  // What is formatted and not yet written.
  void finish() {
    if (!pending_) return;
    for (const std::string& text : *pending_) std::fwrite(text.data(), 1, text.size(), out_);
    pending_ = nullptr;
  }

  std::size_t window() const { return std::size_t(T_) * kBlock; }

  // Subjects whose best pattern is their truth pattern, among those formatted.
  std::size_t truth_agree() const {
    // Each block slot has its own counter, which spares the workers a lock. The sum may be read
    // once write() has returned, as its threads are joined by then.
    std::size_t n = 0;
    for (std::size_t a : agree_) n += a;
    return n;
  }

 private:
  static constexpr std::size_t kBlock = 2048;

  // The two text buffers alternate: this window goes into texts_[turn_] while pending_ points at
  // the other one or is null. That is what lets finish() write the earlier text while workers fill
  // this one.
  void write_window(const SubjectSummaries& sub, std::size_t first, std::size_t from, std::size_t to) {
    std::vector<std::string>& texts = texts_[turn_];
    const auto job = [&](unsigned i) {
      try {
        const std::size_t a = from + i * kBlock;
        if (a < to) format(sub, first, a, std::min(to, a + kBlock), texts[i], agree_[i]);
        else texts[i].clear();
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept in the
        // block's slot and rethrown by the caller after the join.
        failures_[i] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    // Threads start only for blocks that hold rows. For rows 8192 to 9999 with 4 threads, block 1
    // would start at 10240, so no worker is started and block 0 takes all 1808 rows.
    for (unsigned i = 1; i < T_ && from + i * kBlock < to; ++i) {
      try {
        threads.emplace_back(job, i);
      } catch (const std::system_error&) {
        job(i);  // no thread to be had: this one formats the block
      }
    }
    // Placed after the workers start so that writing overlaps formatting, and before pending_ is
    // replaced below, which would otherwise lose the previous window's text.
    finish();
    job(0);
    // No job ran for these blocks, and their strings may still hold rows from an earlier use of
    // this buffer, which finish() would write again.
    for (unsigned i = 1; i < T_; ++i)
      if (from + i * kBlock >= to) texts[i].clear();
    // All threads are joined before any rethrow: destroying a joinable std::thread ends the
    // process, and the workers use this call's locals by reference.
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& failure : failures_)
      if (failure) std::rethrow_exception(failure);
    // Set only after the failure check, so a window whose formatting threw is never queued for
    // writing.
    pending_ = &texts;
    turn_ ^= 1;
  }

  void format(const SubjectSummaries& sub, std::size_t first, std::size_t from, std::size_t to, std::string& text,
              std::size_t& agree) const {
    const std::size_t K = r_.n_classes, J = r_.table.n_dims;
    const bool truth = !r_.table.truth.empty();
    text.clear();
    std::string name;
    for (std::size_t i = from; i < to; ++i) {
      // Two indices run side by side: i is the row in `sub`, which may hold just a window, and s
      // is the subject's row in the whole table.
      const std::size_t s = first + i;
      text += subject_label(r_.table, s);
      text += '\t';
      name = pattern_name(classes_of(sub.best_pattern, i, J), r_.class_names);
      text += name;
      text += '\t';
      append_real(text, sub.best_posterior[i]);
      for (std::size_t k = 0; k < K; ++k) {
        text += '\t';
        append_real(text, sub.diagonal_posterior[i * K + k]);
      }
      if (truth) {
        text += '\t';
        text += tsv_cell(r_.table.truth[s]);
        // The match is made on the truth string as read, not on its tsv_cell form, and adds 1 or
        // 0.
        agree += name == r_.table.truth[s];
      }
      text += '\n';
    }
  }

  std::FILE* out_;
  const FitReport& r_;
  unsigned T_;
  std::vector<std::string> texts_[2];
  int turn_ = 0;
  std::vector<std::string>* pending_ = nullptr;
  std::vector<std::size_t> agree_;
  std::vector<std::exception_ptr> failures_;
};

}  // namespace

void write_subjects_tsv(std::FILE* out, const FitReport& r) {
  const std::size_t K = r.n_classes, J = r.table.n_dims, N = r.table.n_subjects;
  const bool truth = !r.table.truth.empty();
  std::fprintf(out, "%s\tpattern\tposterior", id_header(r.table).c_str());
  for (std::size_t k = 0; k < K; ++k) std::fprintf(out, "\tdiagonal_%s", r.class_names[k].c_str());
  std::fputs(truth ? "\ttruth\n" : "\n", out);
  SubjectRows rows(out, r);
  // A report whose summaries are in memory is written in one call. Otherwise they are recomputed,
  // which keeps memory to about a window of summaries plus the formatted text.
  if (!r.streamed_subjects) {
    // Without an iteration there is no posterior table to summarise.
    if (r.result.subjects.best_pattern.size() != N * J) return;
    rows.write(r.result.subjects, 0, N);
    rows.finish();
    return;
  }
  // The fit kept no summaries: they are posterior()'s at the fitted
  // parameters (the same values), taken a window at a time. A fit that
  // broke down has none.
  if (r.result.ending == Ending::NumericalBreakdown) return;
  EvaluationOptions options;
  options.numerics = Numerics::Factorised;
  options.threads = r.result.threads;
  options.keep_summaries = false;
  SubjectSummaries window;
  std::size_t first = 0, held = 0;
  // Clearing straight after write() is sound because the rows are already formatted into text by
  // then. `first` moves on by the rows handed over, so the next window's labels and truths line up
  // with its summaries.
  const auto flush = [&] {
    rows.write(window, first, held);
    first += held;
    held = 0;
    window.best_pattern.clear();
    window.best_posterior.clear();
    window.diagonal_posterior.clear();
  };
  // The block's offset is ignored and rows are appended as they come, so blocks must arrive in
  // subject order, one at a time.
  options.summaries = [&](std::size_t, const SubjectSummaries& block) {
    window.best_pattern.insert(window.best_pattern.end(), block.best_pattern.begin(), block.best_pattern.end());
    window.best_posterior.insert(window.best_posterior.end(), block.best_posterior.begin(),
                                 block.best_posterior.end());
    window.diagonal_posterior.insert(window.diagonal_posterior.end(), block.diagonal_posterior.begin(),
                                     block.diagonal_posterior.end());
    held += block.best_posterior.size();
    // Blocks are taken whole, so `held` can pass the window size; write() then splits the surplus
    // into a further window.
    if (held >= rows.window()) flush();
  };
  posterior(Observations{r.table.values, N, J}, r.result.params, options);
  // The last rows seldom fill a window, so they are flushed here, before finish() writes the text
  // still pending.
  if (held > 0) flush();
  rows.finish();
  // The agreement count goes back through the report, and only on this path; the returns above
  // leave the field as it was.
  r.streamed_truth_agree = rows.truth_agree();
}

void write_posterior_tsv(std::FILE* out, const FitReport& r) {
  const std::uint64_t n_pattern = pattern_count(r.n_classes, r.table.n_dims);
  std::fputs(id_header(r.table).c_str(), out);
  for (std::uint64_t p = 0; p < n_pattern; ++p) std::fprintf(out, "\t%s", label_of(p, r).c_str());
  std::fputc('\n', out);
  const std::vector<double>& ez = r.result.posterior;
  // A posterior table that was not kept, or has another size, leaves a file with just its header.
  if (ez.size() != r.table.n_subjects * n_pattern) return;
  std::string row;
  for (std::size_t s = 0; s < r.table.n_subjects; ++s) {
    row = subject_label(r.table, s);
    for (std::uint64_t p = 0; p < n_pattern; ++p) {
      row += '\t';
      // Rows are subjects and columns patterns: with 3 classes and 2 dimensions there are 9
      // patterns, so subject 2, pattern 4 is element 22.
      append_real(row, ez[s * n_pattern + p]);
    }
    row += '\n';
    std::fwrite(row.data(), 1, row.size(), out);
  }
}

// Shared with the planning step, which passes the same options to the memory plan for a fit
// followed by this evaluation. A change here therefore changes both the plan and the run.
EvaluationOptions marginal_options() {
  EvaluationOptions options;
  options.numerics = Numerics::Factorised;
  return options;
}

void write_marginals_tsv(std::FILE* out, const FitReport& r) {
  const Table& t = r.table;
  const std::size_t K = r.n_classes, J = t.n_dims;
  std::string row = id_header(t);
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) row += "\t" + tsv_cell(dimension_class_label(t.dim_names[j], k));
  row += "\tmissing\n";
  std::fwrite(row.data(), 1, row.size(), out);
  EvaluationOptions options = marginal_options();
  options.threads = r.result.threads;
  // Each block is written as it arrives, so the whole table is never held here. The callback
  // reuses `row` from the enclosing function and must not run concurrently with itself.
  options.dimension_posteriors = [&](std::size_t first, std::size_t count, std::span<const double> values) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t s = first + i;
      row = subject_label(t, s);
      for (std::size_t c = 0; c < J * K; ++c) {
        row += '\t';
        // Column c is j * K + k, the order in which the header loops over dimensions and then
        // classes.
        append_real(row, values[i * J * K + c]);
      }
      row += '\t';
      // The last column lists the 1-based dimensions whose value is NaN, so gaps in the first and
      // third give "1,3"; a complete subject gets an empty cell.
      bool first_missing = true;
      for (std::size_t j = 0; j < J; ++j)
        if (std::isnan(t.values[s * J + j])) {
          if (!first_missing) row += ',';
          row += std::to_string(j + 1);
          first_missing = false;
        }
      row += '\n';
      std::fwrite(row.data(), 1, row.size(), out);
    }
  };
  posterior(Observations{t.values, t.n_subjects, J}, r.result.params, options);
}

namespace {
// These tests decide from the settings alone whether a file belongs to a run's output set; they
// don't look at the fit's result.
bool always(const FitSettings&) { return true; }
bool with_posterior(const FitSettings& s) { return s.posterior; }
bool with_marginals(const FitSettings& s) { return s.marginals; }
bool with_fdr(const FitSettings& s) { return s.fdr.has_value(); }
bool with_replicated(const FitSettings& s) { return s.replicated.has_value(); }
bool with_models(const FitSettings& s) { return s.classes_to.has_value(); }
}  // namespace

// The one list of the output set's members.
const std::array<ResultFile, 8> result_files = {{
    {"params.json", always, write_params_json},
    {"loglik.tsv", always, write_loglik_tsv},
    {"subjects.tsv", always, write_subjects_tsv},
    {"posterior.tsv", with_posterior, write_posterior_tsv},
    {"marginals.tsv", with_marginals, write_marginals_tsv},
    {"concordant.tsv", with_fdr, write_concordant_tsv},
    {"replicated.tsv", with_replicated, write_replicated_tsv},
    {"models.tsv", with_models, write_models_tsv},
}};

// Returns the names of the whole table, including files the current settings would not produce.
std::vector<std::string> result_file_names() {
  std::vector<std::string> names;
  for (const ResultFile& f : result_files) names.emplace_back(f.name);
  return names;
}

}  // namespace exlatent::cli
