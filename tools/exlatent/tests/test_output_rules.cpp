// Where the command's outputs go: one rule for every path of both
// subcommands, the output set replaced whole even when the run is killed in
// the middle of it, and no output over an input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

Params two_class_params(std::size_t n_dims) {
  Params p;
  p.pi_diag = {0.45, 0.45};
  p.delta = 0.1 / (std::pow(2.0, double(n_dims)) - 2);
  for (std::size_t j = 0; j < n_dims; ++j) {
    p.mu.insert(p.mu.end(), {-2.0, 2.0});
    p.sigma2.insert(p.sigma2.end(), {1.0, 1.0});
  }
  return p;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> contents_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : files_under(dir)) out[name] = read_file(dir / name);
  return out;
}

std::vector<std::string> hidden_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const std::string& name : files_under(dir))
    if (!name.empty() && name[0] == '.') out.push_back(name);
  return out;
}

// The command's fault injection for the duration of one run.
class CommitFault {
 public:
  explicit CommitFault(const std::string& what) { ::setenv("EXLATENT_TEST_COMMIT_FAULT", what.c_str(), 1); }
  ~CommitFault() { ::unsetenv("EXLATENT_TEST_COMMIT_FAULT"); }
};

class OutputRules : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    write_file(path("a.tsv"), table_text(simulate(200, two_class_params(3), 1).observations()));
    write_file(path("b.tsv"), table_text(simulate(200, two_class_params(3), 2).observations()));
  }
  // A fit of `data` into `out`; the earlier run's set has a posterior table.
  CommandRun fit(const std::string& data, const std::string& out, bool posterior = false) const {
    std::vector<std::string> args = {"fit", data, "--classes", "2", "--quiet", "--max-iter", "3", "--out", out};
    if (posterior) args.push_back("--posterior");
    return run(args);
  }
};

// A kill at every step of the replacement: the set is then the earlier one
// or, once the journal is in place, the next run makes it the new one; that
// run (here one whose data cannot be read) also removes every hidden file the
// killed one left.
TEST_F(OutputRules, AKillAtEveryStepOfTheReplacementLeavesOneWholeSet) {
  ASSERT_EQ(fit("a.tsv", "ref-earlier", true).status, 0);
  ASSERT_EQ(fit("b.tsv", "ref-new").status, 0);
  const auto earlier = contents_under(path("ref-earlier")), later = contents_under(path("ref-new"));
  ASSERT_EQ(earlier.size(), 4u);
  ASSERT_EQ(later.size(), 3u);
  ASSERT_NE(earlier.at("params.json"), later.at("params.json"));
  int killed = 0, journalled = 0;
  for (int step = 1; step < 40; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    std::filesystem::remove_all(path("out"));
    std::filesystem::copy(path("ref-earlier"), path("out"));
    CommandRun r;
    {
      const CommitFault fault("kill:" + std::to_string(step));
      r = fit("b.tsv", "out");
    }
    if (r.signal != SIGKILL) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(contents_under(path("out")), later);
      break;
    }
    ++killed;
    const bool journal = std::filesystem::exists(path("out/.exlatent-journal"));
    journalled += journal;
    if (!journal) {
      // Before the journal is in place nothing of the set has changed.
      for (const auto& [name, bytes] : earlier) EXPECT_EQ(read_file(path("out") / name), bytes) << name;
    }
    const CommandRun next = run({"fit", "missing.tsv", "--quiet", "--out", "out"});
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(contents_under(path("out")), journal ? later : earlier);
    EXPECT_EQ(hidden_under(path("out")), std::vector<std::string>{});
  }
  // Before the journal, with it in place, after each of the four steps
  // (three renames, one removal), with the journal still there.
  EXPECT_EQ(killed, 8);
  EXPECT_EQ(journalled, 6);
}

