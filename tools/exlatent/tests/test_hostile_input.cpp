// Input no user means to give, and an environment that fails under the
// command: each ends in one short line on stderr and leaves no file, whole,
// partial or temporary, in the output directory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_fixture.hpp"

namespace exlatent::cli::testing {
namespace {

std::string noise(std::size_t n, std::uint32_t seed) {
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

std::string columns(std::size_t n, const std::string& cell) {
  std::string line;
  for (std::size_t j = 0; j < n; ++j) line += (j ? "\t" : "") + cell;
  return line + "\n";
}

// A header of n distinct names.
std::string header(std::size_t n) {
  std::string line;
  for (std::size_t j = 0; j < n; ++j) line += (j ? "\tx" : "x") + std::to_string(j);
  return line + "\n";
}

struct Hostile {
  const char* name;
  std::string data;
  std::vector<std::string> args;
  std::string message;
};

class HostileInputTest : public CliTest {
 protected:
  // What every refusal must look like.
  void expect_clean_refusal(const CommandRun& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("exlatent: ", 0), 0u) << r.err.substr(0, 200);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err.substr(0, 200);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_LT(r.err.size(), 400u) << "a message quotes at most a short piece of the input";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
  }

  // The command under bash, for what only a shell sets up (limits, pipes);
  // returns the raw wait status.
  int shell(const std::string& script) const {
    const std::string command = "cd '" + dir().string() + "' && bash -c '" + script + "' 2>err.txt";
    return std::system(command.c_str());
  }
};

TEST_F(HostileInputTest, BytesNoTableHolds) {
  const std::string mega_number = std::string(4 << 20, '7');
  const std::vector<Hostile> cases = {
      {"binary noise with NUL bytes", noise(1 << 16, 1), {}, "d.dat"},
      {"gzip magic, then noise", "\x1f\x8b" + noise(4096, 2), {}, "d.dat: damaged gzip data"},
      {"five thousand columns", header(5000) + columns(5000, "0.5"), {},
       "K^J = 3^5000 patterns need"},
      {"a number of four megabytes", "id\ta\tb\ns1\t" + mega_number + "\t1\ns2\t1\t2\n", {},
       "d.dat:2:2: the cell is infinite in column 'a'"},
      {"a word of four megabytes", "id\ta\tb\ns1\t" + std::string(4 << 20, 'w') + "\t1\n", {},
       "d.dat:2:2: 'wwwwwwwwww"},
      {"one line of eight megabytes", std::string(8 << 20, '1'), {}, "d.dat"},
      {"a table of 10^20 patterns", "a\tb\tc\td\n1\t2\t3\t4\n", {"--classes", "100000", "--signs", "none"},
       "K^J = 100000^4 patterns need"},
      {"the largest K", "a\tb\n1\t2\n", {"--classes", "2147483647", "--signs", "none"}, "patterns need"},
      {"a NUL byte in a later row", "id\ta\tb\ns1\t1\t2\ns2\t1" + std::string(1, '\0') + "\t2\n", {},
       "d.dat:3: a NUL byte"},
      {"a line beyond 16 MiB", "id\ta\tb\n" + std::string((16 << 20) + 1, '5') + "\n", {},
       "d.dat:2: the line is longer than 16 MiB"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("d.dat"), c.data);
    std::vector<std::string> args{"fit", "d.dat", "--out", "out", "--posterior", "--numerics", "exact", "--trace", "t.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_clean_refusal(run(args), c.message);
    EXPECT_FALSE(std::filesystem::exists(path("t.txt")));
  }
}

// Input without end, or that inflates without end, is refused as soon as it
// shows that it is no table, in a fraction of the memory it would fill.
TEST_F(HostileInputTest, EndlessInputFailsAtOnceInLittleMemory) {
  // 64 MiB inflated from some 64 KiB each.
  for (const auto& [name, byte] : {std::pair{"zeros.gz", '\0'}, std::pair{"sevens.gz", '7'}}) {
    gzFile gz = gzopen(path(name).c_str(), "wb9");
    ASSERT_NE(gz, nullptr);
    const std::string block(1 << 20, byte);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(gzwrite(gz, block.data(), unsigned(block.size())), int(block.size()));
    gzclose(gz);
  }
  const std::string cli = EXLATENT_CLI_PATH;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"head -c 4G /dev/zero | " + cli + " fit - --out out; exit ${PIPESTATUS[1]}",
       "exlatent: standard input:1: a NUL byte"},
      {"head -c 4G /dev/zero | tr \"\\0\" 7 | " + cli + " fit - --out out; exit ${PIPESTATUS[2]}",
       "exlatent: standard input:1: the line is longer than 16 MiB"},
      {"exec " + cli + " fit zeros.gz --out out", "exlatent: zeros.gz:1: a NUL byte"},
      {"exec " + cli + " fit sevens.gz --out out", "exlatent: sevens.gz:1: the line is longer than 16 MiB"},
      {"exec " + cli + " fit d.tsv --start zeros.gz --out out", "exlatent: zeros.gz:1: a NUL byte"},
  };
  write_file(path("d.tsv"), "id\ta\tb\ns1\t1\t2\n");
  for (const auto& [command, message] : cases) {
    SCOPED_TRACE(command);
    // 100 MB of address space: the program and its libraries, not the input.
    const int status = shell((address_space_limits_work ? "ulimit -v 100000; " : "") + command);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = read_file(path("err.txt"));
    EXPECT_EQ(err.rfind(message, 0), 0u) << err;
    EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
  }
}

// Without address space for the stacks of the threads asked for, the fit is
// refused as the machine's limit, saying what was asked for.
TEST_F(HostileInputTest, NoRoomForTheWorkerThreads) {
  if (!address_space_limits_work) GTEST_SKIP() << "no address-space limit under a sanitizer";
  const std::string cli = EXLATENT_CLI_PATH, data = EXLATENT_EXAMPLE_DATA;
  // 60 MB: the program and the data, not twelve stacks of 8 MB.
  const int status = shell("ulimit -s 8192 -v 60000; exec " + cli + " fit " + data + " --threads 12 --out out");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = read_file(path("err.txt"));
  // On a machine with fewer than twelve CPUs a note about the count comes
  // first; the refusal is a line of its own, wherever it falls.
  EXPECT_NE(("\n" + err).find("\nexlatent: " + data + ": cannot start "), std::string::npos) << err;
  EXPECT_NE(err.find(" worker threads for the fit: "), std::string::npos) << err;
  EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
}

// The automatic thread count under an address-space limit: 2^18 patterns
// take some 25 MB on one worker and 110 MB on two with their stacks, so
// under 78 MiB the fit runs on one and says so once, before it starts.
TEST_F(HostileInputTest, TheAutomaticCountComesDownToFitTheMemory) {
  if (!address_space_limits_work) GTEST_SKIP() << "no address-space limit under a sanitizer";
  if (exlatent::available_cpus() < 3) GTEST_SKIP() << "the automatic count is 1 already";
  std::string table = header(18);
  for (std::size_t s = 0; s < 128; ++s) {
    std::string row;
    for (std::size_t j = 0; j < 18; ++j)
      row += (j ? "\t" : "") + std::to_string(static_cast<double>((s * 7 + j * 3) % 11) * 0.3);
    table += row + "\n";
  }
  write_file(path("wide.tsv"), table);
  const std::string cli = EXLATENT_CLI_PATH;
  const int status =
      shell("ulimit -v 80000; exec " + cli + " fit wide.tsv --classes 2 --max-iter 0 --numerics exact --quiet --out out");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = read_file(path("err.txt"));
  EXPECT_EQ(err.rfind("exlatent: 1 worker thread instead of 2 to fit in the ", 0), 0u) << err;
  EXPECT_NE(err.find("left under the address-space limit (RLIMIT_AS)\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// --marginals under address-space limits chosen from what the command itself
// reports: a first run under a small limit is refused, saying how much the
// fit on 8 threads needs and how much was left, which gives what the process
// maps before its plan. From a third of that need to three times it, with 8
// threads and with the automatic count, every run ends whole (every
// subject's marginals written) or is refused before the fit with the
// amounts: never ended by a signal, never failing once the fit has run.
TEST_F(HostileInputTest, MarginalsUnderAnAddressSpaceLimitEndWholeOrAreRefusedBeforeTheFit) {
  if (!address_space_limits_work) GTEST_SKIP() << "no address-space limit under a sanitizer";
  const std::string cli = EXLATENT_CLI_PATH;
  ASSERT_EQ(run({"simulate", "-n", "20000", "-j", "20", "--seed", "4", "-o", "d.tsv"}).status, 0);
  const auto fit = [&](unsigned long limit_kb, unsigned threads, const std::string& out) {
    return shell("ulimit -v " + std::to_string(limit_kb) + "; exec " + cli + " fit d.tsv --marginals --threads " +
                 std::to_string(threads) + " --max-iter 3 --progress --out " + out + " > /dev/null");
  };
  const auto amount = [](const std::string& text, const std::string& before, const std::string& after) {
    const std::size_t at = text.find(before);
    if (at == std::string::npos) return -1.0;
    const std::size_t from = at + before.size(), to = text.find(after, from);
    return to == std::string::npos ? -1.0 : std::atof(text.substr(from, to - from).c_str());
  };
  const unsigned long probe_kb = 400000;
  ASSERT_TRUE(WIFEXITED(fit(probe_kb, 8, "probe")));
  const std::string probe = read_file(path("err.txt"));
  const double need = amount(probe, "it needs ", " MiB"), left = amount(probe, "more than the ", " MiB left");
  ASSERT_GT(need, 0) << probe;
  ASSERT_GT(left, 0) << probe;
  const double mapped_mib = double(probe_kb) / 1024 - left;
  int whole = 0, refused = 0;
  for (const double share : {0.33, 0.5, 0.7, 0.9, 1.0, 1.05, 1.2, 1.5, 2.0, 3.0}) {
    for (const unsigned threads : {8u, 0u}) {
      const unsigned long limit_kb = static_cast<unsigned long>((mapped_mib + share * need) * 1024);
      SCOPED_TRACE(std::to_string(limit_kb) + " KB, threads " + std::to_string(threads));
      const std::string out = "out-" + std::to_string(limit_kb) + "-" + std::to_string(threads);
      const int status = fit(limit_kb, threads, out);
      const std::string err = read_file(path("err.txt"));
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
      if (WEXITSTATUS(status) == 0) {
        ++whole;
        const std::string marginals = read_file(path(out) / "marginals.tsv");
        EXPECT_EQ(std::count(marginals.begin(), marginals.end(), '\n'), 20001);
        continue;
      }
      ++refused;
      EXPECT_EQ(WEXITSTATUS(status), 1) << err;
      EXPECT_EQ(err.find("iteration "), std::string::npos) << "refused after the fit had run:\n" << err;
      EXPECT_NE(err.find("left under the address-space limit (RLIMIT_AS)"), std::string::npos) << err;
      EXPECT_NE(err.find(" MiB"), std::string::npos) << err;
      EXPECT_FALSE(std::filesystem::exists(path(out) / "params.json"));
      // Three times what the fit on 8 threads said it needs is room enough.
      EXPECT_LT(share, 3.0) << err;
    }
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(HostileInputTest, AnOutputDirectoryThatIsAFile) {
  write_file(path("out"), "kept");
  const CommandRun r = run({"fit", EXLATENT_EXAMPLE_DATA, "--out", "out", "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exlatent: out: "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path("out")), "kept");
}

// A file-size limit stands for a full disk: the writes fail, the command says
// which output it could not write and removes every temporary file. (Without
// care the kernel kills it with SIGXFSZ half way through a write.)
TEST_F(HostileInputTest, AFullDisk) {
  const std::string cli = EXLATENT_CLI_PATH, data = EXLATENT_EXAMPLE_DATA;
  const int status = shell("ulimit -f 64; exec " + cli + " fit " + data + " --posterior --out out --quiet");
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = read_file(path("err.txt"));
  EXPECT_EQ(err.rfind("exlatent: out/", 0), 0u) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
}

// Standard output on a full device: what is written there is checked like
// any file, and its loss is a failure, not a silent success.
TEST_F(HostileInputTest, AFullStandardOutput) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string cli = EXLATENT_CLI_PATH, data = EXLATENT_EXAMPLE_DATA;
  for (const std::string& command : {cli + " fit " + data + " --max-iter 3 --out out",
                                     cli + " fit " + data + " --max-iter 3 --out out --numerics exact --trace -",
                                     cli + " fit " + data + " --max-iter 3 --out out --plot -",
                                     cli + " simulate --subjects 5 --dims 3"}) {
    SCOPED_TRACE(command);
    const int status = shell("exec " + command + " >/dev/full");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(path("err.txt")), "exlatent: standard output: cannot write: No space left on device\n");
  }
}

// A trace device that takes nothing: the fit's own check of its trace
// names the trace, and no result is kept.
TEST_F(HostileInputTest, ATraceOnAFullDevice) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const CommandRun r = run({"fit", EXLATENT_EXAMPLE_DATA, "--numerics", "exact", "--max-iter", "3", "--out", "out", "--trace", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exlatent: /dev/full: cannot write: No space left on device\n");
  EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
}

// A reader that goes away ends the command by SIGPIPE, as it ends any
// command in a pipeline; it must not leave its temporary files behind.
TEST_F(HostileInputTest, AReaderThatGoesAway) {
  const std::string cli = EXLATENT_CLI_PATH, data = EXLATENT_EXAMPLE_DATA;
  // Unconstrained, the trace runs to megabytes: far more than a pipe holds.
  const int status =
      shell(cli + " fit " + data + " --signs none --numerics exact --trace - --out out --quiet | true; exit ${PIPESTATUS[0]}");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
  EXPECT_EQ(files_under(path("out")), std::vector<std::string>{});
}

}  // namespace
}  // namespace exlatent::cli::testing
