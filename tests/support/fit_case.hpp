// One driver call's arguments as owned vectors, read from the fit cases of
// tests/data or built in a test, and run through the exported drivers with
// the trace captured.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "exlatent.h"
#include "support/capture.hpp"

namespace exlatent_test {

// Holds one driver call's arguments, fills them from a text file or from a test, and runs the
// chosen driver on them. A case needs its counts set first, then complete() to size the remaining
// arrays, then call() or run(). The driver gets pointers into the case, so results are read from
// the same fields, and a second call starts from whatever the first left there.
enum class Driver { ExpectationFirst, MaximisationFirst };

struct FitCase {
  Driver driver = Driver::ExpectationFirst;
  int n_subj = 0, n_class = 0, n_dim = 0, start_level = 1, constrain = 0, max_iter = 0;
  double tol = 0.0, delta = 0.0, loglik = 0.0;
  int converged = 12345;
  std::vector<double> x, mu, sigma2, pi_diag, ez;
  std::vector<int> sign_code, pattern;

  // K^J, so 2 classes in 2 dimensions give 4 patterns. The result must fit an int.
  int n_pattern() const { return static_cast<int>(std::pow(double(n_class), double(n_dim))); }

  // Sizes pattern and ez (if not given) from the counts.
  void complete() {
    // The pattern is always reset, but ez and sign_code are filled only when empty. After changing
    // the counts, clear those two if their sizes no longer match, as converging_fit does with ez.
    pattern.assign(static_cast<std::size_t>(n_dim), 0);
    // With 4 subjects and 4 patterns this makes 16 entries; the cast comes first so that the
    // product is formed in size_t.
    if (ez.empty()) ez.assign(static_cast<std::size_t>(n_subj) * n_pattern(), 0.0);
    if (sign_code.empty()) sign_code.assign(static_cast<std::size_t>(n_dim) * n_class, 2);
  }

  // Runs the driver in place, its trace going to standard output.
  void call() {
    // Both drivers take the same argument list, so one pointer serves either.
    auto fn = driver == Driver::ExpectationFirst ? em_zorn_kelt_exchange
                                                 : em_zorn_kelt_exchange_me;
    fn(&n_subj, &n_class, &n_dim, &start_level, pattern.data(), ez.data(), pi_diag.data(),
       &delta, x.data(), mu.data(), sigma2.data(), &loglik, &tol, &constrain,
       sign_code.empty() ? nullptr : sign_code.data(), &max_iter, &converged);
  }

  // Runs the driver in place and returns its trace.
  std::string run() {
    return capture_stdout([this] { call(); });
  }
};

inline std::map<std::string, std::vector<std::string>> read_fields(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::vector<std::string>> fields;
  for (std::string line; std::getline(in, line);) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    // A key repeated on a later line appends to its earlier words. A key with no words gets no
    // entry, so at() on it throws.
    for (std::string w; words >> w;) fields[key].push_back(w);
  }
  return fields;
}

inline std::vector<double> reals(const std::vector<std::string>& words) {
  std::vector<double> v;
  // strtod also reads hexadecimal floats, inf and nan, but turns unreadable text into 0, whereas
  // stoi in ints() throws.
  for (const auto& w : words) v.push_back(std::strtod(w.c_str(), nullptr));
  return v;
}

inline std::vector<int> ints(const std::vector<std::string>& words) {
  std::vector<int> v;
  for (const auto& w : words) v.push_back(std::stoi(w));
  return v;
}

// A case in the format of tests/data/*.in.
inline FitCase read_fit_case(const std::string& path) {
  auto f = read_fields(path);
  FitCase c;
  // Any other driver name selects ExpectationFirst.
  c.driver = f.at("driver").at(0) == "em_zorn_kelt_exchange_me" ? Driver::MaximisationFirst
                                                                  : Driver::ExpectationFirst;
  c.n_subj = std::stoi(f.at("n_subj").at(0));
  c.n_class = std::stoi(f.at("n_class").at(0));
  c.n_dim = std::stoi(f.at("n_dim").at(0));
  c.start_level = std::stoi(f.at("start_level").at(0));
  c.constrain = std::stoi(f.at("constrain").at(0));
  c.max_iter = std::stoi(f.at("max_iter").at(0));
  c.tol = reals(f.at("tol")).at(0);
  c.delta = reals(f.at("delta")).at(0);
  c.x = reals(f.at("x"));
  c.mu = reals(f.at("mu"));
  c.sigma2 = reals(f.at("sigma2"));
  c.pi_diag = reals(f.at("pi_diag"));
  c.sign_code = ints(f.at("sign_code"));
  // Only ez may be absent; complete() then supplies zeros. Any other missing key throws
  // out_of_range.
  if (f.count("ez")) c.ez = reals(f.at("ez"));
  c.complete();
  return c;
}

inline std::vector<std::uint64_t> hex_words(const std::vector<std::string>& words) {
  std::vector<std::uint64_t> v;
  // Base 16 accepts words with or without a 0x prefix.
  for (const auto& w : words) v.push_back(std::stoull(w, nullptr, 16));
  return v;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace exlatent_test
