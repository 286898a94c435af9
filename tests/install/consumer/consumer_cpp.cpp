// Fits simulated data through the installed C++ API, and catches an error
// thrown inside the shared library by its type.
#include <cstdio>

#include <exlatent/exlatent.hpp>

int main() {
  exlatent::Params truth{{0.3, 0.3}, 0.2, {-2, 2, -2, 2}, {1, 1, 1, 1}};
  const exlatent::Simulation sim = exlatent::simulate(200, truth, 1);
  exlatent::FitOptions options;
  options.max_iter = 50;
  const exlatent::FitResult r = exlatent::fit(sim.observations(), truth, options);
  if (r.ending == exlatent::Ending::NumericalBreakdown) return 1;
  try {
    exlatent::Params bad = truth;
    bad.sigma2[0] = -1;
    exlatent::fit(sim.observations(), bad, options);
    return 1;
  } catch (const exlatent::InvalidInput&) {
  }
  std::puts("ok");
  return 0;
}
