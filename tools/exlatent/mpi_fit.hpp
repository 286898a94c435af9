// exlatent-mpi fit: `exlatent fit` of a table given as shards, shared among
// the ranks of an MPI job (see mpi_fit.cpp). Called on every rank between
// MPI_Init and MPI_Finalize.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "commands.hpp"

namespace exlatent::cli::mpi {

// A failure that every rank knows of; rank 0 tells it.
class AgreedFailure : public std::runtime_error {
 public:
  AgreedFailure(int status, const std::string& what);
  int status;
};

// What one rank did, for --traffic.
struct Stats {
  std::size_t subjects = 0;  // held by this rank
  int iterations = 0;
  double sent_bytes = 0;     // by this rank through the fit's reductions
  long gathers = 0;          // reductions it took part in
};

// What exlatent-mpi adds to the options of exlatent fit.
struct RunOptions {
  // Seconds a rank waits in one call for the others before it ends the job
  // (a rank that hangs without dying); 0 waits for ever.
  double timeout = 3600;
};

int run_fit(const FitSettings& settings, const std::vector<std::string>& shards, const RunOptions& run, Stats* stats);

}  // namespace exlatent::cli::mpi
