/*
 * Turns a path or standard input into a stream of plain bytes, inflating gzip data on the way.
 * Input reads the first two bytes to choose between passing the file through and placing an
 * Inflater over it, and read_file hands those bytes out again before the rest. Every source here
 * follows one rule: a short count is normal and only 0 means the end. Failures to open, read or
 * inflate are thrown as DataError with the input's display name in front.
 */
#include "input.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors.hpp"
#include "table.hpp"

namespace exlatent::cli {

std::string display_name(const std::string& path) { return path == "-" ? "standard input" : path; }

// The z_stream points into `in`, and zlib keeps a pointer back to the z_stream, so this must stay
// at one address; the heap allocation behind state_ sees to that.
struct Inflater::State {
  ByteReader compressed;
  std::string name;
  z_stream z{};
  char in[1 << 16];
  bool input_done = false;
  bool stream_done = false;  // the last member ended with the input
};

Inflater::Inflater(ByteReader compressed, std::string name) : state_(std::make_unique<State>()) {
  state_->compressed = std::move(compressed);
  state_->name = std::move(name);
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK)
    throw DataError(state_->name + ": cannot start gzip decompression");
}

Inflater::~Inflater() { inflateEnd(&state_->z); }

std::size_t Inflater::read(char* buffer, std::size_t size) {
  State& s = *state_;
  z_stream& z = s.z;
  if (s.stream_done || size == 0) return 0;
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  // zlib counts in 32 bits, so a larger request is cut down and the caller gets a short count.
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT32_MAX));
  const uInt asked = z.avail_out;
  // Goes round until at least one byte comes out, because returning 0 for a step that only
  // consumed a header would look like the end of the data.
  while (z.avail_out == asked) {
    if (z.avail_in == 0 && !s.input_done) {
      const std::size_t got = s.compressed(s.in, sizeof s.in);
      if (got == 0) s.input_done = true;
      z.next_in = reinterpret_cast<Bytef*>(s.in);
      z.avail_in = static_cast<uInt>(got);
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // A member can end exactly where the buffer does, so more input is fetched before deciding
      // whether it was the last one.
      if (z.avail_in == 0 && !s.input_done) {
        const std::size_t got = s.compressed(s.in, sizeof s.in);
        if (got == 0) s.input_done = true;
        z.next_in = reinterpret_cast<Bytef*>(s.in);
        z.avail_in = static_cast<uInt>(got);
      }
      if (z.avail_in == 0) {
        s.stream_done = true;
        break;
      }
      // Another gzip member follows (as `cat a.gz b.gz` makes).
      if (inflateReset(&z) != Z_OK) throw DataError(s.name + ": damaged gzip data");
      continue;
    }
    // Must come before the general check below, which lets Z_BUF_ERROR pass as a mere need for
    // more input.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && s.input_done)
      throw DataError(s.name + ": the gzip data end before the stream does (file cut short?)");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw DataError(s.name + ": damaged gzip data" + (z.msg ? std::string(" (") + z.msg + ")" : ""));
  }
  return asked - z.avail_out;
}

Input::Input(const std::string& path) : name_(display_name(path)) {
  file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!file_) throw DataError(name_ + ": cannot open: " + std::strerror(errno));
  char magic[2];
  std::size_t got = 0;
  while (got < 2) {
    const std::size_t more = read_raw(magic + got, 2 - got);
    if (more == 0) break;
    got += more;
  }
  first_.assign(magic, got);
  const bool gzip =
      got == 2 && static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b;
  struct stat info {};
  if (::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    expected_bytes_ = size;
    unsigned char trailer[4];
    // A gzip member ends with its inflated size modulo 2^32 (of the last
    // member only, when there are several: an estimate, no more).
    if (gzip && size >= 18 && ::pread(::fileno(file_), trailer, 4, static_cast<off_t>(size - 4)) == 4) {
      std::uint64_t inflated = trailer[0] | (trailer[1] << 8) | (trailer[2] << 16) | (std::uint64_t(trailer[3]) << 24);
      while (inflated < size && inflated + (std::uint64_t{1} << 32) > inflated) inflated += std::uint64_t{1} << 32;
      // Deflate packs at most about 1032 bytes into one: a trailer that
      // claims more (a damaged or hostile file) is not believed.
      expected_bytes_ = std::min(inflated, size * 1032);
    }
  }
  if (gzip) inflater_ = std::make_unique<Inflater>([this](char* buffer, std::size_t size) { return read_file(buffer, size); }, name_);
}

Input::~Input() {
  if (file_ && file_ != stdin) std::fclose(file_);
}

std::size_t Input::read_raw(char* buffer, std::size_t size) {
  const std::size_t got = std::fread(buffer, 1, size, file_);
  // A read that fails partway still returns the bytes it got; the error is thrown by a call that
  // gets none.
  if (got == 0 && std::ferror(file_)) throw DataError(name_ + ": cannot read: " + std::strerror(errno));
  return got;
}

std::size_t Input::read_file(char* buffer, std::size_t size) {
  if (!first_.empty()) {
    const std::size_t n = std::min(size, first_.size());
    std::memcpy(buffer, first_.data(), n);
    first_.erase(0, n);
    return n;
  }
  return read_raw(buffer, size);
}

std::size_t Input::read(char* buffer, std::size_t size) {
  return inflater_ ? inflater_->read(buffer, size) : read_file(buffer, size);
}

std::string read_input(const std::string& path) {
  Input in(path);
  LineReader lines(in.reader());
  std::string text;
  std::string_view line;
  std::size_t number = 0;
  try {
    while (lines.next(line, number)) {
      text.append(line);
      // The text ends in a newline even if the file's last line does not.
      text += '\n';
    }
  } catch (const TableError& e) {
    throw DataError(in.name() + ":" + std::to_string(e.line) + ": " + e.what());
  }
  return text;
}

std::string gunzip(std::string_view bytes, const std::string& name) {
  // The lambda shortens this function's own copy of the view, and its 0 once the view is empty
  // tells the inflater that the input is over.
  Inflater inflater(
      [&bytes](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, bytes.size());
        std::memcpy(buffer, bytes.data(), n);
        bytes.remove_prefix(n);
        return n;
      },
      name);
  std::string out;
  char buffer[1 << 16];
  while (const std::size_t got = inflater.read(buffer, sizeof buffer)) out.append(buffer, got);
  return out;
}

}  // namespace exlatent::cli
