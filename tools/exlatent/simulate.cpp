#include "simulate.hpp"

#include <cmath>

#include "text.hpp"

namespace exlatent::cli {

Params default_simulation_params(std::size_t n_classes, std::size_t n_dims) {
  const std::size_t K = n_classes, J = n_dims;
  const bool has_middle = K % 2 == 1;
  Params p;
  for (std::size_t k = 0; k < K; ++k)
    p.pi_diag.push_back(has_middle ? (k == K / 2 ? 0.85 : 0.06 / double(K - 1)) : 0.9 / double(K));
  double diagonal = 0.0;
  for (double w : p.pi_diag) diagonal += w;
  p.delta = (1.0 - diagonal) / (std::pow(double(K), double(J)) - double(K));
  p.nondiagonal_mass = 1.0 - diagonal;  // delta underflows to 0 at large J
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      p.mu.push_back(has_middle && k == K / 2 ? 0.0 : -3.0 + 6.0 * double(k) / double(K - 1));
      p.sigma2.push_back(1.0);
    }
  return p;
}

void write_simulation(std::FILE* out, const Simulation& sim, const Params& params) {
  const std::vector<std::string> names = class_names(params, default_class_signs(params.n_classes()));
  std::fputs("id", out);
  for (std::size_t j = 0; j < sim.n_dims; ++j) std::fprintf(out, "\td%zu", j + 1);
  std::fputs("\ttruth\n", out);
  for (std::size_t s = 0; s < sim.n_subjects; ++s) {
    std::fprintf(out, "s%zu", s + 1);
    for (std::size_t j = 0; j < sim.n_dims; ++j)
      std::fprintf(out, "\t%.4f", sim.values[s * sim.n_dims + j]);
    const std::span<const std::uint16_t> pattern(sim.patterns.data() + s * sim.n_dims, sim.n_dims);
    std::fprintf(out, "\t%s\n", pattern_name(pattern, names).c_str());
  }
}

}  // namespace exlatent::cli
