// Input as a stream: a path or "-" for standard input, inflated as it is read
// when it starts with the gzip magic, so that nothing holds more of a file
// than the reader above it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace exlatent::cli {

// Fills up to `size` bytes of `buffer`; 0 at the end of the input.
using ByteReader = std::function<std::size_t(char* buffer, std::size_t size)>;

// Inflates one or more concatenated gzip members from `compressed`. Throws
// DataError with `name` in the message when the stream is damaged or cut short.
class Inflater {
 public:
  Inflater(ByteReader compressed, std::string name);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  std::size_t read(char* buffer, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Input {
 public:
  // Opens `path` ("-": standard input). Throws DataError naming the file.
  explicit Input(const std::string& path);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The next bytes, decompressed; 0 at the end. Throws DataError.
  std::size_t read(char* buffer, std::size_t size);
  ByteReader reader() {
    return [this](char* buffer, std::size_t size) { return read(buffer, size); };
  }
  const std::string& name() const { return name_; }
  // Whether the input is gzip data, inflated as it is read.
  bool compressed() const { return inflater_ != nullptr; }

  // The bytes of text the input should give, for reserving memory ahead: a
  // plain file's size, a gzip file's size after inflating as its trailer
  // records it; 0 when unknown (a pipe). Never trusted beyond that.
  std::uint64_t expected_bytes() const { return expected_bytes_; }

 private:
  std::size_t read_raw(char* buffer, std::size_t size);
  std::size_t read_file(char* buffer, std::size_t size);  // the file's bytes, first_ first
  std::string name_;
  std::FILE* file_;
  std::string first_;  // bytes read to look for the gzip magic, not yet handed out
  std::unique_ptr<Inflater> inflater_;
  std::uint64_t expected_bytes_ = 0;
};

// The text of `path` ("-": standard input), decompressed as Input does, with
// the line checks of the table reader. Throws DataError naming the file and,
// for a line at fault, its number.
std::string read_input(const std::string& path);

// Decompresses one or more concatenated gzip members held in memory. Throws
// DataError with `name` in the message when the stream is damaged or cut short.
std::string gunzip(std::string_view bytes, const std::string& name);

// The name of `path` in messages: "standard input" for "-".
std::string display_name(const std::string& path);

}  // namespace exlatent::cli
