/*
 * Builds default mixture parameters and writes simulated subjects as a tab-separated table, plain
 * or gzipped. Rows are appended as text to a buffer owned by the sink, which empties it to the
 * file between rows once it is large. The final flush must run after the last row, because
 * destroying the sink writes nothing.
 */
#include "simulate.hpp"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include <zlib.h>

#include "text.hpp"

namespace exlatent::cli {

Params default_simulation_params(std::size_t n_classes, std::size_t n_dims) {
  const std::size_t K = n_classes, J = n_dims;
  const bool has_middle = K % 2 == 1;
  Params p;
  // With K = 3 the weights are 0.03, 0.85, 0.03, leaving 0.09 off the diagonal; with K = 2 they
  // are 0.45 each.
  for (std::size_t k = 0; k < K; ++k)
    p.pi_diag.push_back(has_middle ? (k == K / 2 ? 0.85 : 0.06 / double(K - 1)) : 0.9 / double(K));
  double diagonal = 0.0;
  for (double w : p.pi_diag) diagonal += w;
  // The remainder is split evenly over the K^J - K mixed patterns: K = 3, J = 2 gives 0.09 / 6 =
  // 0.015.
  p.delta = (1.0 - diagonal) / (std::pow(double(K), double(J)) - double(K));
  p.nondiagonal_mass = 1.0 - diagonal;  // delta underflows to 0 at large J
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      // Stored dimension by dimension, class k of dimension j at j * K + k. Means are evenly
      // spaced from -3 to 3, so K = 5 gives -3, -1.5, 0, 1.5, 3.
      p.mu.push_back(has_middle && k == K / 2 ? 0.0 : -3.0 + 6.0 * double(k) / double(K - 1));
      p.sigma2.push_back(1.0);
    }
  return p;
}

namespace {

// Where the table's bytes go: straight to the file, or through a gzip stream.
class TableSink {
 public:
  TableSink(std::FILE* out, bool gzip) : out_(out), gzip_(gzip) {
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
    if (gzip_ && deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~TableSink() {
    if (gzip_) deflateEnd(&z_);
  }
  TableSink(const TableSink&) = delete;
  TableSink& operator=(const TableSink&) = delete;

  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= (1u << 20)) flush(false);
  }
  void finish() { flush(true); }

 private:
  void flush(bool last) {
    if (!gzip_) {
      std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
      buffer_.clear();
      return;
    }
    z_.next_in = reinterpret_cast<Bytef*>(buffer_.data());
    z_.avail_in = static_cast<uInt>(buffer_.size());
    unsigned char chunk[1 << 16];
    int status = Z_OK;
    do {
      z_.next_out = chunk;
      z_.avail_out = sizeof chunk;
      status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      std::fwrite(chunk, 1, sizeof chunk - z_.avail_out, out_);
    } while (z_.avail_out == 0 || (last && status != Z_STREAM_END && status != Z_STREAM_ERROR));
    buffer_.clear();
  }

  std::FILE* out_;
  bool gzip_;
  // Zeroed so that zlib uses its default allocators.
  z_stream z_{};
  std::string buffer_;
};

}  // namespace

bool gzip_name(const std::string& path) {
  // A bare ".gz" does not count.
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

void write_simulation(std::FILE* out, const Simulation& sim, const Params& params, bool gzip) {
  const std::vector<std::string> names = class_names(params, default_class_signs(params.n_classes()));
  TableSink sink(out, gzip);
  // This reference stays valid across flushes, which clear the string in place.
  std::string& text = sink.buffer();
  text += "id";
  for (std::size_t j = 0; j < sim.n_dims; ++j) text += "\td" + std::to_string(j + 1);
  text += "\ttruth\n";
  char cell[64];
  for (std::size_t s = 0; s < sim.n_subjects; ++s) {
    text += "s" + std::to_string(s + 1);
    for (std::size_t j = 0; j < sim.n_dims; ++j) {
      std::snprintf(cell, sizeof cell, "\t%.4f", sim.values[s * sim.n_dims + j]);
      text += cell;
    }
    const std::span<const std::uint16_t> pattern(sim.patterns.data() + s * sim.n_dims, sim.n_dims);
    text += "\t" + pattern_name(pattern, names) + "\n";
    sink.maybe_flush();
  }
  sink.finish();
}

}  // namespace exlatent::cli
