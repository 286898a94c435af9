#include "output_set.hpp"

#include <fcntl.h>
#include <pthread.h>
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

constexpr int tidied_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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
  for (int sig : tidied_signals) {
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

// While the earlier files are swapped for the new ones an interruption waits:
// the swap takes moments, and stopped half way it would leave a mixture.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : tidied_signals) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// Whether `path` lies in the kernel's view of a process (/proc, and /dev/fd
// through it), where links such as /dev/stdout name streams already open.
bool in_process_view(const std::string& path) {
  std::error_code ec;
  const std::string dir = std::filesystem::weakly_canonical(std::filesystem::absolute(parent_of(path)), ec).string();
  return !ec && dir.rfind("/proc/", 0) == 0;
}

// `path` with every symbolic link on its last component followed; a target
// that does not exist yet is where the file will be made. `into_process` is
// set when a link leads into the process view: its target is no file to
// replace, only a stream to write to.
std::string follow_links(const std::string& path, bool* into_process = nullptr) {
  std::string p = path;
  for (int depth = 0; depth < 40; ++depth) {
    if (into_process && in_process_view(p)) *into_process = true;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(p, ec);
    if (ec) throw DataError(path + ": cannot follow the link: " + ec.message());
    p = link.is_absolute() ? link.string() : (std::filesystem::path(parent_of(p)) / link).string();
  }
  throw DataError(path + ": cannot follow the link: " + std::strerror(ELOOP));
}

// The kind of file at `path`: 0 when there is none.
mode_t kind_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// A second name for the earlier file at `target`, in its directory, that the
// replacement cannot touch. Throws DataError naming `path`.
std::string keep_earlier(const std::string& target, const std::string& path, bool& moved) {
  const std::string name = std::filesystem::path(target).filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string backup = (std::filesystem::path(parent_of(target)) / ("." + name + ".old.XXXXXX")).string();
    const int fd = ::mkstemp(backup.data());
    if (fd < 0) break;
    ::close(fd);
    ::unlink(backup.c_str());
    // A hard link leaves the earlier file in place until the new one
    // replaces it; where the file system has none, it is moved aside.
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0) == 0) {
      moved = false;
      return backup;
    }
    if (errno == EEXIST) continue;
    if (::rename(target.c_str(), backup.c_str()) == 0) {
      moved = true;
      return backup;
    }
    break;
  }
  throw DataError(path + ": cannot keep the earlier file while replacing it: " + std::strerror(errno));
}

}  // namespace

OutputSet::~OutputSet() { discard(); }

void OutputSet::discard() {
  for (Pending& p : pending_) {
    if (p.file && p.owned) std::fclose(p.file);
    if (!p.temp.empty()) {
      ::unlink(p.temp.c_str());
      untrack_temp(p.temp);
    }
  }
  pending_.clear();
  retired_.clear();
}

std::FILE* OutputSet::open(const std::string& path) {
  if (kind_of(path) == S_IFDIR) throw DataError(path + ": cannot replace: " + std::strerror(EISDIR));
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
  pending_.push_back({path, path, temp, f, true});
  return f;
}

std::FILE* OutputSet::open_stream(const std::string& path) {
  if (path == "-") {
    pending_.push_back({path, path, "", stdout, false});
    return stdout;
  }
  bool into_process = false;
  const std::string target = follow_links(path, &into_process);
  const mode_t kind = into_process ? S_IFIFO : kind_of(target);
  if (kind == 0 || kind == S_IFREG) {
    std::FILE* f = open(target);
    pending_.back().path = path;
    return f;
  }
  if (kind == S_IFDIR) throw DataError(path + ": cannot replace: " + std::strerror(EISDIR));
  // A device, a FIFO or an open stream takes the bytes as they come; nothing
  // is replaced.
  std::FILE* f = std::fopen(into_process ? path.c_str() : target.c_str(), "w");
  if (!f) throw DataError(path + ": cannot write: " + std::strerror(errno));
  pending_.push_back({path, target, "", f, true});
  return f;
}

