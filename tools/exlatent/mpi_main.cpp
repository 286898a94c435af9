// exlatent-mpi: `exlatent fit` shared among the ranks of an MPI job, for
// tables beyond one machine. `mpirun -n R exlatent-mpi fit SHARD... [options
// of exlatent fit]`; the shards are one table in the order given.
#include <CLI/CLI.hpp>
#include <mpi.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <exlatent/exlatent.hpp>

#include "commands.hpp"
#include "errors.hpp"
#include "mpi_fit.hpp"

namespace {

using namespace exlatent::cli;

int rank_of_world() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

// Every rank reached the same failure; rank 0 says it, every rank ends.
int finish(int status, std::string message) {
  if (rank_of_world() == 0) {
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "exlatent-mpi: %s\n", message.c_str());
  }
  MPI_Finalize();
  return status;
}

// A failure on this rank alone: the others may be waiting for it, so the
// whole job ends.
[[noreturn]] void abort_job(const std::string& message) {
  std::fprintf(stderr, "exlatent-mpi: rank %d: %s\n", rank_of_world(), message.c_str());
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, exit_data_error);
  std::_Exit(exit_data_error);
}

}  // namespace

int main(int argc, char** argv) {
  // Threads may call MPI: the watchdog ends the job from its own thread.
  int provided = 0;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
    std::fprintf(stderr, "exlatent-mpi: MPI does not start\n");
    return exit_data_error;
  }
  // MPI's failures come back as codes, which the command turns into
  // messages; a rank that is gone ends the job (mpirun's part).
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);

  CLI::App app{"exlatent-mpi: exlatent fit shared among the ranks of an MPI job", "exlatent-mpi"};
  app.set_version_flag("--version", exlatent::version());
  app.require_subcommand(1);
  FitSettings settings;
  CLI::App* fit = app.add_subcommand("fit", "fit the model to a table given as shards, in the order given");
  add_fit_options(*fit, settings);
  fit->allow_extras();  // the shards after the first
  bool traffic = false;
  fit->add_flag("--traffic", traffic,
                "per rank on standard error: subjects held, bytes sent per reduction, peak resident memory");
  mpi::RunOptions run;
  fit->add_option("--mpi-timeout", run.timeout,
                  "seconds a rank waits in one exchange for the others before it ends the job (a rank that hangs); "
                  "0 waits for ever")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  const bool root = rank_of_world() == 0;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = root ? app.exit(e) : (e.get_exit_code() == 0 ? 0 : exit_usage_error);
    MPI_Finalize();
    return status == 0 ? 0 : exit_usage_error;
  }
  std::vector<std::string> shards = {settings.data};
  for (const std::string& extra : fit->remaining()) {
    if (!extra.empty() && extra[0] == '-' && extra != "-")
      return finish(exit_usage_error, "unknown option " + extra + " (see exlatent-mpi fit --help)");
    shards.push_back(extra);
  }

  mpi::Stats stats;
  int status = 0;
  try {
    status = mpi::run_fit(settings, shards, run, &stats);
  } catch (const mpi::AgreedFailure& e) {
    return finish(e.status, e.what());
  } catch (const std::bad_alloc&) {
    abort_job("out of memory");
  } catch (const std::exception& e) {
    abort_job(e.what());
  }
  if (traffic) {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "exlatent-mpi: rank %d: %zu subjects, %ld reductions, %.0f bytes sent per reduction, peak "
                 "resident memory %.1f MiB\n",
                 rank_of_world(), stats.subjects, stats.gathers,
                 stats.gathers > 0 ? stats.sent_bytes / static_cast<double>(stats.gathers) : 0.0,
                 static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  MPI_Finalize();
  return status;
}
