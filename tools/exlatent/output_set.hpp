// Outputs that appear whole or not at all: each is written to a temporary
// file in its destination's directory and renamed over the destination only
// when every output of the run is complete.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace exlatent::cli {

class OutputSet {
 public:
  OutputSet() = default;
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;
  // Outputs not committed are removed: a failed run leaves nothing behind.
  ~OutputSet();

  // Opens a temporary file beside `path` and returns it for writing. Throws
  // DataError naming the directory when it cannot be created there.
  std::FILE* open(const std::string& path);

  // Closes every file, checking that everything was written, then renames
  // each over its destination. Throws DataError; on failure nothing is renamed.
  void commit();

 private:
  struct Pending {
    std::string path;
    std::string temp;
    std::FILE* file;
  };
  std::vector<Pending> pending_;
  void discard();
};

// Creates `dir` (and its parents) unless it exists, and checks that files can
// be made in it. Throws DataError naming the directory.
void prepare_directory(const std::string& dir);

}  // namespace exlatent::cli