// The trace and the picture, which the user names outside the output
// directory, go with the set: a kill at every step leaves the earlier three
// (before the journal) or the new three once the next run has finished the
// journal, and that run removes the temporary files the killed one left
// beside the trace and the picture as well as in the directory.
TEST_F(OutputRules, TheTraceAndThePictureAreReplacedWithTheSet) {
  std::filesystem::create_directory(path("ref-earlier-files"));
  std::filesystem::create_directory(path("ref-new-files"));
  const auto fit_with_files = [&](const std::string& data, const std::string& out, const std::string& files) {
    return run({"fit", data, "--classes", "2", "--quiet", "--max-iter", "3", "--numerics", "exact", "--out", out,
                "--trace", files + "/trace.txt", "--plot", files + "/fit.svg"});
  };
  ASSERT_EQ(fit_with_files("a.tsv", "ref-earlier", "ref-earlier-files").status, 0);
  ASSERT_EQ(fit_with_files("b.tsv", "ref-new", "ref-new-files").status, 0);
  const auto earlier = contents_under(path("ref-earlier")), later = contents_under(path("ref-new"));
  const auto earlier_files = contents_under(path("ref-earlier-files")),
             later_files = contents_under(path("ref-new-files"));
  ASSERT_EQ(earlier_files.size(), 2u);
  ASSERT_NE(earlier_files.at("fit.svg"), later_files.at("fit.svg"));
  ASSERT_NE(earlier_files.at("trace.txt"), later_files.at("trace.txt"));
  int killed = 0, journalled = 0;
  for (int step = 1; step < 40; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    std::filesystem::remove_all(path("out"));
    std::filesystem::remove_all(path("files"));
    std::filesystem::copy(path("ref-earlier"), path("out"));
    std::filesystem::copy(path("ref-earlier-files"), path("files"));
    CommandRun r;
    {
      const CommitFault fault("kill:" + std::to_string(step));
      r = fit_with_files("b.tsv", "out", "files");
    }
    if (r.signal != SIGKILL) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(contents_under(path("out")), later);
      EXPECT_EQ(contents_under(path("files")), later_files);
      break;
    }
    ++killed;
    const bool journal = std::filesystem::exists(path("out/.exlatent-journal"));
    journalled += journal;
    if (!journal) {
      // The killed run's temporary files beside the trace and the picture.
      EXPECT_EQ(hidden_under(path("files")).size(), 2u);
      for (const auto& [name, bytes] : earlier_files) EXPECT_EQ(read_file(path("files") / name), bytes) << name;
    }
    const CommandRun next = run({"fit", "missing.tsv", "--quiet", "--numerics", "exact", "--out", "out", "--trace",
                                 "files/trace.txt", "--plot", "files/fit.svg"});
    EXPECT_EQ(next.status, 1) << next.err;
    EXPECT_EQ(contents_under(path("out")), journal ? later : earlier);
    EXPECT_EQ(contents_under(path("files")), journal ? later_files : earlier_files);
    EXPECT_EQ(hidden_under(path("out")), std::vector<std::string>{});
  }
  // Before the journal, with it in place, after each of the five steps
  // (three renames in the directory, the trace, the picture), with the
  // journal still there.
  EXPECT_EQ(killed, 9);
  EXPECT_EQ(journalled, 7);
}

// A journal that cannot be written leaves every file as it was: the set, the
// trace and the picture, with none of their temporary files.
TEST_F(OutputRules, AJournalThatCannotBeWrittenLeavesEveryFileAsItWas) {
  std::filesystem::create_directory(path("files"));
  const auto fit_with_files = [&](const std::string& data) {
    return run({"fit", data, "--classes", "2", "--quiet", "--max-iter", "3", "--numerics", "exact", "--out", "out",
                "--posterior", "--trace", "files/trace.txt", "--plot", "files/fit.svg"});
  };
  ASSERT_EQ(fit_with_files("a.tsv").status, 0);
  const auto set = contents_under(path("out")), files = contents_under(path("files"));
  CommandRun r;
  {
    const CommitFault fault("journal");
    r = fit_with_files("b.tsv");
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("out: cannot write the journal of the replacement: No space left on device; the earlier "
                       "files are left as they were"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(contents_under(path("out")), set);
  EXPECT_EQ(contents_under(path("files")), files);
}

// The temporary files beside a trace or a picture: a run removes those no
// live run holds (their lock can be taken), and nothing else.
TEST_F(OutputRules, OnlyTheTemporaryFilesOfDeadRunsAreRemoved) {
  std::filesystem::create_directory(path("files"));
  for (const char* name : {".fit.svg.dead01", ".fit.svg.live01", ".fit.svg.not-ours", ".other.svg.dead02"})
    write_file(path("files") / name, "x");
  // A live run's: locked, as the command locks its own.
  const int live = ::open(path("files/.fit.svg.live01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  const CommandRun r = run({"fit", "a.tsv", "--classes", "2", "--quiet", "--max-iter", "3", "--out", "out",
                            "--plot", "files/fit.svg"});
  ::close(live);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> hidden = hidden_under(path("files"));
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{".fit.svg.live01", ".fit.svg.not-ours", ".other.svg.dead02"}));
  EXPECT_TRUE(std::filesystem::exists(path("files/fit.svg")));
}

