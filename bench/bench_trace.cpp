// One million T7 lines ("%d %d %d %lf %lf\n") to /dev/null, written by
// fprintf and through Trace, on the same values in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "steps/trace.hpp"

namespace {

constexpr int kLines = 1000000;

// Numerators and denominators as a fit prints them: both signs, 1e-6 .. 1e4.
const std::vector<double>& cell_values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> decade(-6.0, 4.0);
    std::vector<double> v(1 << 16);
    for (double& x : v) x = (random() & 1 ? -1 : 1) * std::pow(10.0, decade(random));
    return v;
  }();
  return values;
}

struct DevNull {
  std::FILE* stream = std::fopen("/dev/null", "w");
  ~DevNull() { std::fclose(stream); }
};

template <class WriteLine>
void write_t7_lines(benchmark::State& state, WriteLine write_line) {
  const std::vector<double>& v = cell_values();
  const std::size_t mask = v.size() - 1;
  for (auto _ : state) {
    for (int line = 0; line < kLines; ++line) {
      const int s = line % 2000 + 1;
      const int k = line / 2000 % 3;
      const int j = line / 6000 % 6 + 1;
      write_line(j, k, s, v[line & mask], v[(line + 1) & mask]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_T7_fprintf(benchmark::State& state) {
  DevNull out;
  write_t7_lines(state, [&](int j, int k, int s, double numerator, double denominator) {
    std::fprintf(out.stream, "%d %d %d %lf %lf\n", j, k, s, numerator, denominator);
  });
}

void BM_T7_trace(benchmark::State& state) {
  DevNull out;
  exlatent::steps::Trace trace(out.stream);
  write_t7_lines(state, [&](int j, int k, int s, double numerator, double denominator) {
    trace.subject_cell(j, k, s, numerator, denominator);
  });
  trace.flush();
}

BENCHMARK(BM_T7_fprintf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_T7_trace)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
