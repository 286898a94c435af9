#include "output_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "errors.hpp"

namespace exlatent::cli {
namespace {

std::string parent_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Temporary files that an interrupted run must not leave behind: the
// outputs are opened before a fit that may run for minutes. The handler only
// reads lock-free atomics and calls unlink, both safe in a signal handler.
constexpr std::size_t max_temps = 32;
std::atomic<char*> temp_paths[max_temps];

extern "C" void remove_temps_and_die(int sig) {
  for (std::atomic<char*>& slot : temp_paths)
    if (char* p = slot.load()) ::unlink(p);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Past a file-size limit (ulimit -f) the kernel would kill the command in
  // the middle of a write, before any handler could tidy up; ignored, the
  // write fails with EFBIG, which commit() reports and cleans up after.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction action{}, old{};
    action.sa_handler = remove_temps_and_die;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN)
      ::sigaction(sig, &old, nullptr);  // what the caller ignores stays ignored
  }
}

void track_temp(const std::string& path) {
  install_handlers();
  char* copy = ::strdup(path.c_str());
  for (std::atomic<char*>& slot : temp_paths) {
    char* expected = nullptr;
    if (copy && slot.compare_exchange_strong(expected, copy)) return;
  }
  std::free(copy);
}

void untrack_temp(const std::string& path) {
  for (std::atomic<char*>& slot : temp_paths) {
    char* p = slot.load();
    if (p && path == p && slot.compare_exchange_strong(p, nullptr)) {
      std::free(p);
      return;
    }
  }
}

}  // namespace

OutputSet::~OutputSet() { discard(); }

void OutputSet::discard() {
  for (Pending& p : pending_) {
    if (p.file) std::fclose(p.file);
    if (!p.temp.empty()) {
      ::unlink(p.temp.c_str());
      untrack_temp(p.temp);
    }
  }
  pending_.clear();
}

std::FILE* OutputSet::open(const std::string& path) {
  std::filesystem::path target(path);
  std::string hidden = ".";
  hidden += target.filename().string();
  hidden += ".XXXXXX";
  std::string temp = (std::filesystem::path(parent_of(path)) / hidden).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0)
    throw DataError(parent_of(path) + ": cannot write " + target.filename().string() + ": " +
                    std::strerror(errno));
  // mkstemp makes the file private (0600); results are ordinary files.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw DataError(path + ": cannot write: " + std::strerror(saved));
  }
  track_temp(temp);
  pending_.push_back({path, temp, f});
  return f;
}

void OutputSet::commit() {
  for (Pending& p : pending_) {
    bool bad = std::ferror(p.file) != 0;
    int saved = errno;
    if (std::fflush(p.file) != 0) bad = true, saved = errno;
    if (::fsync(::fileno(p.file)) != 0 && errno != EINVAL) bad = true, saved = errno;
    if (std::fclose(p.file) != 0) bad = true, saved = errno;
    p.file = nullptr;
    if (bad) {
      std::string path = p.path;
      discard();
      throw DataError(path + ": cannot write: " + std::strerror(saved));
    }
  }
  for (Pending& p : pending_) {
    if (std::rename(p.temp.c_str(), p.path.c_str()) != 0) {
      int saved = errno;
      std::string path = p.path;
      discard();
      throw DataError(path + ": cannot replace: " + std::strerror(saved));
    }
    untrack_temp(p.temp);
    p.temp.clear();  // nothing left to remove
  }
  pending_.clear();
}

void prepare_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw DataError(dir + ": cannot create the output directory: " + ec.message());
  if (!std::filesystem::is_directory(dir))
    throw DataError(dir + ": exists and is not a directory");
  // A probe file, not access(): it answers for the file system as it is
  // mounted and for the user as the kernel sees it.
  std::string probe = (std::filesystem::path(dir) / ".exlatent-probe.XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0)
    throw DataError(dir + ": cannot write in the output directory: " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}

}  // namespace exlatent::cli
