// The options of `exlatent fit` (and of exlatent-mpi's fit, which declares
// the same ones): every word of a choice parsed into its enum here, as the
// command line is read, so that nothing after reads the text.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "table.hpp"

namespace exlatent::cli {

namespace {

// An option whose words are one of the tables in commands.hpp, parsed into
// its enum (or an optional one) as the command line is read: the word
// becomes the enum's value in CLI11's transform, and nothing later reads the
// text.
template <class Target, class Enum, std::size_t N>
CLI::Option* add_choice(CLI::App& app, const std::string& name, Target& target,
                        const std::array<std::pair<const char*, Enum>, N>& words, const std::string& help,
                        const char* default_text = nullptr) {
  std::string accepted;
  // The brace opens with the first word and commas precede the rest, so the backgrounds give
  // {uniform,product,both}. The text serves both the help and the refusal.
  for (const auto& entry : words) accepted += std::string(accepted.empty() ? "{" : ",") + entry.first;
  accepted += "}";
  std::string fallback;
  // The default shown in the help is the target's present value, so the settings must hold their
  // defaults before the options are declared. An optional target has no word while it is empty, so
  // its caller must pass default_text: building the string from nullptr is undefined.
  if constexpr (std::is_same_v<Target, Enum>) fallback = default_text ? default_text : word_of(words, target);
  else fallback = default_text;
  // This lambda outlives the call, since CLI11 runs it while parsing. It refers to the table of
  // words, which must therefore live as long as the app, and holds its own copy of the local
  // string accepted.
  const auto to_value = [&words, accepted](std::string& text) -> std::string {
    for (const auto& [word, value] : words)
      if (text == word) {
        // CLI11 converts the number left in text to Enum after the transform. The empty string
        // returned means success to CLI11; any other text is the error message.
        text = std::to_string(static_cast<int>(value));
        return "";
      }
    return text + " not in " + accepted;
  };
  // The target is written by a callback that runs when the option is given, so without the option
  // it keeps its default, or stays empty if it is an optional. The reference to it must still be
  // valid at parse time.
  return app
      .add_option_function<Enum>(
          name, [&target](const Enum& value) { target = value; }, help + " (default " + fallback + ")")
      ->transform(CLI::Validator(to_value, accepted), "word")
      ->type_name("TEXT");
}

// --classes: K, or A:B.
void parse_classes(const std::string& text, FitSettings& s) {
  // Accepts a part only if stoi consumed all of it. "3x" stops after 1 of 2 characters and is
  // refused; an empty part or a number too large for int throws, which leaves used at 0 and ends
  // in the same message. Sign and range are not judged here, so "-3" passes.
  const auto number = [&](const std::string& part) {
    std::size_t used = 0;
    int v = 0;
    try {
      v = std::stoi(part, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != part.size())
      throw CLI::ValidationError("--classes", quote_cell(text) + " is not a number of classes or a range A:B");
    return v;
  };
  const std::size_t colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text. "2:5" sets classes to 2 and
  // classes_to to 5, while "2:" and "2:3:4" are refused because their second part is not one whole
  // number.
  s.classes = number(text.substr(0, colon));
  // Leaving classes_to empty is what makes run_fit do a single fit and not a range.
  if (colon == std::string::npos) return;
  s.classes_to = number(text.substr(colon + 1));
}

// --signs: "none", or one code per class, each -1, 0 or 1.
SignsChoice parse_signs(const std::string& text) {
  SignsChoice signs;
  if (text == "none") {
    signs.kind = SignsChoice::Kind::None;
    return signs;
  }
  signs.kind = SignsChoice::Kind::Codes;
  std::size_t start = 0;
  while (true) {
    // The last code has no comma after it: find returns npos, and min turns that into the end of
    // the text.
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string code = text.substr(start, end - start);
    // Comparing the whole text before stoi keeps out forms that stoi would take, such as "1x" or "
    // 1". "+1" is stored as 1.
    if (code == "-1" || code == "0" || code == "1" || code == "+1")
      signs.codes.push_back(std::stoi(code));
    else
      throw CLI::ValidationError("--signs", quote_cell(code) +
                                                " is not a sign code (-1, 0 or 1, or 'none' for no constraints)");
    // The end is tested before start moves past the comma, so a trailing comma still yields a
    // last, empty code. For "1," the second turn has start = end = 2, and the empty code is
    // refused, as is an empty --signs.
    if (end == text.size()) break;
    start = end + 1;
  }
  return signs;
}

}  // namespace

// --columns, --exclude: names and 1-based ranges.
static std::vector<ColumnPick> column_picks(const std::string& option, const std::string& text) {
  // parse_column_picks knows nothing of options, so its exception is turned into CLI11's own here,
  // with the option's name and the text as typed. One helper serves --columns and --exclude alike.
  try {
    return parse_column_picks(text);
  } catch (const std::invalid_argument& e) {
    throw CLI::ValidationError(option, std::string(e.what()) + " in " + quote_cell(text) +
                                           "; give header names or 1-based column numbers and ranges, as 2-5,7");
  }
}

// The callbacks below keep a reference to r, so the settings it belongs to must outlive the
// parsing of the command line.
static void add_reading_options(CLI::App& fit, ReadOptions& r) {
  const char* group = "Reading the table";
  add_choice(fit, "--sep", r.sep, separator_words,
             "what separates the cells; whitespace: runs of blanks (R's write.table default)",
             "found from the header")
      ->group(group);
  // CLI11 runs the check before this callback, so mark is exactly one character, "." or ",", when
  // its first one is taken.
  fit.add_option_function<std::string>(
         "--decimal", [&r](const std::string& mark) { r.decimal = mark[0]; },
         "the decimal mark: . or , (default ., and both with semicolons between cells)")
      ->check(CLI::IsMember({".", ","}))
      ->group(group);
  // A callback because the flag turns off something that is on by default; a plain flag would
  // store true.
  fit.add_flag_callback("--no-header", [&r] { r.header = false; },
                        "the first line is data; the dimensions are named d1 ... dJ")
      ->group(group);
  fit.add_option("--id-column", r.id_column,
                 "the column of subject identifiers, by header or 1-based number (default: the first column when its "
                 "header is empty or its first cell is not a number)")
      ->group(group);
  fit.add_option_function<std::string>(
         "--columns", [&r](const std::string& text) { r.columns = column_picks("--columns", text); },
         "the dimensions: header names or 1-based columns and ranges, comma-separated (2-5,7)")
      ->group(group);
  fit.add_option_function<std::string>(
         "--exclude", [&r](const std::string& text) { r.exclude = column_picks("--exclude", text); },
         "columns that are no dimensions, as --columns names them")
      ->group(group);
  add_choice(fit, "--missing", r.missing, missing_words,
             "empty, NA, NaN and . cells: integrated out of the subject's likelihood, or refused")
      ->group(group);
  fit.add_flag("--allow-duplicate-ids", r.allow_duplicate_ids,
               "keep subjects that share an identifier (noted on standard error) instead of refusing the table")
      ->group(group);
}

void add_fit_options(CLI::App& fit, FitSettings& s) {
  fit.add_option("DATA", s.data,
                 "table of observations (tab-, comma-, semicolon- or blank-separated, gzip allowed); - for standard "
                 "input")
      ->required();
  add_reading_options(fit, s.read);
  // One text fills two fields, classes and classes_to, which is why this goes through a parser and
  // not straight into an int.
  fit.add_option_function<std::string>(
      "--classes,-k", [&s](const std::string& text) { parse_classes(text, s); },
      "number of classes K (default 3, or that of --start), or a range A:B: a fit for every K from A to B, "
      "written to models.tsv, the best by --select kept");
  add_choice(fit, "--select", s.select, selection_words,
             "with --classes A:B, keep the fit with the lowest icl (BIC plus twice the classification entropy) or "
             "bic");
  fit.add_option_function<std::string>(
      "--signs", [&s](const std::string& text) { s.signs = parse_signs(text); },
      "sign code per class: -1 mean <= 0, 0 fixed at mean 0 and variance 1, 1 mean >= 0, "
      "'none' for no constraints (default for odd K: (K-1)/2 codes -1, one 0, (K-1)/2 codes 1, "
      "e.g. -1,0,1 at K = 3 and -1,-1,0,1,1 at K = 5; for even K none)");
  // The field is an optional, so "not given" stays distinct from any level the user types,
  // including one equal to the default.
  fit.add_option("--fdr", s.fdr,
                 "write concordant.tsv: the largest list of concordant subjects whose Bayesian FDR (the mean "
                 "of their local FDRs) is at most this level; also the level of replicated.tsv (default 0.05)");
  fit.add_option("--replicated", s.replicated,
                 "write replicated.tsv: the subjects non-null in at least R of their observed dimensions, listed "
                 "to the --fdr level");
  // The delimiter splits one argument into entries: down,null,up becomes three names.
  fit.add_option("--class-names", s.class_names,
                 "names of the classes in class order, comma-separated (default down,null,up at K = 3, "
                 "strong_down,down,null,up,strong_up at K = 5, else class0,class1,...)")
      ->delimiter(',');
  add_choice(fit, "--order", s.order, order_words,
             "which half of an iteration comes first: e (expectation) or m (maximisation)");
  // Ranges are checked by run_fit, whose messages say what is allowed.
  fit.add_option("--max-iter", s.max_iter, "iteration cap")->capture_default_str();
  // capture_default_str copies the value the field holds at this moment into the help, so a
  // default changed after this call would not show there.
  fit.add_option("--tol", s.tol, "stop when the log-likelihood changes by less than this")
      ->capture_default_str();
  fit.add_option("--start", s.start, "starting parameters as JSON (the shape of params.json)");
  fit.add_option("--starts", s.starts, "number of starts; the best log-likelihood is kept")
      ->capture_default_str();
  // The check sees the text before it is converted to an unsigned number, so -1 can be refused as
  // typed instead of wrapping to a huge seed.
  fit.add_option("--seed", s.seed, "seed of the perturbed starts")
      ->check(CLI::Validator([](const std::string& text) { return seed_refusal(text); }, "", "a seed"))
      ->capture_default_str();
  add_choice(fit, "--numerics", s.numerics, numerics_words,
             "factorised (any number of dimensions, missing cells, no underflow) or exact (bit-identical to the C "
             "drivers)");
  // The option is kept because the callback below must know whether the user gave it: the value
  // alone can't tell an explicit uniform from the default. The default text is spelled out since
  // it depends on another option.
  CLI::Option* background =
      add_choice(fit, "--background", s.background, background_words,
                 "prior of the non-diagonal patterns: uniform (exchangeable), product (fitted background class "
                 "weights; factorised numerics), or both (two fits, the better BIC kept)",
                 "uniform, or product with --null-classes 2 or more");
  // s.null stays empty unless the option is given, leaving the choice to the code that knows the
  // numerics and the sign codes.
  add_choice(fit, "--null", s.null, null_words,
             "the null class (code 0): empirical fits each dimension's null mean and variance, the signed classes "
             "staying below and above it; theoretical fixes N(0, 1)",
             "empirical with factorised numerics and a class coded 0, else theoretical");
  // With the codes -1,0,1 and N = 3 the fit uses -1,0,0,0,1, so K goes from 3 to 5.
  fit.add_option("--null-classes", s.null_classes,
                 "fit the null as a normal scale mixture of this many classes coded 0 that share one mean (null, "
                 "null_wide, ...): for z-scores whose null has heavier tails than a normal one; the fit has N - 1 "
                 "more classes than the codes before, needs --null empirical and fits the product background "
                 "unless --background says otherwise")
      ->type_name("N")
      ->capture_default_str();
  // Cells of a mixture null mix independently only under the product
  // background: it is the default there.
  fit.parse_complete_callback([&s, background] {
    // This waits until the options are parsed, as they may come in any order on the command line.
    // An explicit --background wins, even uniform. With exact numerics the background is left as
    // it is, because product needs the factorised ones.
    if (s.null_classes > 1 && background->count() == 0 && s.numerics == Numerics::Factorised)
      s.background = Background::Product;
  });
  // The field is unsigned, so the text is searched for a minus sign before conversion; a negative
  // count then gets this message and never reaches the field.
  fit.add_option("--threads", s.threads,
                 "worker threads; 0 chooses them from the CPUs this process may use (affinity, "
                 "cgroup quota), fewer where more cannot help")
      ->check(CLI::Validator(
          [](const std::string& count) {
            return count.find('-') != std::string::npos
                       ? "a thread count is 0 (automatic) or more, not " + count
                       : std::string();
          },
          "", "not negative"))
      ->capture_default_str();
  fit.add_option("--trace", s.trace,
                 "write the exact trace of the C drivers to FILE (- for standard output); needs --numerics exact");
  fit.add_option("--out", s.out, "directory of the outputs")
      ->capture_default_str();
  // The table grows as K^J: 3 classes on 10 dimensions already make 59049 patterns for each
  // subject.
  fit.add_flag("--posterior", s.posterior, "also write the full posterior table posterior.tsv (small K^J only)");
  // Grows as K times J instead, 30 values a subject for the same 3 classes and 10 dimensions, so
  // it stays usable where the full posterior does not.
  fit.add_flag("--marginals", s.marginals,
               "also write marginals.tsv: every subject's posterior of each class on each dimension");
  fit.add_option("--plot", s.plot, "draw the fit as an SVG picture");
  // Separate from --quiet, and neither excludes the other at parse time; shows_progress decides
  // from the settings when the fit runs.
  fit.add_flag("--progress", s.progress,
               "progress lines on standard error even when it is not a terminal (batch jobs, notebooks, nohup)");
  fit.add_flag("--quiet,-q", s.quiet, "no summary on standard output, no progress on standard error");
}

}  // namespace exlatent::cli
