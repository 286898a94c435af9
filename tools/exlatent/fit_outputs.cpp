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

std::string subject_label(const Table& t, std::size_t s) {
  return t.ids.empty() ? std::to_string(s + 1) : tsv_cell(t.ids[s]);
}

// Header of the identifier column of the per-subject outputs.
std::string id_header(const Table& t) {
  return t.ids.empty() || t.id_name.empty() ? std::string("subject") : tsv_cell(t.id_name);
}

namespace {

std::string label_of(std::uint64_t pattern, const FitReport& r) {
  return pattern_name(pattern_classes(pattern, r.n_classes, r.table.n_dims), r.class_names);
}

// Row s of an N x J table of classes.
std::span<const std::uint16_t> classes_of(const std::vector<std::uint16_t>& rows, std::size_t s, std::size_t J) {
  return {rows.data() + s * J, J};
}

}  // namespace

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
  return "unknown";
}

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
    if (r.class_signs && std::count(r.class_signs->begin(), r.class_signs->end(), 0) > 1) {
      nlohmann::ordered_json classes = nlohmann::ordered_json::array(), tails = nlohmann::ordered_json::array();
      for (std::size_t k = 0; k < K; ++k) {
        if ((*r.class_signs)[k] != 0) continue;
        nlohmann::ordered_json class_sds = nlohmann::ordered_json::array();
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
  for (std::size_t i = 0; i < h.size(); ++i) std::fprintf(out, "%zu\t%s\n", i, real_text(h[i]).c_str());
}

void write_subjects_tsv(std::FILE* out, const FitReport& r) {
  const SubjectSummaries& sub = r.result.subjects;
  const std::size_t K = r.n_classes;
  const bool truth = !r.table.truth.empty();
  std::fprintf(out, "%s\tpattern\tposterior", id_header(r.table).c_str());
  for (std::size_t k = 0; k < K; ++k) std::fprintf(out, "\tdiagonal_%s", r.class_names[k].c_str());
  std::fputs(truth ? "\ttruth\n" : "\n", out);
  // Without an iteration there is no posterior table to summarise.
  const std::size_t J = r.table.n_dims;
  if (sub.best_pattern.size() != r.table.n_subjects * J) return;
  // The rows are formatted a block a thread, side by side, and written in
  // their order.
  const std::size_t N = r.table.n_subjects, block = 2048;
  const auto format = [&](std::size_t first, std::string& text) {
    text.clear();
    for (std::size_t s = first; s < std::min(N, first + block); ++s) {
      text += subject_label(r.table, s);
      text += '\t';
      text += pattern_name(classes_of(sub.best_pattern, s, J), r.class_names);
      text += '\t';
      append_real(text, sub.best_posterior[s]);
      for (std::size_t k = 0; k < K; ++k) {
        text += '\t';
        append_real(text, sub.diagonal_posterior[s * K + k]);
      }
      if (truth) {
        text += '\t';
        text += tsv_cell(r.table.truth[s]);
      }
      text += '\n';
    }
  };
  const unsigned T = std::clamp(r.result.threads, 1u, 32u);
  std::vector<std::string> texts(T);
  std::vector<std::exception_ptr> failures(T);
  for (std::size_t round = 0; round < N; round += T * block) {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < T && round + i * block < N; ++i) {
      const auto job = [&, i] {
        try {
          format(round + i * block, texts[i]);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      };
      try {
        threads.emplace_back(job);
      } catch (const std::system_error&) {
        job();  // no thread to be had: this one formats the block
      }
    }
    try {
      format(round, texts[0]);
    } catch (...) {
      failures[0] = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    for (unsigned i = 0; i < T && round + i * block < N; ++i) {
      if (failures[i]) std::rethrow_exception(failures[i]);
      std::fwrite(texts[i].data(), 1, texts[i].size(), out);
    }
  }
}

void write_posterior_tsv(std::FILE* out, const FitReport& r) {
  const std::uint64_t n_pattern = pattern_count(r.n_classes, r.table.n_dims);
  std::fputs(id_header(r.table).c_str(), out);
  for (std::uint64_t p = 0; p < n_pattern; ++p) std::fprintf(out, "\t%s", label_of(p, r).c_str());
  std::fputc('\n', out);
  const std::vector<double>& ez = r.result.posterior;
  if (ez.size() != r.table.n_subjects * n_pattern) return;
  std::string row;
  for (std::size_t s = 0; s < r.table.n_subjects; ++s) {
    row = subject_label(r.table, s);
    for (std::uint64_t p = 0; p < n_pattern; ++p) {
      row += '\t';
      append_real(row, ez[s * n_pattern + p]);
    }
    row += '\n';
    std::fwrite(row.data(), 1, row.size(), out);
  }
}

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
  options.dimension_posteriors = [&](std::size_t first, std::size_t count, std::span<const double> values) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t s = first + i;
      row = subject_label(t, s);
      for (std::size_t c = 0; c < J * K; ++c) {
        row += '\t';
        append_real(row, values[i * J * K + c]);
      }
      row += '\t';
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

std::vector<std::string> result_file_names() {
  std::vector<std::string> names;
  for (const ResultFile& f : result_files) names.emplace_back(f.name);
  return names;
}

}  // namespace exlatent::cli
