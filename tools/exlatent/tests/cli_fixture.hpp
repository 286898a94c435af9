// Running the built exlatent command in a scratch directory of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <exlatent/exlatent.hpp>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define EXLATENT_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EXLATENT_TEST_SANITIZED 1
#endif

namespace exlatent::cli::testing {

// A sanitizer's shadow memory takes terabytes of address space: under it no
// address-space limit (ulimit -v) lets the command start.
#ifdef EXLATENT_TEST_SANITIZED
inline constexpr bool address_space_limits_work = false;
#else
inline constexpr bool address_space_limits_work = true;
#endif

struct CommandRun {
  int status = -1;  // exit status, or -1 if the command did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Every file under `dir`, hidden ones included, as paths relative to it.
std::vector<std::string> files_under(const std::filesystem::path& dir);

// The observations as a table the command reads back to the same doubles.
std::string table_text(const Observations& data);

// Parameters in the JSON shape of --start.
std::string params_text(const Params& p);

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs exlatent with `args` in dir(), standard input from `stdin_path`
  // (none: /dev/null). With `broken_stdout` its standard output is a pipe
  // that nobody reads, so that writing there raises SIGPIPE.
  CommandRun run(const std::vector<std::string>& args, const std::string& stdin_path = "",
                 bool broken_stdout = false) const;

  std::filesystem::path dir() const { return dir_; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

}  // namespace exlatent::cli::testing
