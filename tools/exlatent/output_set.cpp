#include "output_set.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "errors.hpp"

namespace exlatent::cli {
namespace {

constexpr const char* kJournal = ".exlatent-journal";
constexpr const char* kJournalHeader = "exlatent output set 1";
constexpr const char* kProbe = ".exlatent-probe";

std::string parent_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string in_dir(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// ---- Fault injection for the tests of a killed or failing commit ----------
// EXLATENT_TEST_COMMIT_FAULT=kill:N ends the process with SIGKILL at step N
// of the set's replacement (see replace_set); =unlink makes the removal of
// the journal after a commit fail; =journal makes writing the journal fail
// (as a full disk would).
struct Fault {
  int kill_at = 0;
  bool unlink_fails = false;
  bool journal_fails = false;
};

const Fault& fault() {
  static const Fault f = [] {
    Fault out;
    if (const char* text = std::getenv("EXLATENT_TEST_COMMIT_FAULT")) {
      const std::string t = text;
      if (t.rfind("kill:", 0) == 0) out.kill_at = std::atoi(t.c_str() + 5);
      if (t == "unlink") out.unlink_fails = true;
      if (t == "journal") out.journal_fails = true;
    }
    return out;
  }();
  return f;
}

void step(int number) {
  if (fault().kill_at == number) ::raise(SIGKILL);
}

// ---- Temporary files an interrupted run must not leave behind -------------
// The outputs are opened before a fit that may run for minutes. The handler
// only reads lock-free atomics and calls unlink, both safe in a signal handler.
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
// the swap takes moments.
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

// ---- Paths ------------------------------------------------------------------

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

const char* kind_words(mode_t kind) {
  switch (kind) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFDIR: return "a directory";
  }
  return "not a regular file";
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // some file systems refuse it for directories (EINVAL): nothing to do then
  ::close(fd);
}

// A name mkstemp made from `prefix` + "XXXXXX".
bool made_from(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// ---- Temporary files ----------------------------------------------------------
// Every temporary file is locked (flock) by the run that writes it, from
// before anyone may open it under its name until it is in place (or
// removed); the kernel drops the lock of a killed run. A temporary file whose
// lock can be taken is therefore no live run's: a later run removes it.

// mkstemp on `path` (ending in XXXXXX), locked. Returns the file's
// descriptor and sets `lock` to a second one on the same open file, which
// holds the lock after the first is closed; -1 where the file system has no
// locks. A run that removed the file between its making and its locking
// (see remove_if_dead) makes another.
int make_locked_temp(std::string& path, int& lock) {
  const std::string pattern = path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = pattern;
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX) != 0) {
      lock = -1;  // no locks here: nothing can tell this file from a dead one's, nor remove it
      return fd;
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Removes `path` if it is a regular file whose lock can be taken (no live
// run holds it), taking the lock first and removing it only while it is
// still the file that was locked.
bool remove_if_dead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held, named;
  bool removed = false;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

// The temporary files made beside `target` (".NAME.XXXXXX") that no live run
// holds: removed.
void remove_dead_temps_of(const std::string& target) {
  const std::string dir = parent_of(target);
  std::string prefix = ".";
  prefix += std::filesystem::path(target).filename().string();
  prefix += '.';
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d))
    if (made_from(e->d_name, prefix)) found.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : found) remove_if_dead(in_dir(dir, name));
}

// ---- The directory lock -----------------------------------------------------
// flock on the directory itself: nothing is left in it, and the kernel
// releases the lock of a killed process.
std::map<std::string, int>& held_locks() {
  static std::map<std::string, int> locks;
  return locks;
}

void lock_directory(const std::string& dir) {
  std::error_code ec;
  const std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec).string();
  if (held_locks().count(key)) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw DataError(dir + ": cannot open the output directory: " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK)
      throw DataError(dir + ": another exlatent run is writing its outputs here; wait for it to end or give "
                            "another --out");
    throw DataError(dir + ": cannot lock the output directory: " + std::strerror(saved));
  }
  held_locks()[key] = fd;  // held until the process ends
}

// ---- The journal --------------------------------------------------------------
// One line per step: "rename TEMP NAME" (members, by their names in the
// directory), "replace TEMP TARGET" (the files named by the user, --trace
// and --plot, by absolute paths, escaped), "remove NAME"; then "end".
struct JournalStep {
  bool rename = false;  // else a removal
  bool stream = false;  // a file named by the user: `from` and `name` are absolute paths
  std::string from;     // the temporary file, for a rename
  std::string name;
};

// Bytes that would break a line or a field, and '%', as %XX.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

