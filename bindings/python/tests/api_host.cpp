// A plain C++ program on the API for the Python tests: one fit from the
// chosen default start (choose_start) under the default null, then the model at the fitted parameters, written as binary
// so that the tests compare the estimator's results with it bit for bit.
//
//   exlatent_python_api_host CASE OUT
//
// CASE, native byte order: int32 numerics (0 exact, 1 factorised), N, J, K,
// has_signs, max_iter, product background (0/1), starts; uint64 seed; double
// tol; double x[N*J]; int32 codes[J*K].
// OUT: double loglik, bic, aic, mass, delta; int32 iterations, converged,
// n_history; double history[n_history], pi_diag[K], mu[J*K], sigma2[J*K],
// background_weights[K] (0 when not fitted), subject_loglik[N] (exact: the
// logarithms of the subjects' likelihoods, as Python takes them),
// best_posterior[N], diagonal[N*K]; int32 best_pattern[N*J]; double
// marginals[N*J*K] (factorised only).
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "exlatent/exlatent.hpp"

namespace {

class Reader {
 public:
  explicit Reader(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }
  template <class T>
  std::vector<T> many(std::size_t n) {
    if (at_ + n * sizeof(T) > bytes_.size()) throw std::runtime_error("case file too short");
    std::vector<T> v(n);
    std::copy_n(bytes_.data() + at_, n * sizeof(T), reinterpret_cast<char*>(v.data()));
    at_ += n * sizeof(T);
    return v;
  }
  template <class T>
  T one() {
    return many<T>(1)[0];
  }

 private:
  std::vector<char> bytes_;
  std::size_t at_ = 0;
};

class Writer {
 public:
  explicit Writer(const char* path) : out_(path, std::ios::binary) {}
  template <class T>
  void put(const std::vector<T>& v) {
    out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  }
  template <class T>
  void put(T v) {
    put(std::vector<T>{v});
  }
  bool good() { return out_.flush().good(); }

 private:
  std::ofstream out_;
};

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) throw std::runtime_error("usage: exlatent_python_api_host CASE OUT");
  Reader in(argv[1]);
  const auto head = in.many<std::int32_t>(8);
  const bool factorised = head[0] == 1;
  const auto N = static_cast<std::size_t>(head[1]), J = static_cast<std::size_t>(head[2]),
             K = static_cast<std::size_t>(head[3]);
  const auto seed = in.one<std::uint64_t>();
  const auto tol = in.one<double>();
  const auto x = in.many<double>(N * J);
  const auto codes = in.many<std::int32_t>(J * K);

  const exlatent::Observations data{x, N, J};
  std::optional<std::vector<int>> signs;
  if (head[4] == 1) signs.emplace(codes.begin(), codes.end());
  exlatent::FitOptions options;
  options.numerics = factorised ? exlatent::Numerics::Factorised : exlatent::Numerics::Exact;
  options.sign_codes = signs;
  options.max_iter = head[5];
  options.tol = tol;
  options.background = head[6] == 1 ? exlatent::Background::Product : exlatent::Background::Uniform;
  options.null = exlatent::default_null(options.numerics, signs, K);
  options.starts = head[7];
  options.seed = seed;
  options.keep_posterior = false;
  // The start every interface takes by default.
  exlatent::Params start = exlatent::choose_start(data, K, options).start;
  if (options.background == exlatent::Background::Uniform) start.background_weights.clear();
  const exlatent::FitResult r = exlatent::fit(data, start, options);

  exlatent::EvaluationOptions at;
  at.numerics = options.numerics;
  at.sign_codes = signs;
  std::vector<double> marginals;
  if (factorised) {
    marginals.resize(N * J * K);
    at.dimension_posteriors = [&](std::size_t first, std::size_t, std::span<const double> v) {
      std::copy(v.begin(), v.end(), marginals.begin() + static_cast<std::ptrdiff_t>(first * J * K));
    };
  }
  const exlatent::Evaluation e = exlatent::posterior(data, r.params, at);
  std::vector<double> subject_loglik = e.subject_loglik;
  if (!factorised)
    for (double l : e.subject_likelihood) subject_loglik.push_back(std::log(l));

  Writer out(argv[2]);
  out.put(r.loglik);
  out.put(r.bic);
  out.put(r.aic);
  out.put(r.params.mass());
  out.put(r.params.delta);
  out.put(std::int32_t{r.iterations});
  out.put(std::int32_t{r.converged ? 1 : 0});
  out.put(static_cast<std::int32_t>(r.loglik_history.size()));
  out.put(r.loglik_history);
  out.put(r.params.pi_diag);
  out.put(r.params.mu);
  out.put(r.params.sigma2);
  out.put(r.params.background_weights.empty() ? std::vector<double>(K, 0.0) : r.params.background_weights);
  out.put(subject_loglik);
  out.put(e.subjects.best_posterior);
  out.put(e.subjects.diagonal_posterior);
  out.put(std::vector<std::int32_t>(e.subjects.best_pattern.begin(), e.subjects.best_pattern.end()));
  out.put(marginals);
  if (!out.good()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "exlatent_python_api_host: " << e.what() << "\n";
  return 1;
}