void OutputSet::retire(const std::string& path) { retired_.push_back(path); }

void OutputSet::finish_writes() {
  for (Pending& p : pending_) {
    bool bad = std::ferror(p.file) != 0;
    int saved = errno;
    if (std::fflush(p.file) != 0) bad = true, saved = errno;
    if (!p.temp.empty() && ::fsync(::fileno(p.file)) != 0 && errno != EINVAL) bad = true, saved = errno;
    if (p.owned && std::fclose(p.file) != 0) bad = true, saved = errno;
    if (p.owned) p.file = nullptr;
    if (bad) {
      const std::string path = p.path == "-" ? std::string("standard output") : p.path;
      discard();
      throw DataError(path + ": cannot write: " + std::strerror(saved != 0 ? saved : EIO));
    }
  }
}

void OutputSet::replace_all() {
  // Every destination is looked at before the first is replaced.
  for (const Pending& p : pending_)
    if (!p.temp.empty() && kind_of(p.target) == S_IFDIR)
      throw DataError(p.path + ": cannot replace: " + std::strerror(EISDIR));
  for (const std::string& path : retired_)
    if (kind_of(path) == S_IFDIR) throw DataError(path + ": cannot remove: " + std::strerror(EISDIR));

  struct Step {
    std::string target, backup;
    bool moved = false;     // the earlier file is only at `backup` already
    bool replaced = false;  // the new file or the removal is done
    bool had_earlier = false;
  };
  std::vector<Step> steps;
  const SignalsHeld held;
  // Back in the earlier state: the new files out, the kept ones back.
  auto undo = [&] {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (!it->had_earlier) {
        if (it->replaced) ::unlink(it->target.c_str());
      } else if (it->replaced || it->moved) {
        if (::rename(it->backup.c_str(), it->target.c_str()) == 0) continue;
      } else {
        ::unlink(it->backup.c_str());
      }
    }
  };
  auto fail = [&](const std::string& what) {
    const int saved = errno;
    undo();
    throw DataError(what + ": " + std::strerror(saved) + "; the earlier files are left as they were");
  };
  try {
    auto keep = [&](const std::string& target, const std::string& path) {
      Step s;
      s.target = target;
      if (kind_of(target) != 0) {
        s.had_earlier = true;
        s.backup = keep_earlier(target, path, s.moved);
      }
      steps.push_back(std::move(s));
    };
    for (const Pending& p : pending_)
      if (!p.temp.empty()) keep(p.target, p.path);
    for (const std::string& path : retired_) keep(path, path);
  } catch (const DataError&) {
    undo();
    throw;
  }

  std::size_t i = 0;
  for (Pending& p : pending_) {
    if (p.temp.empty()) continue;
    Step& s = steps[i++];
    if (::rename(p.temp.c_str(), p.target.c_str()) != 0) fail(p.path + ": cannot replace");
    s.replaced = true;
    untrack_temp(p.temp);
    p.temp.clear();  // nothing left to remove
  }
  for (const std::string& path : retired_) {
    Step& s = steps[i++];
    if (s.had_earlier && !s.moved && ::unlink(path.c_str()) != 0) fail(path + ": cannot remove");
    s.replaced = true;
  }
  for (const Step& s : steps)
    if (s.had_earlier) ::unlink(s.backup.c_str());
}

void OutputSet::commit() {
  finish_writes();
  try {
    replace_all();
  } catch (...) {
    discard();
    throw;
  }
  pending_.clear();
  retired_.clear();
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

void check_standard_output() {
  const int earlier = errno;
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int cause = errno != 0 ? errno : earlier;
  if (!flushed || std::ferror(stdout))
    throw DataError(std::string("standard output: cannot write") +
                    (cause != 0 ? std::string(": ") + std::strerror(cause) : std::string()));
}

bool same_destination(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return a == b;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(follow_links(a)), ea);
  const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(follow_links(b)), eb);
  return !ea && !eb && pa == pb;
}

}  // namespace exlatent::cli
