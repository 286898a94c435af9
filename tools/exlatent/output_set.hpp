// Outputs that appear whole or not at all. Each regular file is written to a
// temporary file in its destination's directory; commit() then replaces every
// destination at once: the earlier files are kept (as hard links) until all
// new ones are in place, and put back if any step fails, so a run leaves
// either its own set of files or the earlier one, never a mixture.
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
  // DataError naming the path when `path` is a directory, or naming the
  // directory when the temporary file cannot be created there.
  std::FILE* open(const std::string& path);

  // A stream the user names (--trace, --plot): "-" is standard output, a
  // device or FIFO is written as it goes, a symbolic link leads to its target,
  // which is replaced as open() replaces a file. Throws DataError.
  std::FILE* open_stream(const std::string& path);

  // A file of the set that this run does not write (an earlier run's
  // posterior table): removed by commit() along with the replacement, and
  // only if the whole replacement succeeds.
  void retire(const std::string& path);

  // Closes every file, checking that everything was written and that every
  // destination can be replaced, then replaces them all. Throws DataError;
  // on failure every earlier file is as it was.
  void commit();

 private:
  struct Pending {
    std::string path;    // as the user named it, for messages
    std::string target;  // where it goes, symbolic links followed
    std::string temp;    // "" when written through
    std::FILE* file;
    bool owned;          // false for standard output
  };
  std::vector<Pending> pending_;
  std::vector<std::string> retired_;
  void finish_writes();
  void replace_all();
  void discard();
};

// Creates `dir` (and its parents) unless it exists, and checks that files can
// be made in it. Throws DataError naming the directory.
void prepare_directory(const std::string& dir);

// Flushes standard output. Throws DataError with the cause when anything
// written there was lost (a full disk, a closed terminal).
void check_standard_output();

// Whether two paths given on the command line lead to the same file: "-"
// (standard output) only to itself, others by the file they name or, for
// files not made yet, by their place after links are followed.
bool same_destination(const std::string& a, const std::string& b);

}  // namespace exlatent::cli
