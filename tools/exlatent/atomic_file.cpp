#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "errors.hpp"

namespace exlatent::cli {
namespace {

std::string parent_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

OutputSet::~OutputSet() { discard(); }

void OutputSet::discard() {
  for (Pending& p : pending_) {
    if (p.file) std::fclose(p.file);
    if (!p.temp.empty()) ::unlink(p.temp.c_str());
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
