// The API's typed errors in the command's terms: the advice follows the
// error's field, whatever its message says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.hpp"

namespace exlatent::cli {
namespace {

// Checks how typed API errors become command messages: resource_message for a memory shortfall,
// and option_of_field with input_message for a faulty input. The helper builds a shortfall whose
// own text ends in advice that no expected string contains, so a row passes only if the message is
// rebuilt from the error's fields. Both tests run a table of cases under SCOPED_TRACE, so a
// failure names its row.
ResourceError shortfall(const std::string& field, std::optional<unsigned> threads_that_fit = std::nullopt) {
  ResourceShortfall f;
  f.resource = Resource::Memory;
  f.field = field;
  f.threads_that_fit = threads_that_fit;
  f.statement = "it needs 9 GiB, more than the 8 GiB of this machine";
  // The API's own advice, which the command replaces.
  return ResourceError(f.statement + "; set " + field + " = something", f);
}

TEST(ApiErrors, TheAdviceFollowsTheField) {
  const std::string facts = "it needs 9 GiB, more than the 8 GiB of this machine";
  const struct {
    const char* name;
    ResourceError error;
    // Options said to be keeping the table. They are joined with "and" in the advice and change
    // "it" to "them" when there are two; with the list empty, only the facts remain.
    std::vector<std::string> holders;
    std::string expected;
  } cases[] = {
      {"table kept for one option", shortfall("keep_posterior"), {"--posterior"},
       facts + "; the table is kept for --posterior; without it the fit streams it"},
      {"table kept for two", shortfall("keep_posterior"), {"--posterior", "--order m"},
       facts + "; the table is kept for --posterior and --order m; without them the fit streams it"},
      {"table, nothing given keeps it", shortfall("keep_posterior"), {}, facts},
      {"rows of exact numerics", shortfall("numerics"), {},
       facts + "; rerun with --numerics factorised, which enumerates no patterns"},
      {"threads, none would fit", shortfall("threads"), {}, facts + "; ask for fewer with --threads"},
      {"threads, the count that fits is said", shortfall("threads", 3u), {}, facts},
      {"no field", shortfall(""), {"--posterior"}, facts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resource_message(c.error, c.holders), c.expected);
  }
  // A message alone (an error made without facts) is passed on whole.
  EXPECT_EQ(resource_message(ResourceError("no temporary file"), {"--posterior"}), "no temporary file");
}

TEST(ApiErrors, AnInputFaultIsLedByTheOptionThatSetsItsField) {
  const struct {
    const char* field;
    const char* option;
  } cases[] = {{"threads", "--threads"}, {"sign_codes", "--signs"},   {"max_iter", "--max-iter"},
               {"background", "--background"}, {"background_weights", "--start"}, {"sigma2", "--start"},
               {"keep_posterior", "--posterior"}, {"observations", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(option_of_field(c.field), c.option);
    InputPlace place;
    place.field = c.field;
    const InvalidInput e("it is wrong", place);
    // A field that no option sets has an empty option and leaves the message bare: "observations"
    // gives "it is wrong", while "threads" gives "--threads: it is wrong".
    EXPECT_EQ(input_message(e), std::string(c.option).empty() ? "it is wrong" : std::string(c.option) + ": it is wrong");
  }
}

}  // namespace
}  // namespace exlatent::cli
