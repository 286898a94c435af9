#include "input.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "errors.hpp"

namespace exlatent::cli {

std::string display_name(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string gunzip(std::string_view bytes, const std::string& name) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw DataError(name + ": cannot start gzip decompression");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);

  std::string out;
  char buffer[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  // Inputs above 4 GiB are fed in slices of what avail_in can count.
  std::size_t fed = bytes.size();
  if (bytes.size() > UINT32_MAX) {
    z.avail_in = UINT32_MAX;
    fed = UINT32_MAX;
  }
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (z.avail_in == 0 && fed < bytes.size()) {
      std::size_t slice = std::min<std::size_t>(bytes.size() - fed, UINT32_MAX);
      z.avail_in = static_cast<uInt>(slice);
      fed += slice;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another gzip member follows (as `cat a.gz b.gz` makes).
      if (inflateReset(&z) != Z_OK) throw DataError(name + ": damaged gzip data");
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0)
      throw DataError(name + ": the gzip data end before the stream does (file cut short?)");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw DataError(name + ": damaged gzip data" + (z.msg ? std::string(" (") + z.msg + ")" : ""));
  }
  return out;
}

std::string read_input(const std::string& path) {
  const std::string name = display_name(path);
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) throw DataError(name + ": cannot open: " + std::strerror(errno));
  std::string bytes;
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  bool failed = std::ferror(f);
  int saved = errno;
  if (f != stdin) std::fclose(f);
  if (failed) throw DataError(name + ": cannot read: " + std::strerror(saved));
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b)
    return gunzip(bytes, name);
  return bytes;
}

}  // namespace exlatent::cli