// The journal that cannot be removed after a commit is reported, and the
// next run removes it; so are the hidden files of its own that any earlier
// run left, and nothing else.
TEST_F(OutputRules, LeftoversAreReportedAndRemovedByTheNextRun) {
  {
    const CommitFault fault("unlink");
    const CommandRun r = fit("a.tsv", "out");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("out/.exlatent-journal: cannot remove the finished journal"), std::string::npos) << r.err;
  }
  EXPECT_EQ(hidden_under(path("out")), std::vector<std::string>{".exlatent-journal"});
  const auto set = contents_under(path("out"));
  for (const char* left : {".params.json.a1B2c3", ".loglik.tsv.old.Zz9Yy8", ".exlatent-journal.q1W2e3",
                           ".exlatent-probe.000000", ".notes", ".params.json.not-ours"})
    write_file(path("out") / left, "x");
  EXPECT_EQ(run({"fit", "missing.tsv", "--quiet", "--out", "out"}).status, 1);
  std::vector<std::string> hidden = hidden_under(path("out"));
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{".notes", ".params.json.not-ours"}));
  for (const auto& [name, bytes] : set) {
    if (name != ".exlatent-journal") {
      EXPECT_EQ(read_file(path("out") / name), bytes) << name;
    }
  }
}

// Two runs into one directory: the second is refused while the first holds it.
TEST_F(OutputRules, ARunIntoADirectoryAnotherRunHoldsIsRefused) {
  std::filesystem::create_directory(path("out"));
  const int fd = ::open(path("out").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const CommandRun r = fit("a.tsv", "out");
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("out: another exlatent run is writing its outputs here"), std::string::npos) << r.err;
  EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
}

