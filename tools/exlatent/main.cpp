// exlatent: fit the exchangeable latent-class model to a table from the
// shell, or simulate a table from the model.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include <exlatent/exlatent.hpp>

#include "commands.hpp"
#include "errors.hpp"

namespace {

using namespace exlatent::cli;

int fail(int status, std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "exlatent: %s\n", message.c_str());
  return status;
}

void add_fit_options(CLI::App& fit, FitSettings& s) {
  fit.add_option("DATA", s.data, "table of observations, tab- or comma-separated, gzip allowed; - for standard input")
      ->required();
  fit.add_option("--classes,-k", s.classes, "number of classes K (default 3, or that of --start)");
  fit.add_option("--signs", s.signs,
                 "sign code per class: -1 mean <= 0, 0 fixed at mean 0 and variance 1, 1 mean >= 0, "
                 "'none' for no constraints (default for odd K: (K-1)/2 codes -1, one 0, (K-1)/2 codes 1, "
                 "e.g. -1,0,1 at K = 3 and -1,-1,0,1,1 at K = 5; for even K none)");
  fit.add_option("--class-names", s.class_names,
                 "names of the classes in class order, comma-separated (default down,null,up at K = 3, "
                 "strong_down,down,null,up,strong_up at K = 5, else class0,class1,...)")
      ->delimiter(',');
  fit.add_option("--order", s.order, "which half of an iteration comes first: e (expectation) or m (maximisation)")
      ->check(CLI::IsMember({"e", "m"}))
      ->capture_default_str();
  // Ranges are checked by run_fit, whose messages say what is allowed.
  fit.add_option("--max-iter", s.max_iter, "iteration cap")->capture_default_str();
  fit.add_option("--tol", s.tol, "stop when the log-likelihood changes by less than this")
      ->capture_default_str();
  fit.add_option("--start", s.start, "starting parameters as JSON (the shape of params.json)");
  fit.add_option("--starts", s.starts, "number of starts; the best log-likelihood is kept")
      ->capture_default_str();
  fit.add_option("--seed", s.seed, "seed of the perturbed starts")
      ->capture_default_str();
  fit.add_option("--numerics", s.numerics, "factorised (any number of dimensions, missing cells, no underflow) or exact (bit-identical to the C drivers)")
      ->check(CLI::IsMember({"exact", "factorised"}))
      ->capture_default_str();
  fit.add_option("--background", s.background,
                 "prior of the non-diagonal patterns: uniform (exchangeable), product (fitted background class "
                 "weights; factorised numerics), or both (two fits, the better BIC kept)")
      ->check(CLI::IsMember({"uniform", "product", "both"}))
      ->capture_default_str();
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
  fit.add_flag("--posterior", s.posterior, "also write the full posterior table posterior.tsv (small K^J only)");
  fit.add_flag("--marginals", s.marginals,
               "also write marginals.tsv: every subject's posterior of each class on each dimension");
  fit.add_option("--plot", s.plot, "draw the fit as an SVG picture");
  fit.add_flag("--quiet,-q", s.quiet, "no summary on standard output, no progress on standard error");
}

void add_simulate_options(CLI::App& sim, SimulateSettings& s) {
  sim.add_option("--subjects,-n", s.subjects, "number of subjects")->required();
  sim.add_option("--dims,-j", s.dims, "number of dimensions (default: that of --params)");
  sim.add_option("--classes,-k", s.classes, "number of classes (default 3, or that of --params)");
  sim.add_option("--params", s.params, "parameters as JSON (the shape of params.json)");
  sim.add_option("--seed", s.seed, "seed of the draws")->capture_default_str();
  sim.add_option("--output,-o", s.output, "where to write the table (- for standard output)")
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"exlatent: an exchangeable latent-class model with normal observations, fitted by EM", "exlatent"};
  app.set_version_flag("--version", exlatent::version());
  app.require_subcommand(1);
  FitSettings fit_settings;
  SimulateSettings simulate_settings;
  CLI::App* fit = app.add_subcommand("fit", "fit the model to a table of subjects x dimensions");
  CLI::App* simulate = app.add_subcommand("simulate", "draw a table from the model, with a truth column");
  add_fit_options(*fit, fit_settings);
  add_simulate_options(*simulate, simulate_settings);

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
    return run_simulate(simulate_settings);
  } catch (const UsageError& e) {
    return fail(exit_usage_error, e.what());
  } catch (const DataError& e) {
    return fail(exit_data_error, e.what());
  } catch (const exlatent::InvalidInput& e) {
    return fail(exit_data_error, e.what());
  } catch (const exlatent::ResourceError& e) {
    return fail(exit_data_error, e.what());
  } catch (const std::bad_alloc&) {
    return fail(exit_data_error, "out of memory");
  } catch (const std::exception& e) {
    return fail(exit_data_error, e.what());
  }
}
