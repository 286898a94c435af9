// A plain host for the bindings' tests: runs one fit from a binary case file
// and writes the fitted values as a binary file, so that R and Python can
// compare their fits with it bit for bit.
//
//   exlatent_fit_host driver LIBRARY CASE OUT   the exported driver, looked up
//                                               by name in LIBRARY (trace on
//                                               standard output)
//   exlatent_fit_host api CASE OUT              exlatent::fit of the C++ API,
//                                               exact numerics, from
//                                               default_start without
//                                               starting values (no trace)
//   exlatent_fit_host api-factorised CASE OUT   the same with factorised
//                                               numerics (no table: ez is
//                                               written as zeros)
//
// CASE, native byte order: int32 order (0 e, 1 m), N, K, J, constrain,
// max_iter, has_start; double tol; double x[N*J]; int32 sign_code[J*K];
// if has_start: double pi_diag[K], delta, mu[J*K], sigma2[J*K] and, for
// order 1, ez[N*K^J].
// OUT: int32 converged, iterations (-1: not known), n_history; double
// loglik, history[n_history], pi_diag[K], delta, mu[J*K], sigma2[J*K],
// ez[N*K^J].
#include <dlfcn.h>

#include "exlatent/exlatent.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Case {
  std::int32_t order = 0, n_subj = 0, n_class = 0, n_dim = 0, constrain = 0, max_iter = 0;
  std::int32_t has_start = 0;
  double tol = 0.0;
  std::vector<double> x;
  std::vector<std::int32_t> sign_code;
  std::vector<double> pi_diag;
  double delta = 0.0;
  std::vector<double> mu, sigma2, ez;
  std::int32_t converged = 0;
  std::int32_t iterations = -1;
  double loglik = 0.0;
  std::vector<double> history;
};

class Reader {
 public:
  explicit Reader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }
  template <class T>
  T one() {
    T v;
    take(&v, sizeof v);
    return v;
  }
  template <class T>
  std::vector<T> many(std::size_t n) {
    std::vector<T> v(n);
    take(v.data(), n * sizeof(T));
    return v;
  }

 private:
  void take(void* to, std::size_t n) {
    if (at_ + n > bytes_.size()) throw std::runtime_error("case file too short");
    std::memcpy(to, bytes_.data() + at_, n);
    at_ += n;
  }
  std::vector<char> bytes_;
  std::size_t at_ = 0;
};

std::size_t pattern_count(const Case& c) {
  return static_cast<std::size_t>(std::pow(double(c.n_class), double(c.n_dim)));
}

Case read_case(const std::string& path) {
  Reader r(path);
  Case c;
  c.order = r.one<std::int32_t>();
  c.n_subj = r.one<std::int32_t>();
  c.n_class = r.one<std::int32_t>();
  c.n_dim = r.one<std::int32_t>();
  c.constrain = r.one<std::int32_t>();
  c.max_iter = r.one<std::int32_t>();
  c.has_start = r.one<std::int32_t>();
  c.tol = r.one<double>();
  const std::size_t cells = std::size_t(c.n_dim) * std::size_t(c.n_class);
  c.x = r.many<double>(std::size_t(c.n_subj) * std::size_t(c.n_dim));
  c.sign_code = r.many<std::int32_t>(cells);
  const std::size_t table = std::size_t(c.n_subj) * pattern_count(c);
  if (c.has_start == 0) return c;
  c.pi_diag = r.many<double>(std::size_t(c.n_class));
  c.delta = r.one<double>();
  c.mu = r.many<double>(cells);
  c.sigma2 = r.many<double>(cells);
  c.ez = c.order == 1 ? r.many<double>(table) : std::vector<double>(table);
  return c;
}