bool unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// A user's file and its temporary file as a journal may name them: both
// absolute, side by side, the temporary one named as this command names its
// temporary files of that target.
bool sound_replacement(const std::string& temp, const std::string& target) {
  const std::filesystem::path t(temp), d(target);
  std::string prefix = ".";
  prefix += d.filename().string();
  prefix += '.';
  return t.is_absolute() && d.is_absolute() && t.parent_path() == d.parent_path() && d.has_filename() &&
         made_from(t.filename().string(), prefix);
}

std::string journal_text(const std::vector<JournalStep>& steps) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const JournalStep& s : steps) {
    if (s.stream) text += "replace\t" + escaped(s.from) + "\t" + escaped(s.name) + "\n";
    else if (s.rename) text += "rename\t" + s.from + "\t" + s.name + "\n";
    else text += "remove\t" + s.name + "\n";
  }
  return text + "end\n";
}

// The steps of a whole journal; nothing for one that is not (which was then
// never put in place: it is written in full before it is renamed there).
std::vector<JournalStep> read_journal(const std::string& path, bool& whole) {
  std::vector<JournalStep> steps;
  whole = false;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return {};
  while (std::getline(in, line)) {
    if (line == "end") {
      whole = true;
      return steps;
    }
    std::istringstream fields(line);
    std::string verb, a, b;
    std::getline(fields, verb, '\t');
    std::getline(fields, a, '\t');
    std::getline(fields, b, '\t');
    const auto plain = [](const std::string& n) {
      return !n.empty() && n.find('/') == std::string::npos && n != "." && n != "..";
    };
    std::string from, to;
    if (verb == "rename" && plain(a) && plain(b)) steps.push_back({true, false, a, b});
    else if (verb == "remove" && plain(a)) steps.push_back({false, false, "", a});
    else if (verb == "replace" && unescape(a, from) && unescape(b, to) && sound_replacement(from, to))
      steps.push_back({true, true, from, to});
    else return {};
  }
  return {};
}

// Carries out a journal's steps; each may have been done already. Returns the
// first failure's words, or "".
std::string carry_out(const std::string& dir, const std::vector<JournalStep>& steps, int first_step) {
  int number = first_step;
  for (const JournalStep& s : steps) {
    const std::string target = s.stream ? s.name : in_dir(dir, s.name);
    if (s.rename) {
      const std::string from = s.stream ? s.from : in_dir(dir, s.from);
      if (kind_of(from) != 0 && ::rename(from.c_str(), target.c_str()) != 0)
        return target + ": cannot replace: " + std::strerror(errno);
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return target + ": cannot remove: " + std::strerror(errno);
    }
    step(++number);
  }
  return "";
}

// The set's directory and those of the user's files a journal replaced.
void sync_directories(const std::string& dir, const std::vector<JournalStep>& steps) {
  sync_directory(dir);
  std::vector<std::string> done;
  for (const JournalStep& s : steps) {
    if (!s.stream) continue;
    const std::string parent = parent_of(s.name);
    if (std::find(done.begin(), done.end(), parent) != done.end()) continue;
    done.push_back(parent);
    sync_directory(parent);
  }
}

// Removes the journal once its steps are done; a failure is reported, and
// the next run removes it.
void remove_journal(const std::string& dir) {
  const std::string journal = in_dir(dir, kJournal);
  int failed = 0;
  if (fault().unlink_fails) failed = EIO;
  else if (::unlink(journal.c_str()) != 0 && errno != ENOENT) failed = errno;
  if (failed != 0)
    std::fprintf(stderr, "exlatent: %s: cannot remove the finished journal: %s; the next run into %s removes it\n",
                 journal.c_str(), std::strerror(failed), dir.c_str());
  sync_directory(dir);
}

// The hidden files runs of this command leave in `dir`: temporary files of
// its members (and of their earlier backups), of the journal, of the probe.
bool own_hidden_file(const std::string& name, const std::vector<std::string>& members) {
  if (name.empty() || name[0] != '.') return false;
  if (made_from(name, std::string(kJournal) + ".") || made_from(name, std::string(kProbe) + ".")) return true;
  for (const std::string& m : members)
    if (made_from(name, "." + m + ".") || made_from(name, "." + m + ".old.")) return true;
  return false;
}

void recover(const std::string& dir, const std::vector<std::string>& members) {
  const std::string journal = in_dir(dir, kJournal);
  if (kind_of(journal) == S_IFREG) {
    bool whole = false;
    const std::vector<JournalStep> steps = read_journal(journal, whole);
    if (whole) {
      const std::string failure = carry_out(dir, steps, 0);
      if (!failure.empty())
        throw DataError(failure + "; finishing the replacement that " + journal +
                        " names (a run was stopped while it replaced the outputs)");
      sync_directories(dir, steps);
    }
    remove_journal(dir);
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(d))
    if (own_hidden_file(e->d_name, members)) left.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : left) remove_if_dead(in_dir(dir, name));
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
    release(p);
  }
  pending_.clear();
  retired_.clear();
}

