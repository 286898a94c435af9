/*
 * Builds the message text for errors the API throws, led or followed by advice in the command's
 * own options. A table maps API field names to options, and input_message uses it to put the
 * option before the API's text. resource_message instead picks its advice from the field directly.
 * Neither throws an error of its own kind; the caller wraps the text.
 */
#include "errors.hpp"

#include <utility>

namespace exlatent::cli {

std::string_view option_of_field(std::string_view api_field) {
  static constexpr std::pair<std::string_view, std::string_view> kOptions[] = {
      {"n_classes", "--classes"},     {"sign_codes", "--signs"},       {"max_iter", "--max-iter"},
      {"tol", "--tol"},               {"starts", "--starts"},          {"seed", "--seed"},
      {"order", "--order"},           {"numerics", "--numerics"},      {"background", "--background"},
      {"null", "--null"},             {"threads", "--threads"},        {"trace", "--trace"},
      {"keep_posterior", "--posterior"}, {"class_names", "--class-names"},
      // The starting values come from the file of --start.
      {"pi_diag", "--start"},         {"delta", "--start"},            {"nondiagonal_mass", "--start"},
      {"mu", "--start"},              {"sigma2", "--start"},           {"background_weights", "--start"},
  };
  // A linear search over literals with static storage, so the view returned stays valid after the
  // call.
  for (const auto& [field, option] : kOptions)
    if (field == api_field) return option;
  // The empty view is how input_message learns that there is no option to lead with.
  return {};
}

std::string resource_message(const ResourceError& e, const std::vector<std::string>& table_holders) {
  const ResourceShortfall& f = e.facts();
  std::string text = f.statement.empty() ? e.what() : f.statement;
  if (f.field == "keep_posterior") {
    // Joins the names as a sentence would: one gives "A", two give "A and B", three give "A, B and
    // C". The test for the first entry comes before the test for the last, so a single name gets
    // the opening words and not " and ".
    for (std::size_t i = 0; i < table_holders.size(); ++i)
      text += (i == 0 ? "; the table is kept for " : i + 1 == table_holders.size() ? " and " : ", ") +
              table_holders[i];
    // With no holders there is nothing to drop, so the statement stands without advice.
    if (!table_holders.empty())
      text += std::string(table_holders.size() == 1 ? "; without it" : "; without them") + " the fit streams it";
  } else if (f.field == "numerics") {
    text += "; rerun with --numerics factorised, which enumerates no patterns";
  } else if (f.field == "threads" && !f.threads_that_fit) {
    // Said just where the facts carry no thread count that fits.
    text += "; ask for fewer with --threads";
  }
  return text;
}

std::string input_message(const InvalidInput& e) {
  const std::string_view option = option_of_field(e.field());
  if (option.empty()) return e.what();
  return std::string(option) + ": " + e.what();
}

}  // namespace exlatent::cli
