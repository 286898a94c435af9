// What the outputs of one fit are written from, and the writers.
#pragma once

#include <cstddef>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <exlatent/exlatent.hpp>

#include "commands.hpp"
#include "table.hpp"

namespace exlatent::cli {

// What the screen summary tells of the subjects one by one, counted over
// the report's subjects by subject_digest(). Counts add up over parts of a
// table and the shown subjects merge, so a fit shared among processes
// (exlatent-mpi) sums the digests of its parts and gives the total in
// FitReport::digest.
struct SubjectDigest {
  bool posteriors = false;  // an iteration ran, so there are posteriors to tell of
  bool truth = false;       // the table has a truth column
  std::size_t truth_agree = 0;  // subjects whose most probable pattern is their truth
  // With a non-diagonal mass below 1e-6: subjects clearly in different
  // classes on different dimensions, each dimension read on its own.
  std::size_t split = 0;
  // Without a class coded 0: subjects in one class on every dimension with
  // posterior above 0.5, and the most probable ones (by posterior, the lower
  // subject first on a tie; subject counts in the digest's part).
  std::size_t above_half = 0;
  struct Probable {
    std::size_t subject;
    std::string name;
    std::size_t cls;
    double posterior;
  };
  std::vector<Probable> most_probable;
  // With a concordance (a class coded 0), at the report's FDR level: the list's size, how many
  // of it are up, its Bayesian FDR, the subjects whose local FDR is at most
  // the level, the most concordant ones, and the size of the replicated list.
  bool concordance = false;
  std::size_t listed = 0, listed_up = 0, below_level = 0;
  double list_fdr = 0;
  struct Concordant {
    std::string name;
    int direction;
    double posterior, local_fdr, running_fdr;
  };
  std::vector<Concordant> most_concordant;
  std::optional<std::size_t> replicated_listed;
};

struct FitReport {
  const FitSettings& settings;
  const Table& table;
  const FitResult& result;
  std::string data_name;                       // the data file as messages name it
  std::size_t n_classes;
  std::optional<std::vector<int>> class_signs;  // one code per class, or none
  // With --background both: the BIC of each background's fit, uniform first.
  std::vector<std::pair<std::string, double>> background_bics;
  std::vector<std::string> class_names;  // one per class (exlatent::class_names)
  // With a class coded 0: concordance at the fitted parameters (with
  // replication under --replicated), and the FDR level of the lists.
  std::optional<Concordance> concordance{};
  double fdr_level = 0.05;
  double icl = 0.0;  // BIC + 2 * the classification entropy
  NullModel null = NullModel::Theoretical;  // the null the fit ran with
  std::vector<NullFit> null_fits{};         // per dimension, with a class coded 0
  // With --classes A:B: one row per K fitted, in increasing K.
  using ModelRow = exlatent::ModelRow;
  std::vector<ModelRow> models{};
  // Given where the report's table is not every subject (exlatent-mpi).
  std::optional<SubjectDigest> digest{};
  std::optional<StartChoice> start_choice{};  // how the default start was chosen (none with --start)
  // The fit kept no per-subject summaries (FitOptions::keep_summaries):
  // subjects.tsv's writer takes them from posterior() a window at a time,
  // and counts there, for the summary, the subjects whose most probable
  // pattern is their truth.
  bool streamed_subjects = false;
  mutable std::optional<std::size_t> streamed_truth_agree{};
};

// The digest of the report's subjects; `shown` of them at most in each list.
SubjectDigest subject_digest(const FitReport& r, std::size_t shown = 10);

// models.tsv (--classes A:B): one row per K.
void write_models_tsv(std::FILE* out, const FitReport& r);

// The identifier of subject s as the per-subject outputs write it, and the
// header of that column.
std::string subject_label(const Table& t, std::size_t s);
std::string id_header(const Table& t);

// Whether any class is coded 0 (null).
bool has_null_class(const std::optional<std::vector<int>>& class_signs);

// concordant.tsv (--fdr): the largest list of subjects whose Bayesian FDR is
// at most the level, ranked by local FDR; replicated.tsv (--replicated R):
// the same for "non-null in at least R observed dimensions".
void write_concordant_tsv(std::FILE* out, const FitReport& r);
void write_replicated_tsv(std::FILE* out, const FitReport& r);

// The sign codes as the command line writes them: "-1,0,1" or "none".
std::string signs_text(const std::optional<std::vector<int>>& class_signs);

// "converged", "iteration cap" or "numerical breakdown".
const char* ending_text(Ending e);

void write_params_json(std::FILE* out, const FitReport& r);
void write_loglik_tsv(std::FILE* out, const FitReport& r);
void write_subjects_tsv(std::FILE* out, const FitReport& r);
void write_posterior_tsv(std::FILE* out, const FitReport& r);
// marginals.tsv: per subject, the posterior of each class on each dimension
// (columns named by dimension_class_label), computed at the fitted parameters
// and written as the subjects are evaluated, a few blocks at a time; a last
// column `missing` lists the dimensions (numbered from 1, comma-separated)
// whose cell was missing, whose posteriors come from the other dimensions and
// the prior.
// It runs on the fit's thread count, which the command planned for both.
void write_marginals_tsv(std::FILE* out, const FitReport& r);
// The options of that evaluation, threads aside.
EvaluationOptions marginal_options();

// Every file a fit may write in its output directory. They are one set: a
// run replaces all of them (an earlier run's file that this run does not
// make is removed) or leaves every one as it was.
struct ResultFile {
  const char* name;
  bool (*made)(const FitSettings&);
  void (*write)(std::FILE*, const FitReport&);
};
extern const std::array<ResultFile, 8> result_files;
// Their names.
std::vector<std::string> result_file_names();

// The human summary for standard output.
void write_summary(std::FILE* out, const FitReport& r);

}  // namespace exlatent::cli
