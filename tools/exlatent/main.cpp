// exlatent: fit the exchangeable latent-class model to a table from the
// shell, or simulate a table from the model.
#include <CLI/CLI.hpp>

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <exception>
#include <new>
#include <string>

#include <exlatent/exlatent.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "fit_report.hpp"
#include "output_set.hpp"

namespace {

using namespace exlatent::cli;

int fail(int status, std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "exlatent: %s\n", message.c_str());
  return status;
}

void add_simulate_options(CLI::App& sim, SimulateSettings& s) {
  sim.add_option("--subjects,-n", s.subjects, "number of subjects")->required();
  sim.add_option("--dims,-j", s.dims, "number of dimensions (default: that of --params)");
  sim.add_option("--classes,-k", s.classes, "number of classes (default 3, or that of --params)");
  sim.add_option("--params", s.params, "parameters as JSON (the shape of params.json)");
  sim.add_option("--seed", s.seed, "seed of the draws")
      ->check(CLI::Validator([](const std::string& text) { return seed_refusal(text); }, "", "a seed"))
      ->capture_default_str();
  sim.add_option("--output,-o", s.output, "where to write the table (- for standard output)")
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
  // Blocks of 1 MiB and more (the table, the per-subject arrays, the
  // threads' buffers) are mapped one by one and given back when freed: the
  // allocator's own threshold rises to the largest block freed so far, after
  // which such blocks were kept by the process once a step had freed them
  // (70 MB of a 10^6 x 20 fit's peak).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  CLI::App app{"exlatent: an exchangeable latent-class model with normal observations, fitted by EM", "exlatent"};
  app.set_version_flag("--version", exlatent::version());
  app.require_subcommand(1);
  FitSettings fit_settings;
  SimulateSettings simulate_settings;
  CLI::App* fit = app.add_subcommand("fit", "fit the model to a table of subjects x dimensions");
  CLI::App* simulate = app.add_subcommand("simulate", "draw a table from the model, with a truth column");
  add_fit_options(*fit, fit_settings);
  add_simulate_options(*simulate, simulate_settings);
  std::string recover_dir;
  CLI::App* recover = app.add_subcommand(
      "recover", "finish the replacement of an output directory's files that a stopped run left (its "
                 ".exlatent-journal), as the next fit into it would");
  recover->add_option("dir", recover_dir, "the output directory")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(exit_usage_error, std::string(e.what()) + " (see exlatent --help)");
  }

  try {
    if (*fit) return run_fit(fit_settings);
    if (*recover) return run_recover(recover_dir, result_file_names());
    return run_simulate(simulate_settings);
  } catch (const UsageError& e) {
    return fail(exit_usage_error, e.what());
  } catch (const DataError& e) {
    return fail(exit_data_error, e.what());
  } catch (const exlatent::InvalidInput& e) {
    return fail(exit_data_error, input_message(e));
  } catch (const exlatent::ResourceError& e) {
    return fail(exit_data_error, resource_message(e, {}));
  } catch (const std::bad_alloc&) {
    return fail(exit_data_error, "out of memory");
  } catch (const std::exception& e) {
    return fail(exit_data_error, e.what());
  }
}