std::FILE* OutputSet::open_replacement(const std::string& path, const std::string& target, bool member) {
  std::string hidden = ".";
  hidden += std::filesystem::path(target).filename().string();
  hidden += ".XXXXXX";
  std::string temp = in_dir(parent_of(target), hidden);
  int lock = -1;
  int fd = make_locked_temp(temp, lock);
  if (fd < 0)
    throw DataError(parent_of(target) + ": cannot write " + std::filesystem::path(target).filename().string() +
                    ": " + std::strerror(errno));
  // mkstemp makes the file private (0600); results are ordinary files.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    if (lock >= 0) ::close(lock);
    throw DataError(path + ": cannot write: " + std::strerror(saved));
  }
  track_temp(temp);
  pending_.push_back({path, target, temp, f, true, member, lock});
  return f;
}

std::FILE* OutputSet::open_member(const std::string& dir, const std::string& name) {
  set_dir_ = dir;
  const std::string path = in_dir(dir, name);
  if (const mode_t kind = kind_of(path); kind == S_IFDIR)
    throw DataError(path + ": cannot replace: " + std::strerror(EISDIR));
  else if (kind != 0 && kind != S_IFREG)
    throw DataError(path + ": is " + kind_words(kind) + "; the output directory holds its results as regular "
                    "files, replaced as a set: remove it or give another --out");
  return open_replacement(path, path, true);
}

void OutputSet::release(Pending& p) {
  if (p.lock >= 0) ::close(p.lock);
  p.lock = -1;
}

void OutputSet::retire_member(const std::string& dir, const std::string& name) {
  set_dir_ = dir;
  retired_.push_back(name);
}

std::FILE* OutputSet::open_stream(const std::string& path) {
  if (path == "-") {
    pending_.push_back({path, path, "", stdout, false, false, -1});
    return stdout;
  }
  bool into_process = false;
  const std::string target = follow_links(path, &into_process);
  const mode_t kind = into_process ? S_IFIFO : kind_of(target);
  if (kind == 0 || kind == S_IFREG) {
    // Absolute: the set's journal names it, and the run that finishes a
    // journal may run elsewhere.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    const std::string where = ec ? target : absolute.lexically_normal().string();
    remove_dead_temps_of(where);
    return open_replacement(path, where, false);
  }
  if (kind == S_IFDIR) throw DataError(path + ": cannot replace: " + std::strerror(EISDIR));
  // A device, a FIFO or an open stream takes the bytes as they come; nothing
  // is replaced.
  std::FILE* f = std::fopen(into_process ? path.c_str() : target.c_str(), "w");
  if (!f) throw DataError(path + ": cannot write: " + std::strerror(errno));
  pending_.push_back({path, target, "", f, true, false, -1});
  return f;
}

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

void OutputSet::replace_streams() {
  for (Pending& p : pending_) {
    if (p.temp.empty() || p.member) continue;
    if (::rename(p.temp.c_str(), p.target.c_str()) != 0)
      throw DataError(p.path + ": cannot replace: " + std::strerror(errno) +
                      "; the earlier files are left as they were");
    untrack_temp(p.temp);
    p.temp.clear();
    release(p);
  }
}

