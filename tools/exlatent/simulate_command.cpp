/*
 * Turns checked settings into a simulated table. run_simulate refuses bad counts and an output
 * that would overwrite its input before it reads anything, takes parameters from a file or from
 * defaults, draws, and writes to standard output or through an OutputSet. seed_refusal judges a
 * seed's text on its own and reports by its return value, while run_simulate reports by
 * exceptions.
 */
#include <cstdio>
#include <string>

#include "output_set.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "params_file.hpp"
#include "simulate.hpp"

namespace exlatent::cli {

// Returns the reason a seed is refused, or an empty string when it fits 64 unsigned bits. Leading
// zeros count towards the 20 characters allowed.
std::string seed_refusal(const std::string& text) {
  const std::string range = "a seed is a whole number from 0 to 18446744073709551615, not " + text;
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return range;
  // 20 digits: compared as text with the largest.
  if (text.size() == 20 && text > "18446744073709551615") return range;
  return "";
}

int run_simulate(const SimulateSettings& s) {
  if (s.subjects < 1) throw UsageError("--subjects: at least 1 subject is needed");
  if (s.classes && *s.classes < 2) throw UsageError("--classes: K must be at least 2, got " + std::to_string(*s.classes));
  if (s.dims && *s.dims < 2) throw UsageError("--dims: at least 2 dimensions are needed, got " + std::to_string(*s.dims));
  if (!s.dims && s.params.empty()) throw UsageError("--dims is required unless --params gives the dimensions");

  refuse_outputs_over_inputs({{"--params", s.params}}, {{"--output", s.output}});

  Params params;
  if (!s.params.empty()) {
    params = read_params_file(s.params);
    if (s.classes && std::size_t(*s.classes) != params.n_classes())
      throw DataError(s.params + ": has " + std::to_string(params.n_classes()) + " classes, --classes is " +
                      std::to_string(*s.classes));
    if (s.dims && std::size_t(*s.dims) != n_dims_of(params))
      throw DataError(s.params + ": has " + std::to_string(n_dims_of(params)) + " dimensions, --dims is " +
                      std::to_string(*s.dims));
  } else {
    // The --dims check above makes this dereference valid, since no parameter file is given here;
    // K falls back to 3.
    params = default_simulation_params(s.classes.value_or(3), std::size_t(*s.dims));
  }

  Simulation sim;
  try {
    sim = exlatent::simulate(std::size_t(s.subjects), params, s.seed);
  } catch (const InvalidInput& e) {
    if (s.params.empty()) throw;
    throw DataError(s.params + ": " + e.what());  // what the API refuses is in the file
  }
  if (standard_stream(s.output)) {
    write_simulation(stdout, sim, params);
    check_standard_output();
    return 0;
  }
  OutputSet outputs;
  write_simulation(outputs.open_stream(s.output), sim, params, gzip_name(s.output));
  // Committed after the whole table is written, so an exception while writing leaves before this
  // step.
  outputs.commit();
  return 0;
}

}  // namespace exlatent::cli
