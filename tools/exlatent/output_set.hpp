// Outputs that appear whole or not at all, by one rule for every path: a
// regular file (or a name not taken yet) is written to a temporary file
// beside it and renamed over it; a device, FIFO or stream the process has
// open is written as it goes; a symbolic link leads to its target, to which
// the same rule applies; a directory is refused.
//
// The files of the output directory are one set. commit() first writes a
// journal into the directory that names every rename and removal of the
// set, and the renames of the files the user named beside it (--trace,
// --plot), then carries it out and removes the journal: a run killed at any
// instant leaves either the earlier files (no journal in place) or a journal
// that the next run carries out before anything else, so that they are then
// the new ones. The next run also removes the hidden files any run of its
// own left there. While a run owns the directory it holds a lock on it; while
// it writes a temporary file it holds a lock on that file, so that a later
// run can tell the temporary files of a killed run (which it removes) from
// those of a live one.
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

  // A member of the set in `dir` (made ready by prepare_directory): a
  // temporary file beside it, returned for writing. Throws DataError when
  // what stands at that name is not a regular file.
  std::FILE* open_member(const std::string& dir, const std::string& name);

  // A member of the set that this run does not write (an earlier run's
  // posterior table): removed by commit() along with the replacement.
  void retire_member(const std::string& dir, const std::string& name);

  // A file the user names (--trace, --plot, simulate -o) by the rule above;
  // "-" is standard output. Throws DataError.
  std::FILE* open_stream(const std::string& path);

  // Closes every file, checking that everything was written and that every
  // destination can be replaced, then replaces the set and the files named
  // by the user together (by one journal). Throws DataError; on a failure
  // before the journal is in place every file is as it was.
  void commit();

 private:
  struct Pending {
    std::string path;    // as the user named it, for messages
    std::string target;  // where it goes, symbolic links followed
    std::string temp;    // "" when written through
    std::FILE* file;
    bool owned;          // false for standard output
    bool member;         // of the set in set_dir_
    int lock;            // holds the temporary file's lock until it is in place; -1 for none
  };
  std::vector<Pending> pending_;
  std::string set_dir_;
  std::vector<std::string> retired_;  // member names
  std::FILE* open_replacement(const std::string& path, const std::string& target, bool member);
  void finish_writes();
  void replace_streams();
  void replace_set();
  void discard();
  static void release(Pending& p);
};

// Creates `dir` (and its parents) unless it exists, checks that files can be
// made in it and takes the lock on it for the rest of the process; then
// finishes what a killed run's journal there names and removes the hidden
// files runs left there (of the set's `members`, the journal's, the probe's).
// Throws DataError naming the directory, also when another run holds the lock.
void prepare_directory(const std::string& dir, const std::vector<std::string>& members);

// What prepare_directory does to a directory that exists already and may be
// written (nothing otherwise), without making it: at the start of a run,
// which may then fail before it writes.
void recover_directory(const std::string& dir, const std::vector<std::string>& members);

// Removes the temporary files that runs killed while they wrote one of
// `paths` (--trace, --plot) left beside it, and only those: a live run holds
// a lock on its own. open_stream does the same for its path.
void recover_streams(const std::vector<std::string>& paths);

// Flushes standard output. Throws DataError with the cause when anything
// written there was lost (a full disk, a closed terminal).
void check_standard_output();

// Whether two paths given on the command line lead to the same file: "-"
// (standard output) only to itself, others by the file they name (device
// and inode) or, for files not made yet, by their place after links are
// followed.
bool same_destination(const std::string& a, const std::string& b);

// An input or output as the command line named it.
struct NamedPath {
  std::string what;  // "the data", "--start", "--plot", "--out"
  std::string path;
};
// Throws UsageError when an output names the same file as an input
// (compared by device and inode: links and other names included).
void refuse_outputs_over_inputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

}  // namespace exlatent::cli
