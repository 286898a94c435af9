/*
 * Starts the command as a child process and hands back how it ended and what it wrote. SetUp makes
 * a fresh scratch directory for each test, run() makes it the child's working directory, and
 * TearDown deletes it with all its contents. The child's output streams go to files that run()
 * reads back once the child has been waited for, then removes. The free functions prepare input
 * for such runs and read the results.
 */
#include "cli_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "params_file.hpp"
#include "text.hpp"

extern char** environ;

namespace exlatent::cli::testing {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::vector<std::string> files_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  return out;
}

std::string table_text(const Observations& data) {
  std::string out = "id";
  for (std::size_t j = 0; j < data.n_dims; ++j) out += "\tdim" + std::to_string(j + 1);
  out += "\n";
  for (std::size_t s = 0; s < data.n_subjects; ++s) {
    out += "g" + std::to_string(s + 1);
    for (std::size_t j = 0; j < data.n_dims; ++j) out += "\t" + real_text(data.values[s * data.n_dims + j]);
    out += "\n";
  }
  return out;
}

std::string params_text(const Params& p) { return params_json(p).dump(); }

void CliTest::SetUp() {
  // mkdtemp overwrites the six X's in place, so it needs a writable string that ends in them.
  std::string templ = (std::filesystem::temp_directory_path() / "exlatent-cli-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  dir_ = templ;
}

void CliTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

CommandRun CliTest::run(const std::vector<std::string>& args, const std::string& stdin_path,
                        bool broken_stdout) const {
  // The command's standard streams go to files beside the scratch directory,
  // so that they are not among the files a test looks for in it.
  const std::string out_path = dir_.string() + ".stdout", err_path = dir_.string() + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: a relative stdin_path is opened before the
  // change of directory below, so it is taken from the test's own working directory.
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  int pipe_ends[2] = {-1, -1};
  // The read end is closed before the spawn, so the pipe has no reader when the child starts. No
  // output file is made in this case and r.out ends up empty.
  if (broken_stdout && ::pipe(pipe_ends) == 0) {
    ::close(pipe_ends[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Relative paths in the arguments mean the scratch directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());

  std::vector<std::string> argv_s{EXLATENT_CLI_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  CommandRun r;
  pid_t pid;
  const int rc = posix_spawn(&pid, EXLATENT_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  // A failed spawn returns the defaults, status -1 and signal 0.
  if (rc != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

}  // namespace exlatent::cli::testing
