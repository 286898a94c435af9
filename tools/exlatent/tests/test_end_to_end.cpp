// The built command as a user runs it: the bundled example, the exact trace
// against the exported drivers, recovery of simulated truth, the input forms
// and the replacement of earlier outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <exlatent.h>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

using nlohmann::json;

// Runs the command on the bundled example and on simulated tables, and checks its files, streams
// and exit status. The helpers parse tables, capture what the exported C drivers print, snapshot a
// directory and hold a run at a FIFO. Results are compared with the drivers, with other runs of
// the command, with the simulated truth or with sums over the output itself. Where a FIFO is used,
// the command runs in a second thread while the test reads the FIFO, and the thread is joined only
// after the FIFO has been drained.
std::vector<std::vector<std::string>> read_tsv(const std::filesystem::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream cs(line);
    // A tab at the end of a line yields no further cell, so a row whose last cell is empty comes
    // out one shorter than its header.
    for (std::string cell; std::getline(cs, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// What the exported driver prints on standard output while `call` runs.
std::string captured_stdout(const std::function<void()>& call) {
  // Text already buffered must leave before descriptor 1 is switched, or it would end up in the
  // capture.
  std::fflush(stdout);
  std::FILE* capture = std::tmpfile();
  // Keeps the real standard output open under another number, so that it can be put back. The
  // switch is made on the descriptor, not the stream, so it catches the C library's printing from
  // inside the driver.
  const int saved = ::dup(1);
  ::dup2(::fileno(capture), 1);
  call();
  // The driver's last lines may still sit in the buffer; flushed after the switch back, they would
  // go to the real output and be missing from the trace.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // The duplicated descriptor shares its file position with the capture, which therefore stands at
  // the end of what was written.
  std::rewind(capture);
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) out.append(buffer, got);
  std::fclose(capture);
  return out;
}

// Filled by position in the trace test, so the order of the fields matters: the three counts are
// all ints, and swapping them would still compile.
struct DriverCall {
  std::vector<double> x;
  int n_subj, n_class, n_dim;
  Params start;
  std::vector<int> sign_code;  // empty: unconstrained
  int max_iter;
  double tol;
};

// The exported driver's trace and log-likelihood; for the maximisation-first
// order its starting table is the posterior of the start after one
// expectation-first iteration, as the command makes it.
std::pair<std::string, double> exported_fit(const DriverCall& c, bool maximisation_first) {
  const int start_level = 1, constrain = c.sign_code.empty() ? 0 : 1;
  // The driver takes a pointer to the codes whether or not it constrains, so an unconstrained call
  // still passes a full table, filled with zeros.
  const std::vector<int> codes = c.sign_code.empty() ? std::vector<int>(c.n_dim * c.n_class, 0) : c.sign_code;
  const std::size_t n_pattern = static_cast<std::size_t>(std::pow(c.n_class, c.n_dim));
  // One row of K^J patterns per subject: 150 subjects with 3^3 = 27 patterns take 4050 doubles. It
  // is declared outside the lambda so that the table left by one driver call is still there for
  // the next.
  std::vector<double> ez(c.n_subj * n_pattern, 0.0);
  std::vector<int> pattern(c.n_dim);
  auto run = [&](auto driver, int max_iter, double& loglik) {
    // The driver gets pointers into this copy, so its updates never reach the caller's start. In
    // the maximisation-first case the second call therefore begins from the original parameters,
    // and only the table carries over.
    Params p = c.start;
    int converged = 0;
    driver(&c.n_subj, &c.n_class, &c.n_dim, &start_level, pattern.data(), ez.data(), p.pi_diag.data(), &p.delta,
           c.x.data(), p.mu.data(), p.sigma2.data(), &loglik, &c.tol, &constrain, codes.data(), &max_iter, &converged);
  };
  double loglik = 0;
  if (maximisation_first) {
    // This call is made for the table it leaves. Its printed trace is captured and dropped, and
    // its log-likelihood is overwritten by the next call.
    captured_stdout([&] { run(em_zorn_kelt_exchange, 1, loglik); });
    std::string trace = captured_stdout([&] { run(em_zorn_kelt_exchange_me, c.max_iter, loglik); });
    return {trace, loglik};
  }
  std::string trace = captured_stdout([&] { run(em_zorn_kelt_exchange, c.max_iter, loglik); });
  return {trace, loglik};
}

Params three_class_params(std::size_t n_dims, double spread) {
  Params p;
  p.pi_diag = {0.05, 0.8, 0.05};
  // The diagonal weights take 0.9, and the other 0.1 is shared by the 3^J - 3 patterns left: 0.1 /
  // 24 for three dimensions, 0.1 / 78 for four. One dimension would leave none and divide by zero.
  p.delta = 0.1 / (std::pow(3.0, double(n_dims)) - 3);
  for (std::size_t j = 0; j < n_dims; ++j) {
    // Laid out dimension by dimension with the classes side by side, so class k of dimension j is
    // at index 3j + k.
    p.mu.insert(p.mu.end(), {-spread, 0.0, spread});
    p.sigma2.insert(p.sigma2.end(), {1.0, 1.0, 1.0});
  }
  return p;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> contents_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  // Comparing two such maps shows a changed, an added or a missing file at once.
  for (const std::string& name : files_under(dir)) out[name] = read_file(dir / name);
  return out;
}

// The read end of a FIFO, opened before its writer so that neither waits;
// the pipe is made as small as it goes, so a writer of more than a page
// waits for the reader.
class FifoReader {
 public:
  explicit FifoReader(const std::filesystem::path& p) : path_(p) {
    // Without O_NONBLOCK the open would wait for a writer that has not been started yet. If either
    // call fails, the descriptor stays -1 and ok() reports it.
    if (::mkfifo(p.c_str(), 0644) == 0) fd_ = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ >= 0) ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  // Removing the name as well lets the next case in a loop make its FIFO at the same path.
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

  // Waits until the writer has sent something, or `done` says it never will.
  bool wait_for_bytes(const std::atomic<bool>& done) const {
    // The run may fail before it ever opens the FIFO; the 50 ms limit on the poll makes sure that
    // `done` is looked at again.
    while (!done) {
      pollfd p{fd_, POLLIN, 0};
      // The bytes are seen but not read, so the pipe stays as full as it was and the writer
      // remains held.
      if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) return true;
    }
    return false;
  }

  // Everything up to the end of the stream, or until `done` with nothing left.
  std::string drain(const std::atomic<bool>& done) {
    std::string out;
    char buffer[1 << 16];
    // A read returns 0 both before a writer has opened the FIFO and after the last one has closed
    // it. Only once bytes have arrived does 0 mean the end of the stream.
    bool opened = false;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      // Reads whether or not the poll found anything. With a writer present but nothing sent, this
      // gives -1, and the loop goes round again unless the run is done.
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        out.append(buffer, std::size_t(got));
        opened = true;
      } else if ((got == 0 && opened) || (done && got <= 0)) {
        return out;
      }
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class EndToEnd : public CliTest {};

TEST_F(EndToEnd, TheBundledExampleGivesEveryOutput) {
  // The picture is put inside the output directory on purpose, so that it must appear in the
  // listing beside the results.
  const CommandRun r = run({"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--posterior", "--plot", "out/fit.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2000 subjects x 4 dimensions"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("converged after"), std::string::npos);
  EXPECT_NE(r.out.find("the most concordant"), std::string::npos);
  std::vector<std::string> files = files_under(path("out"));
  // A directory is not listed in a fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"fit.svg", "loglik.tsv", "params.json", "posterior.tsv", "subjects.tsv"}));

  const json params = json::parse(read_file(path("out/params.json")));
  EXPECT_EQ(params["ending"], "converged");
  EXPECT_EQ(params["data"]["subjects"], 2000);
  EXPECT_EQ(params["options"]["signs"], "-1,0,1");
  // Four dimensions of three classes make 81 patterns; 3 are diagonal and have their own weights,
  // and the other 78 have delta each.
  double mass = 78 * params["delta"].get<double>();
  for (double w : params["weights"]) mass += w;
  EXPECT_NEAR(mass, 1.0, 1e-9);
  // The null class is each dimension's fitted null, and the signed classes
  // stay on their sides of it.
  EXPECT_EQ(params["null"]["model"], "empirical");
  for (std::size_t j = 0; j < 4; ++j) {
    const json& row = params["means"][j];
    EXPECT_EQ(row[1].get<double>(), params["null"]["means"][j].get<double>());
    EXPECT_LE(row[0].get<double>(), row[1].get<double>());
    EXPECT_GE(row[2].get<double>(), row[1].get<double>());
  }
  EXPECT_NEAR(params["bic"].get<double>(),
              -2 * params["loglik"].get<double>() + params["free_parameters"].get<double>() * std::log(2000.0), 1e-6);

  const auto loglik = read_tsv(path("out/loglik.tsv"));
  ASSERT_EQ(loglik.size(), params["iterations"].get<std::size_t>() + 2);  // header, start, every iteration
  // An exact comparison of two printed numbers, so both files must write the value with enough
  // digits to read back as the same double.
  EXPECT_EQ(std::stod(loglik.back()[1]), params["loglik"].get<double>());

  const auto subjects = read_tsv(path("out/subjects.tsv"));
  const auto posterior = read_tsv(path("out/posterior.tsv"));
  ASSERT_EQ(subjects.size(), 2001u);
  ASSERT_EQ(posterior.size(), 2001u);
  EXPECT_EQ(subjects[0], (std::vector<std::string>{"id", "pattern", "posterior", "diagonal_down", "diagonal_null",
                                                   "diagonal_up", "truth"}));
  // The id and 81 pattern columns. The first pattern is all down and the last all up, which is
  // what lets column 81 stand for diagonal_up below.
  ASSERT_EQ(posterior[0].size(), 82u);
  EXPECT_EQ(posterior[0][1], "down.down.down.down");
  EXPECT_EQ(posterior[0][81], "up.up.up.up");
  EXPECT_EQ(params["class_names"], (json{"down", "null", "up"}));
  // Steps of 97 take 21 subjects spread over the table, from row 1 to row 1941.
  for (std::size_t s = 1; s <= 2000; s += 97) {
    double sum = 0, best = 0;
    std::size_t best_column = 0;
    for (std::size_t q = 1; q <= 81; ++q) {
      const double v = std::stod(posterior[s][q]);
      sum += v;
      // The strict comparison keeps the first of equal columns, so the pattern named in
      // subjects.tsv must follow the same rule should a tie occur.
      if (v > best) best = v, best_column = q;
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_EQ(subjects[s][0], posterior[s][0]);
    EXPECT_EQ(subjects[s][1], posterior[0][best_column]);
    EXPECT_EQ(std::stod(subjects[s][2]), best);
    EXPECT_EQ(subjects[s][5], posterior[s][81]);  // diagonal_up is pattern up.up.up.up
  }

  // Placed after the checks on the numbers, so a machine without the converter still makes those
  // and skips only the rendering.
  if (std::string(EXLATENT_RSVG_CONVERT).empty()) GTEST_SKIP() << "rsvg-convert not found";
  const std::string command = std::string(EXLATENT_RSVG_CONVERT) + " -o '" + path("fit.png").string() + "' '" +
                              path("out/fit.svg").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_GT(std::filesystem::file_size(path("fit.png")), 10000u);
}

TEST_F(EndToEnd, ThePictureRendersWhateverTheNamesHold) {
  if (std::string(EXLATENT_RSVG_CONVERT).empty()) GTEST_SKIP() << "rsvg-convert not found";
  std::string text = table_text(simulate(200, three_class_params(3, 3.0), 2).observations());
  // Markup characters, a ready-made entity, bytes that are not UTF-8, a control character and the
  // CDATA end mark. Copied raw into the SVG, several of these would stop an XML parser.
  const std::string hostile = "id\t<b>&amp;\"'\t\xff\xfe\x01\t\xC3\xA9tude]]>";
  // Only the first line is replaced; the four names match the id and three dimensions of the rows
  // below it.
  text.replace(0, text.find('\n'), hostile);
  write_file(path("d.tsv"), text);
  const CommandRun r = run({"fit", "d.tsv", "--quiet", "--max-iter", "4", "--out", "out", "--plot", "p.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string command = std::string(EXLATENT_RSVG_CONVERT) + " -o '" + path("p.png").string() + "' '" +
                              path("p.svg").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file(path("p.svg")).substr(0, 2000);
}

TEST_F(EndToEnd, TraceIsByteForByteTheExportedDrivers) {
  const Params truth = three_class_params(3, 2.5);
  const Simulation sim = simulate(150, truth, 11);
  write_file(path("d.tsv"), table_text(sim.observations()));
  Params start = truth;
  // Moves the first dimension's down mean from -2.5 to -1.7, and on the next line the second
  // dimension's up variance (index 1 x 3 + 2 = 5) to 1.3. The start is then no longer symmetric,
  // so mixed-up classes or dimensions would show in the trace.
  start.mu[0] = -1.7;
  start.sigma2[5] = 1.3;
  write_file(path("start.json"), params_text(start));

  DriverCall call{sim.values, 150, 3, 3, start, {}, 6, 1e-10};
  struct Case {
    const char* order;
    const char* signs;
  };
  for (const Case c : {Case{"e", "-1,0,1"}, Case{"m", "-1,0,1"}, Case{"e", "none"}, Case{"m", "none"}}) {
    SCOPED_TRACE(std::string(c.order) + " " + c.signs);
    call.sign_code = std::string(c.signs) == "none" ? std::vector<int>{} : std::vector<int>(9, 0);
    // Gives -1, 0, 1 for each of the three dimensions, the driver's form of "--signs -1,0,1".
    // Without constraints the vector is empty and the loop does nothing.
    for (std::size_t i = 0; i < call.sign_code.size(); ++i) call.sign_code[i] = int(i % 3) - 1;
    const auto [trace, loglik] = exported_fit(call, std::string(c.order) == "m");
    // The iteration cap, tolerance and start repeat those in `call`; a change to one side only
    // would make the traces differ. Three threads are asked for, which must not alter a single
    // byte.
    const CommandRun r = run({"fit", "d.tsv", "--start", "start.json", "--order", c.order, "--signs", c.signs, "--max-iter",
                       "6", "--tol", "1e-10", "--numerics", "exact", "--trace", "trace.txt", "--threads", "3", "--quiet", "--out", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_GT(trace.size(), 100u);
    EXPECT_EQ(read_file(path("trace.txt")), trace);
    EXPECT_EQ(json::parse(read_file(path("out/params.json")))["loglik"].get<double>(), loglik);

    // Run without --quiet, so the missing summary is owed to the trace taking standard output.
    const CommandRun to_stdout = run({"fit", "d.tsv", "--start", "start.json", "--order", c.order, "--signs", c.signs,
                               "--max-iter", "6", "--tol", "1e-10", "--numerics", "exact", "--trace", "-", "--out", "out"});
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, trace);  // the trace alone, no summary
  }
}

// More threads than CPUs are run as asked (the same outputs as one thread)
// and said once; the automatic count says nothing.
TEST_F(EndToEnd, AThreadCountAboveTheCpusIsObeyedAndNoted) {
  const Simulation sim = simulate(300, three_class_params(4, 2.5), 5);
  write_file(path("d.tsv"), table_text(sim.observations()));
  const unsigned cpus = available_cpus();
  // Counted from the machine at run time, so the request exceeds the CPUs wherever the test runs.
  const std::string above = std::to_string(cpus + 2);
  const std::string note = "exlatent: " + above + " threads requested, " + std::to_string(cpus) +
                           (cpus == 1 ? " CPU" : " CPUs") + " available\n";
  std::map<std::string, std::string> outputs;
  for (const std::string threads : {"1", "0", above.c_str()}) {
    SCOPED_TRACE("--threads " + threads);
    const CommandRun r = run({"fit", "d.tsv", "--max-iter", "8", "--tol", "0", "--numerics", "exact", "--trace", "t" + threads,
                              "--threads", threads, "--quiet", "--out", "o" + threads});
    ASSERT_EQ(r.status, 0) << r.err;
    // The note is expected even though --quiet is given.
    EXPECT_EQ(r.err, threads == above ? note : "");
    outputs[threads] = read_file(path("t" + threads)) + read_file(path("o" + threads + "/loglik.tsv")) +
                       read_file(path("o" + threads + "/subjects.tsv"));
  }
  // Guards the two comparisons below, which three empty outputs would also satisfy.
  EXPECT_GT(outputs["1"].size(), 1000u);
  EXPECT_EQ(outputs["0"], outputs["1"]);
  EXPECT_EQ(outputs[above], outputs["1"]);
}

TEST_F(EndToEnd, RecoversSimulatedTruth) {
  const CommandRun sim = run({"simulate", "--subjects", "1500", "--dims", "4", "--seed", "99", "-o", "sim.tsv"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const CommandRun r = run({"fit", "sim.tsv", "--quiet", "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto subjects = read_tsv(path("out/subjects.tsv"));
  ASSERT_EQ(subjects.size(), 1501u);
  std::size_t agree = 0;
  // Compares the whole pattern with the simulated truth, carried into the last column, so one
  // wrong dimension makes the subject count as a miss.
  for (std::size_t s = 1; s < subjects.size(); ++s) agree += subjects[s][1] == subjects[s].back();
  EXPECT_GT(agree, 1350u);  // 90 per cent at means -3, 0, 3 and unit variances
  const json params = json::parse(read_file(path("out/params.json")));
  for (const json& row : params["means"]) {
    EXPECT_NEAR(row[0].get<double>(), -3.0, 0.5);
    EXPECT_NEAR(row[2].get<double>(), 3.0, 0.5);
  }
}

TEST_F(EndToEnd, GzipStandardInputAndCommasReadTheSameData) {
  const Simulation sim = simulate(60, three_class_params(3, 3.0), 5);
  const std::string text = table_text(sim.observations());
  write_file(path("d.tsv"), text);
  std::string csv = text;
  std::replace(csv.begin(), csv.end(), '\t', ',');
  write_file(path("d.csv"), csv);
  gzFile gz = gzopen(path("d.tsv.gz").c_str(), "wb");
  // Two members, as `cat a.gz b.gz` makes: the reader takes both.
  gzwrite(gz, text.data(), unsigned(text.size() / 2));
  gzclose(gz);
  // Append mode starts a second gzip member after the first. The text is cut at half its bytes,
  // wherever that falls, so a row may run across the two members.
  gz = gzopen(path("d.tsv.gz").c_str(), "ab");
  gzwrite(gz, text.data() + text.size() / 2, unsigned(text.size() - text.size() / 2));
  gzclose(gz);

  std::vector<double> logliks;
  // Each pair is the data argument and the file fed to standard input; only "-" uses the second.
  for (const auto& [data, input] : std::vector<std::pair<std::string, std::string>>{
           {"d.tsv", ""}, {"d.csv", ""}, {"d.tsv.gz", ""}, {"-", path("d.tsv").string()}}) {
    const CommandRun r = run({"fit", data, "--quiet", "--max-iter", "5", "--out", "out"}, input);
    ASSERT_EQ(r.status, 0) << data << ": " << r.err;
    logliks.push_back(json::parse(read_file(path("out/params.json")))["loglik"].get<double>());
  }
  // Exact equality: the form of the input must not change even the last bit of the result.
  EXPECT_EQ(logliks, std::vector<double>(4, logliks[0]));

  // Forty bytes keep the gzip header and the beginning of the first member, so the file is
  // recognised as gzip and then ends too early.
  const std::string cut = read_file(path("d.tsv.gz")).substr(0, 40);
  write_file(path("cut.gz"), cut);
  const CommandRun r = run({"fit", "cut.gz", "--out", "out2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("exlatent: cut.gz: the gzip data end before the stream does"), 0u) << r.err;
}

TEST_F(EndToEnd, AFailedRunLeavesEarlierOutputsWhole) {
  write_file(path("d.tsv"), table_text(simulate(50, three_class_params(3, 3.0), 8).observations()));
  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--posterior", "--out", "out"}).status, 0);
  const std::string before = read_file(path("out/params.json"));
  write_file(path("s.json"),
             R"({"weights":[0.1,0.8,0.1],"delta":0.0016,"means":[[0,0,0],[0,0,0],[0,0,0]],)"
             R"("variances":[[1,1,1],[1,-1,1],[1,1,1]]})");
  // The start has a variance of -1, so the run fails. It also lacks --posterior, yet the old
  // posterior table must survive, because only a run that succeeds may remove it.
  EXPECT_EQ(run({"fit", "d.tsv", "--start", "s.json", "--out", "out"}).status, 1);
  EXPECT_EQ(read_file(path("out/params.json")), before);
  std::vector<std::string> files = files_under(path("out"));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"loglik.tsv", "params.json", "posterior.tsv", "subjects.tsv"}));

  // A later run without --posterior does not leave the old table beside its results.
  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--max-iter", "3", "--out", "out"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(path("out/posterior.tsv")));
  EXPECT_NE(read_file(path("out/params.json")), before);
}

// A run that fails while its files are put in place, with the fit held by a
// trace that nobody reads until the place is spoilt: the earlier set, an
// earlier posterior table included, stays whole whichever step fails.
TEST_F(EndToEnd, AFailedReplacementLeavesTheEarlierSetWhole) {
  write_file(path("d.tsv"), table_text(simulate(300, three_class_params(3, 3.0), 6).observations()));
  struct Case {
    const char* name;
    // Called by the test's thread while the command is held, to damage the place where the picture
    // is to go.
    std::function<void()> spoil;
    std::string message;
  };
  // Passed to the filesystem calls so that they do not throw in mid-run, when the runner thread
  // has yet to be joined.
  std::error_code ec;
  const std::vector<Case> cases = {
      {"the picture's place becomes a directory", [&] { std::filesystem::create_directory(path("pics/p.svg"), ec); },
       "exlatent: pics/p.svg: cannot replace: Is a directory"},
      // Found only when the picture, the last file, is renamed into place.
      {"the picture's directory is moved away",
       [&] {
         // Whatever the run has already opened in the directory moves away with it, so the rename
         // by path finds nothing in the new, empty "pics".
         std::filesystem::rename(path("pics"), path("moved"), ec);
         std::filesystem::create_directory(path("pics"), ec);
       },
       "exlatent: pics/p.svg: cannot replace: No such file or directory; the earlier files are left as they were"},
  };
  {
    SCOPED_TRACE("the picture's place is a directory from the start");
    ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--posterior", "--max-iter", "2", "--out", "out"}).status, 0);
    // Taken before the directory p.svg is made inside "out"; that directory is removed again
    // below, so the two snapshots can be compared.
    const std::map<std::string, std::string> earlier = contents_under(path("out"));
    std::filesystem::create_directory(path("out/p.svg"));
    const CommandRun r = run({"fit", "d.tsv", "--quiet", "--max-iter", "3", "--out", "out", "--plot", "out/p.svg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "exlatent: out/p.svg: cannot replace: Is a directory\n");
    std::filesystem::remove(path("out/p.svg"));
    EXPECT_EQ(contents_under(path("out")), earlier);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, including the directory that its spoil step moved.
    for (const char* d : {"out", "pics", "moved"}) std::filesystem::remove_all(path(d));
    ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--posterior", "--max-iter", "2", "--out", "out"}).status, 0);
    const std::map<std::string, std::string> earlier = contents_under(path("out"));
    ASSERT_EQ(earlier.size(), 4u);
    std::filesystem::create_directory(path("pics"));
    // Made and opened before the runner starts, so the command finds a FIFO there and does not
    // create an ordinary file.
    FifoReader trace(path("trace.fifo"));
    ASSERT_TRUE(trace.ok());
    std::atomic<bool> done = false;
    CommandRun r;
    std::thread runner([&] {
      // No --posterior here, so a completed replacement would have removed the earlier table;
      // finding it whole shows that the replacement was undone or never begun.
      r = run({"fit", "d.tsv", "--quiet", "--signs", "none", "--max-iter", "3", "--numerics", "exact", "--trace", "trace.fifo", "--out",
               "out", "--plot", "pics/p.svg"});
      done = true;
    });
    // Trace bytes mean the fit runs, every output open.
    EXPECT_TRUE(trace.wait_for_bytes(done)) << "the trace never reached the FIFO";
    c.spoil();
    // Must come before the join: a command still waiting on a full pipe would never end, and the
    // join would wait for it forever. Only after the join may `r` be read.
    trace.drain(done);
    runner.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(contents_under(path("out")), earlier);
  }
}

// --trace and --plot go where the user points them: through to a device or
// FIFO, through a symbolic link to its target, to standard output.
TEST_F(EndToEnd, TraceAndPictureWriteThroughToWhatTheyName) {
  write_file(path("d.tsv"), table_text(simulate(100, three_class_params(3, 3.0), 3).observations()));
  const std::vector<std::string> fit = {"fit", "d.tsv", "--quiet", "--numerics", "exact", "--signs", "none", "--max-iter", "3", "--out", "out"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = fit;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Ordinary files serve as the reference; the runs below use the same data and options, so they
  // must produce the same bytes.
  ASSERT_EQ(run(with({"--trace", "ref.txt", "--plot", "ref.svg"})).status, 0);
  const std::string trace = read_file(path("ref.txt")), picture = read_file(path("ref.svg"));
  // More than the 4096 bytes asked for the FIFO's pipe, so its writer should have to wait for the
  // reader.
  ASSERT_GT(trace.size(), 10000u);

  // Only root makes device nodes; elsewhere the FIFO stands for them.
  if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    SCOPED_TRACE("a device node");
    const CommandRun r = run(with({"--trace", "null"}));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    // Looks at the name itself without following a link, so a file put in the device's place would
    // be noticed.
    ASSERT_EQ(::lstat(path("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
  }
  {
    SCOPED_TRACE("a FIFO");
    FifoReader fifo(path("trace.fifo"));
    ASSERT_TRUE(fifo.ok());
    std::atomic<bool> done = false;
    CommandRun r;
    std::thread runner([&] {
      r = run(with({"--trace", "trace.fifo"}));
      done = true;
    });
    // Drained while the command runs. If the command fails without writing, `done` ends the wait
    // and the comparison reports it.
    EXPECT_EQ(fifo.drain(done), trace);
    runner.join();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (const auto& [option, expected] : {std::pair{"--trace", trace}, std::pair{"--plot", picture}}) {
    SCOPED_TRACE(std::string("a symbolic link for ") + option);
    std::filesystem::create_directory(path("elsewhere"));
    write_file(path("elsewhere/target"), "earlier");
    std::filesystem::create_symlink("elsewhere/target", path("link"));
    const CommandRun r = run(with({option, "link"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(path("link")));
    EXPECT_EQ(read_file(path("elsewhere/target")), expected);
    // The target must be alone in its directory, with no temporary file left beside it.
    EXPECT_EQ(files_under(path("elsewhere")), std::vector<std::string>{"target"});
    // Both options use the same names, so these are cleared for the second round.
    std::filesystem::remove_all(path("elsewhere"));
    std::filesystem::remove(path("link"));
  }
  {
    // As /dev/stdout is: a stream already open, written through.
    SCOPED_TRACE("a link to the command's standard output");
    // "self" is resolved by the process that opens the path, so the link leads to the command's
    // own output, not the test's.
    std::filesystem::create_symlink("/proc/self/fd/1", path("stdout"));
    const CommandRun r = run(with({"--trace", "stdout"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, trace);
    EXPECT_TRUE(std::filesystem::is_symlink(path("stdout")));
  }
  {
    SCOPED_TRACE("the picture on standard output, without the summary");
    std::vector<std::string> args = with({"--plot", "-"});
    // With --quiet left in, a missing summary would prove nothing about the picture on standard
    // output.
    args.erase(std::find(args.begin(), args.end(), "--quiet"));
    const CommandRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, picture);
  }
}

TEST_F(EndToEnd, AKilledRunLeavesNoTemporaryFiles) {
  // The outputs are open while the fit runs; the trace, sent to a pipe that
  // nobody reads, makes the kernel end the run with SIGPIPE in mid-write.
  write_file(path("d.tsv"), table_text(simulate(300, three_class_params(3, 3.0), 6).observations()));
  const CommandRun r = run({"fit", "d.tsv", "--signs", "none", "--max-iter", "3", "--numerics", "exact", "--trace", "-", "--posterior",
                            "--plot", "p.svg", "--out", "out"},
                           "", true);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(path("p.svg")));
  // The listing covers the whole test directory, so a temporary file beside the picture would show
  // as well; only the input and the empty output directory may remain.
  std::vector<std::string> left = files_under(dir());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"d.tsv", "out"}));
}

TEST_F(EndToEnd, AFitsParamsStartTheNextFit) {
  write_file(path("d.tsv"), table_text(simulate(80, three_class_params(3, 3.0), 4).observations()));
  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--out", "first"}).status, 0);
  const CommandRun again = run({"fit", "d.tsv", "--quiet", "--start", "first/params.json", "--out", "second"});
  ASSERT_EQ(again.status, 0) << again.err;
  const json first = json::parse(read_file(path("first/params.json")));
  const json second = json::parse(read_file(path("second/params.json")));
  // The second fit begins where the first converged, so it has almost nothing left to gain and
  // must stop within three iterations.
  EXPECT_NEAR(second["loglik"].get<double>(), first["loglik"].get<double>(), 1e-6);
  EXPECT_LE(second["iterations"].get<int>(), 3);

  // ... and the data of a simulation.
  const CommandRun sim = run({"simulate", "--params", "first/params.json", "--subjects", "25", "--seed", "3"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  EXPECT_EQ(sim.out.substr(0, sim.out.find('\n')), "id\td1\td2\td3\ttruth");
  // One header line and 25 subjects.
  EXPECT_EQ(std::count(sim.out.begin(), sim.out.end(), '\n'), 26);

  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--starts", "3", "--seed", "5", "--out", "third"}).status, 0);
  const json third = json::parse(read_file(path("third/params.json")));
  ASSERT_EQ(third["starts"].size(), 3u);
  // Lower than any finite log-likelihood, so the first start always replaces it. The reported fit
  // must then equal the best of the three exactly.
  double best = -HUGE_VAL;
  for (const json& s : third["starts"]) best = std::max(best, s["loglik"].get<double>());
  EXPECT_EQ(third["loglik"].get<double>(), best);
}

TEST_F(EndToEnd, FactorisedNumericsFitWhereExactBreaksDown) {
  write_file(path("d.tsv"), read_file(EXLATENT_EXAMPLE_DATA) + "s_far\t60\t60\t60\t60\tup.up.up.up\n");
  // Shows that this table does fail without the option, so the success below is owed to the
  // factorised numerics.
  ASSERT_EQ(run({"fit", "d.tsv", "--quiet", "--out", "out"}).status, 1);
  const CommandRun r = run({"fit", "d.tsv", "--quiet", "--numerics", "factorised", "--max-iter", "3", "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto subjects = read_tsv(path("out/subjects.tsv"));
  // The header, the example's 2000 subjects and the added one, which stays last.
  ASSERT_EQ(subjects.size(), 2002u);
  EXPECT_EQ(subjects.back()[0], "s_far");
  EXPECT_EQ(subjects.back()[1], "up.up.up.up");
  EXPECT_EQ(json::parse(read_file(path("out/params.json")))["options"]["numerics"], "factorised");
}

}  // namespace
}  // namespace exlatent::cli::testing
