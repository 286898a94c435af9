#include "atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "errors.hpp"

namespace exlatent::cli {
namespace {

std::string parent_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The temporary files not yet renamed, where a signal handler can reach
// them: unlink() is safe in a handler, walking a std::vector is not. Each
// slot holds its own copy of a path (from strdup) or nullptr.
constexpr std::size_t kTempSlots = 64;
std::atomic<char*> temp_slots[kTempSlots];

void remember_temp(const std::string& temp) {
  char* copy = ::strdup(temp.c_str());
  if (copy == nullptr) return;
  for (auto& slot : temp_slots) {
    char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, copy)) return;
  }
  std::free(copy);
}

void forget_temp(const std::string& temp) {
  for (auto& slot : temp_slots) {
    char* held = slot.load();
    if (held != nullptr && temp == held && slot.compare_exchange_strong(held, nullptr)) {
      std::free(held);
      return;
    }
  }
}

extern "C" void remove_temps_and_die(int sig) {
  for (auto& slot : temp_slots)
    if (const char* temp = slot.exchange(nullptr)) ::unlink(temp);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void remove_outputs_on_fatal_signals() {
  // Past a file-size limit the kernel would kill the command in the middle of
  // a write; ignored, the write fails with EFBIG and the run says so.
  ::signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction action {};
    action.sa_handler = remove_temps_and_die;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

OutputSet::~OutputSet() { discard(); }

void OutputSet::discard() {
  for (Pending& p : pending_) {
    if (p.file) std::fclose(p.file);
    if (!p.temp.empty()) {
      forget_temp(p.temp);
      ::unlink(p.temp.c_str());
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
  pending_.push_back({path, temp, f});
  remember_temp(pending_.back().temp);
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
    forget_temp(p.temp);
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