// The set's steps, numbered for the fault injection of the tests:
// 1 all new files written, 2 the journal written beside its place, 3 the
// journal in place, 3 + i the i-th rename or removal done, then one more
// with every step done and the journal still there. The files the user named
// (--trace, --plot) are replaced by the same journal, after the set's
// members: all of them become visible, or none.
void OutputSet::replace_set() {
  std::vector<JournalStep> steps;
  for (const Pending& p : pending_)
    if (p.member && !p.temp.empty())
      steps.push_back({true, false, std::filesystem::path(p.temp).filename().string(),
                       std::filesystem::path(p.target).filename().string()});
  for (const std::string& name : retired_)
    if (kind_of(in_dir(set_dir_, name)) != 0) steps.push_back({false, false, "", name});
  if (steps.empty()) {
    replace_streams();
    return;
  }
  for (const Pending& p : pending_)
    if (!p.member && !p.temp.empty()) steps.push_back({true, true, p.temp, p.target});
  step(1);
  const std::string text = journal_text(steps);
  std::string temp = in_dir(set_dir_, std::string(kJournal) + ".XXXXXX");
  const int fd = ::mkstemp(temp.data());
  if (fd < 0)
    throw DataError(set_dir_ + ": cannot write the journal of the replacement: " + std::strerror(errno) +
                    "; the earlier files are left as they were");
  track_temp(temp);
  bool written = !fault().journal_fails &&
                 ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int saved = fault().journal_fails ? ENOSPC : errno;
  if (written && ::fsync(fd) != 0 && errno != EINVAL) written = false, saved = errno;
  ::close(fd);
  step(2);
  const std::string journal = in_dir(set_dir_, kJournal);
  if (!written || ::rename(temp.c_str(), journal.c_str()) != 0) {
    if (written) saved = errno;
    ::unlink(temp.c_str());
    untrack_temp(temp);
    throw DataError(set_dir_ + ": cannot write the journal of the replacement: " +
                    std::strerror(saved != 0 ? saved : EIO) + "; the earlier files are left as they were");
  }
  untrack_temp(temp);
  sync_directory(set_dir_);
  // From here the journal owns the new files: a failure leaves them for the
  // next run to finish.
  for (Pending& p : pending_)
    if (!p.temp.empty()) {
      untrack_temp(p.temp);
      p.temp.clear();
    }
  step(3);
  const std::string failure = carry_out(set_dir_, steps, 3);
  for (Pending& p : pending_) release(p);
  if (!failure.empty())
    throw DataError(failure + "; " + journal + " names the rest, which the next run into " + set_dir_ +
                    " finishes");
  sync_directories(set_dir_, steps);
  step(4 + static_cast<int>(steps.size()));
  remove_journal(set_dir_);
}

void OutputSet::commit() {
  finish_writes();
  try {
    // Every destination is looked at before the first is replaced.
    for (const Pending& p : pending_)
      if (!p.temp.empty()) {
        const mode_t kind = kind_of(p.target);
        if (kind == S_IFDIR) throw DataError(p.path + ": cannot replace: " + std::strerror(EISDIR));
        if (p.member && kind != 0 && kind != S_IFREG)
          throw DataError(p.path + ": is " + kind_words(kind) + "; the earlier files are left as they were");
        // Its temporary file still where the journal will name it (not moved
        // away with its directory).
        struct stat named;
        if (::lstat(p.temp.c_str(), &named) != 0)
          throw DataError(p.path + ": cannot replace: " + std::strerror(errno) +
                          "; the earlier files are left as they were");
      }
    for (const std::string& name : retired_)
      if (kind_of(in_dir(set_dir_, name)) == S_IFDIR)
        throw DataError(in_dir(set_dir_, name) + ": cannot remove: " + std::strerror(EISDIR));
    const SignalsHeld held;
    replace_set();
  } catch (...) {
    discard();
    throw;
  }
  pending_.clear();
  retired_.clear();
}

void prepare_directory(const std::string& dir, const std::vector<std::string>& members) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw DataError(dir + ": cannot create the output directory: " + ec.message());
  if (!std::filesystem::is_directory(dir))
    throw DataError(dir + ": exists and is not a directory");
  // A probe file, not access(): it answers for the file system as it is
  // mounted and for the user as the kernel sees it.
  std::string probe = in_dir(dir, std::string(kProbe) + ".XXXXXX");
  int fd = ::mkstemp(probe.data());
  if (fd < 0)
    throw DataError(dir + ": cannot write in the output directory: " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  lock_directory(dir);
  recover(dir, members);
}

void recover_directory(const std::string& dir, const std::vector<std::string>& members) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Only what may be changed: a directory the user may not write is left alone.
  if (::access(dir.c_str(), W_OK) != 0) return;
  lock_directory(dir);
  recover(dir, members);
}

void recover_streams(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty() || path == "-") continue;
    bool into_process = false;
    std::string target;
    try {
      target = follow_links(path, &into_process);
    } catch (const DataError&) {
      continue;  // reported when the run opens it
    }
    if (into_process) continue;
    if (const mode_t kind = kind_of(target); kind != 0 && kind != S_IFREG) continue;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    remove_dead_temps_of(ec ? target : absolute.lexically_normal().string());
  }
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

void refuse_outputs_over_inputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
  for (const NamedPath& in : inputs) {
    struct stat si;
    // Only a file can be overwritten; a terminal or pipe may well be both
    // standard input and standard output.
    if (in.path.empty() || in.path == "-" || ::stat(in.path.c_str(), &si) != 0 || !S_ISREG(si.st_mode)) continue;
    for (const NamedPath& out : outputs) {
      struct stat so;
      if (out.path.empty() || out.path == "-" || ::stat(out.path.c_str(), &so) != 0) continue;
      if (so.st_dev == si.st_dev && so.st_ino == si.st_ino)
        throw UsageError(out.what + ": " + out.path + " is the file of " + in.what + " (" + in.path +
                         "); an output never replaces an input: give it another name");
    }
  }
}

}  // namespace exlatent::cli