// What stands at an output's name decides how it is written, for simulate -o
// as for --trace and --plot; in the output directory only regular files are
// replaced, anything else is refused before the fit.
TEST_F(OutputRules, EveryOutputPathFollowsOneRule) {
  const std::vector<std::string> simulate = {"simulate", "-n", "5", "-j", "2", "--seed", "3", "-o"};
  auto with = [&](const std::string& output) {
    std::vector<std::string> args = simulate;
    args.push_back(output);
    return args;
  };
  ASSERT_EQ(run(with("ref.tsv")).status, 0);
  const std::string table = read_file(path("ref.tsv"));
  ASSERT_NE(table.find("s5\t"), std::string::npos);

  {
    SCOPED_TRACE("a symbolic link: its target is replaced, the link kept");
    std::filesystem::create_directory(path("elsewhere"));
    write_file(path("elsewhere/target.tsv"), "old");
    std::filesystem::create_symlink("elsewhere/target.tsv", path("link.tsv"));
    EXPECT_EQ(run(with("link.tsv")).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.tsv")));
    EXPECT_EQ(read_file(path("elsewhere/target.tsv")), table);
  }
  {
    SCOPED_TRACE("a FIFO: written through to its reader, not replaced");
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
    std::string got;
    std::thread reader([&] { got = read_file(path("pipe")); });
    const CommandRun r = run(with("pipe"));
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, table);
    struct stat st;
    ASSERT_EQ(::lstat(path("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  {
    SCOPED_TRACE("a link to a stream the process has open");
    const CommandRun r = run(with("/dev/stdout"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, table);
  }
  // Only root makes device nodes.
  if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    SCOPED_TRACE("a device node");
    EXPECT_EQ(run(with("null")).status, 0);
    struct stat st;
    ASSERT_EQ(::lstat(path("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
  }
  {
    SCOPED_TRACE("a directory is refused");
    std::filesystem::create_directory(path("dir.tsv"));
    const CommandRun r = run(with("dir.tsv"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "exlatent: dir.tsv: cannot replace: Is a directory\n");
  }

  // Members of the output set that are not regular files.
  ASSERT_EQ(fit("a.tsv", "out").status, 0);
  const auto set = contents_under(path("out"));
  const struct {
    const char* name;
    std::function<void()> make;
    const char* kind;
  } members[] = {
      {"a FIFO", [&] { ::mkfifo(path("out/loglik.tsv").c_str(), 0644); }, "a FIFO"},
      {"a symbolic link", [&] { std::filesystem::create_symlink("../ref.tsv", path("out/loglik.tsv")); },
       "a symbolic link"},
  };
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    std::filesystem::remove(path("out/loglik.tsv"));
    m.make();
    const CommandRun r = fit("b.tsv", "out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("exlatent: out/loglik.tsv: is ") + m.kind +
                         "; the output directory holds its results as regular files, replaced as a set: remove it "
                         "or give another --out\n");
    EXPECT_EQ(read_file(path("out/params.json")), set.at("params.json"));
    EXPECT_EQ(read_file(path("ref.tsv")), table);
  }
}

// No output may name an input, by whatever name: the same path, a hard link,
// a symbolic link, the output directory's own file.
TEST_F(OutputRules, AnOutputNeverReplacesAnInput) {
  write_file(path("start.json"), params_text(two_class_params(3)));
  std::filesystem::create_directory(path("held"));
  std::filesystem::create_hard_link(path("a.tsv"), path("held/subjects.tsv"));
  std::filesystem::create_hard_link(path("a.tsv"), path("hard.tsv"));
  std::filesystem::create_symlink("a.tsv", path("soft.tsv"));
  const std::string data = read_file(path("a.tsv")), start = read_file(path("start.json"));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"fit", "a.tsv", "--plot", "a.tsv"}, "--plot: a.tsv is the file of the data (a.tsv)"},
      {{"fit", "a.tsv", "--numerics", "exact", "--trace", "soft.tsv"}, "--trace: soft.tsv is the file of the data (a.tsv)"},
      {{"fit", "a.tsv", "--plot", "hard.tsv"}, "--plot: hard.tsv is the file of the data (a.tsv)"},
      {{"fit", "a.tsv", "--start", "start.json", "--plot", "start.json"},
       "--plot: start.json is the file of --start (start.json)"},
      {{"fit", "held/subjects.tsv", "--out", "held"}, "--out: held/subjects.tsv is the file of the data (held/subjects.tsv)"},
      {{"fit", "hard.tsv", "--out", "held"}, "--out: held/subjects.tsv is the file of the data (hard.tsv)"},
      {{"simulate", "--params", "start.json", "-n", "4", "-o", "start.json"},
       "--output: start.json is the file of --params (start.json)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0] == "fit") args.insert(args.end(), {"--classes", "2", "--quiet", "--max-iter", "2"});
    if (args[0] == "fit" && std::find(args.begin(), args.end(), "--out") == args.end())
      args.insert(args.end(), {"--out", "out"});
    SCOPED_TRACE(c.message);
    const CommandRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "exlatent: " + std::string(c.message) +
                         "; an output never replaces an input: give it another name\n");
    EXPECT_EQ(read_file(path("a.tsv")), data);
    EXPECT_EQ(read_file(path("start.json")), start);
  }
}

// simulate -o NAME.gz writes gzip, which gzip itself and the command read back.
TEST_F(OutputRules, SimulateWritesGzipUnderAGzName) {
  ASSERT_EQ(run({"simulate", "-n", "300", "-j", "3", "--seed", "5", "-o", "x.tsv.gz"}).status, 0);
  ASSERT_EQ(run({"simulate", "-n", "300", "-j", "3", "--seed", "5", "-o", "x.tsv"}).status, 0);
  const std::string gz = read_file(path("x.tsv.gz"));
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_LT(gz.size(), read_file(path("x.tsv")).size());
  if (std::system("command -v gzip > /dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("gzip -t '" + path("x.tsv.gz").string() + "'").c_str()), 0);
    EXPECT_EQ(std::system(("gzip -dc '" + path("x.tsv.gz").string() + "' | cmp -s - '" + path("x.tsv").string() +
                           "'").c_str()),
              0);
  }
  for (const char* file : {"x.tsv.gz", "x.tsv"}) {
    SCOPED_TRACE(file);
    const CommandRun r = run({"fit", file, "--quiet", "--max-iter", "3", "--out", std::string("out-") + file});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read_file(path("out-x.tsv.gz/subjects.tsv")), read_file(path("out-x.tsv/subjects.tsv")));
}

}  // namespace
}  // namespace exlatent::cli::testing
