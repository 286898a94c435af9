// Small text forms shared by the outputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace exlatent::cli {

// The shortest decimal that reads back as the same double; "NaN", "Inf" and
// "-Inf" (as R reads them) for the rest.
std::string real_text(double x);

// real_text appended to `out`, without a string of its own: the posterior
// table writes one per pattern and subject.
void append_real(std::string& out, double x);

// printf-style fixed notation with `digits` decimals.
std::string fixed_text(double x, int digits);

// Text for an XML document: valid UTF-8 passes, markup characters are
// escaped, control characters and invalid bytes become '?'.
std::string xml_text(std::string_view s);

// A cell of a tab-separated output: tabs and line breaks become spaces.
std::string tsv_cell(std::string_view s);

}  // namespace exlatent::cli