void write_result(const Case& c, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&](const void* p, std::size_t n) { out.write(static_cast<const char*>(p), n); };
  const auto n_history = static_cast<std::int32_t>(c.history.size());
  put(&c.converged, sizeof c.converged);
  put(&c.iterations, sizeof c.iterations);
  put(&n_history, sizeof n_history);
  put(&c.loglik, sizeof c.loglik);
  put(c.history.data(), c.history.size() * sizeof(double));
  put(c.pi_diag.data(), c.pi_diag.size() * sizeof(double));
  put(&c.delta, sizeof c.delta);
  put(c.mu.data(), c.mu.size() * sizeof(double));
  put(c.sigma2.data(), c.sigma2.size() * sizeof(double));
  put(c.ez.data(), c.ez.size() * sizeof(double));
  if (!out) throw std::runtime_error("cannot write " + path);
}

using Driver = void (*)(const int*, const int*, const int*, const int*, int*, double*, double*,
                        double*, const double*, double*, double*, double*, const double*,
                        const int*, const int*, const int*, int*);

void run_driver(Case& c, const std::string& library) {
  if (c.has_start == 0) throw std::runtime_error("the driver needs starting values");
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(dlerror());
  const char* name = c.order == 1 ? "em_zorn_kelt_exchange_me" : "em_zorn_kelt_exchange";
  auto driver = reinterpret_cast<Driver>(dlsym(handle, name));
  if (driver == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
  const int start_level = 1;
  std::vector<int> pattern(std::size_t(c.n_dim));
  driver(&c.n_subj, &c.n_class, &c.n_dim, &start_level, pattern.data(), c.ez.data(),
         c.pi_diag.data(), &c.delta, c.x.data(), c.mu.data(), c.sigma2.data(), &c.loglik,
         &c.tol, &c.constrain, c.sign_code.data(), &c.max_iter, &c.converged);
  std::fflush(stdout);
}

void run_api(Case& c, exlatent::Numerics numerics) {
  const exlatent::Observations data{c.x, std::size_t(c.n_subj), std::size_t(c.n_dim)};
  exlatent::FitOptions options;
  options.numerics = numerics;
  const bool factorised = numerics == exlatent::Numerics::Factorised;
  if (factorised) options.keep_posterior = false;
  options.order = c.order == 1 ? exlatent::Order::MaximisationFirst
                               : exlatent::Order::ExpectationFirst;
  options.max_iter = c.max_iter;
  options.tol = c.tol;
  if (c.constrain >= 1) options.sign_codes = c.sign_code;
  const exlatent::Params start =
      c.has_start != 0
          ? exlatent::Params{c.pi_diag, c.delta, c.mu, c.sigma2}
          : exlatent::default_start(data, std::size_t(c.n_class), options.sign_codes);
  if (c.order == 1 && !factorised) options.start_posterior = c.ez;
  const exlatent::FitResult r = exlatent::fit(data, start, options);
  c.pi_diag = r.params.pi_diag;
  c.delta = r.params.delta;
  c.mu = r.params.mu;
  c.sigma2 = r.params.sigma2;
  if (!r.posterior.empty()) c.ez = r.posterior;
  if (factorised) c.ez.assign(std::size_t(c.n_subj) * pattern_count(c), 0.0);
  c.loglik = r.loglik;
  c.converged = r.converged ? 1 : 0;
  c.iterations = r.iterations;
  c.history = r.loglik_history;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "driver") {
      Case c = read_case(args[2]);
      run_driver(c, args[1]);
      write_result(c, args[3]);
      return 0;
    }
    if (args.size() == 3 && (args[0] == "api" || args[0] == "api-factorised")) {
      Case c = read_case(args[1]);
      run_api(c, args[0] == "api" ? exlatent::Numerics::Exact : exlatent::Numerics::Factorised);
      write_result(c, args[2]);
      return 0;
    }
    std::fprintf(stderr, "usage: exlatent_fit_host driver LIBRARY CASE OUT | api|api-factorised CASE OUT\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exlatent_fit_host: %s\n", e.what());
    return 1;
  }
}
