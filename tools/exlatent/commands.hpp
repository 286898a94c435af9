// The two subcommands, each from its settings as the command line gave them.
// Both throw UsageError or DataError; main turns them into one line on stderr
// and the exit status. The fit's choices are parsed once, into the API's
// enums, as the command line is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <exlatent/exlatent.hpp>

#include "table.hpp"

namespace CLI {
class App;
}

namespace exlatent::cli {

// The words of the command line for each choice, in one table each: the
// option parser reads them and the outputs write them back.
inline constexpr std::array<std::pair<const char*, Order>, 2> order_words{
    {{"e", Order::ExpectationFirst}, {"m", Order::MaximisationFirst}}};
inline constexpr std::array<std::pair<const char*, Numerics>, 2> numerics_words{
    {{"factorised", Numerics::Factorised}, {"exact", Numerics::Exact}}};
inline constexpr std::array<std::pair<const char*, Background>, 3> background_words{
    {{"uniform", Background::Uniform}, {"product", Background::Product}, {"both", Background::Both}}};

template <class Enum, std::size_t N>
const char* word_of(const std::array<std::pair<const char*, Enum>, N>& words, Enum value) {
  for (const auto& [word, v] : words)
    if (v == value) return word;
  return "?";
}
inline const char* word_of(Order o) { return word_of(order_words, o); }
inline const char* word_of(Numerics n) { return word_of(numerics_words, n); }
inline const char* word_of(Background b) { return word_of(background_words, b); }
inline constexpr std::array<std::pair<const char*, NullModel>, 2> null_words{
    {{"theoretical", NullModel::Theoretical}, {"empirical", NullModel::Empirical}}};
inline const char* word_of(NullModel n) { return word_of(null_words, n); }
// --select: which criterion picks K among a range of fits.
inline constexpr std::array<std::pair<const char*, Selection>, 2> selection_words{
    {{"icl", Selection::Icl}, {"bic", Selection::Bic}}};
inline const char* word_of(Selection c) { return word_of(selection_words, c); }

// Where "-" names standard input or output instead of a file.
inline bool standard_stream(const std::string& path) { return path == "-"; }

// --signs as given: absent (the default of K), none, or one code per class
// (their count is checked against K once K is known).
struct SignsChoice {
  enum class Kind { Default, None, Codes } kind = Kind::Default;
  std::vector<int> codes;
};

struct FitSettings {
  std::string data;
  ReadOptions read;            // how the table is read
  std::optional<int> classes;  // default 3, or the number of classes of --start
  std::optional<int> classes_to;  // --classes A:B: fit every K from classes to this
  Selection select = Selection::Icl;  // with a range of K: keep the lowest ICL or BIC
  SignsChoice signs;
  std::vector<std::string> class_names;  // empty: exlatent::class_names's own
  Order order = Order::ExpectationFirst;
  int max_iter = 500;
  double tol = 1e-8;
  std::string start;  // "" for the API's default starting values
  int starts = 1;
  std::uint64_t seed = 0;
  Numerics numerics = Numerics::Factorised;
  // --background: one prior, or both (Background::Both: the better BIC kept).
  Background background = Background::Uniform;
  // --null; absent: empirical where the fit can (factorised numerics, a class
  // coded 0), else theoretical.
  std::optional<NullModel> null;
  // --null-classes: the class coded 0 repeated this many times (a scale
  // mixture null); with more than 1 the background defaults to product.
  int null_classes = 1;
  unsigned threads = 0;
  std::string trace;  // "" none, "-" standard output
  std::string out = "exlatent-out";
  bool quiet = false;
  bool progress = false;  // progress lines on standard error even when it is no terminal
  bool posterior = false;
  bool marginals = false;
  std::string plot;
  std::optional<double> fdr;       // --fdr: write concordant.tsv, the list at this Bayesian FDR
  std::optional<int> replicated;   // --replicated R: write replicated.tsv
};

struct SimulateSettings {
  // Signed, so that a negative count is refused rather than wrapped.
  long long subjects = 0;
  std::optional<long long> dims;
  std::optional<int> classes;
  std::string params;
  std::uint64_t seed = 1;
  std::string output = "-";
};

// The options of `exlatent fit`, parsed into `settings`.
void add_fit_options(CLI::App& fit, FitSettings& settings);

// What is wrong with the text of a --seed, or "" for a seed: a whole number
// from 0 to 2^64 - 1, decimal digits only (no sign: -1 is no seed).
std::string seed_refusal(const std::string& text);

int run_fit(const FitSettings& settings);

// Pieces of run_fit for a fit shared among processes (exlatent-mpi): the
// checks of the command line alone, the sign codes of K classes, and a
// --start file's parameters checked against the data (factorised numerics).
void check_fit_command_line(const FitSettings& settings);
std::optional<std::vector<int>> fit_class_signs(const SignsChoice& signs, std::size_t n_classes);
// --null-classes N: the sign codes with their one class coded 0 repeated N
// times (UsageError without exactly one).
std::vector<int> null_mixture_classes(const std::optional<std::vector<int>>& class_signs, int null_classes);
Params checked_start_file(Params p, const std::string& path, const Table& table, std::size_t n_classes,
                          bool constrained);
// --fdr and --replicated against the sign codes and the table's dimensions.
void check_fit_answers(const FitSettings& settings, const std::optional<std::vector<int>>& class_signs,
                       const Table& table);
int run_simulate(const SimulateSettings& settings);

}  // namespace exlatent::cli
