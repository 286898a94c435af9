// Small valid fits for the driver tests, and a reading of their traces.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/fit_case.hpp"

namespace exlatent_test {

// N = 4, K = 2, J = 2 with well separated classes; the maximisation-first
// driver starts from a table whose rows each sum to 1.
inline FitCase small_fit(Driver driver, int constrain, int max_iter, double tol = 0.0) {
  FitCase c;
  c.driver = driver;
  c.n_subj = 4;
  c.n_class = 2;
  c.n_dim = 2;
  c.constrain = constrain;
  c.max_iter = max_iter;
  c.tol = tol;
  c.x = {-1.2, 0.4, 0.3, 1.9, 2.2, 2.5, -0.7, -1.1};
  c.mu = {-1.0, 1.0, -0.5, 1.5};
  c.sigma2 = {1.0, 0.8, 1.2, 0.9};
  c.pi_diag = {0.3, 0.3};
  c.delta = 0.2;
  if (driver == Driver::MaximisationFirst)
    c.ez = {0.4, 0.1, 0.2, 0.3, 0.1, 0.2, 0.3, 0.4, 0.25, 0.25, 0.25, 0.25, 0.7, 0.1, 0.1, 0.1};
  c.complete();
  return c;
}

// Ten subjects in two clusters: every order and mode meets a tolerance of
// 1e-6 within a few dozen iterations (the maximisation-first driver from a
// uniform table).
inline FitCase converging_fit(Driver driver, int constrain, int max_iter, double tol) {
  FitCase c = small_fit(driver, constrain, max_iter, tol);
  c.n_subj = 10;
  c.x = {-2.1, -1.7, -1.4, -2.3, -2.6, -1.2, -0.9, -1.8, 1.9, 2.2,
         1.1,  1.6,  2.4,  0.9,  1.7,  2.6,  -1.5, 1.2,  1.3, -0.8};
  c.ez.clear();
  if (driver == Driver::MaximisationFirst) c.ez.assign(40, 0.25);
  c.complete();
  return c;
}

// A larger shape, N = 3, K = 3, J = 3, for counting lines.
inline FitCase wider_fit(Driver driver, int constrain, int max_iter) {
  FitCase c;
  c.driver = driver;
  c.n_subj = 3;
  c.n_class = 3;
  c.n_dim = 3;
  c.constrain = constrain;
  c.max_iter = max_iter;
  c.x = {-1.0, 0.5, 1.2, 0.1, -0.4, 2.0, 1.8, 1.1, -0.3};
  c.mu = {-1.0, 0.0, 1.0, -0.8, 0.2, 1.3, -1.1, 0.1, 0.9};
  c.sigma2 = {1.0, 0.7, 1.2, 0.9, 1.1, 0.8, 1.3, 0.6, 1.0};
  c.pi_diag = {0.2, 0.2, 0.2};
  c.delta = 0.4 / 24;
  if (driver == Driver::MaximisationFirst) c.ez.assign(3 * 27, 1.0 / 27);
  c.complete();
  return c;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start + 1));
  return lines;
}

// The kind of a trace line by its shape: "R" one real (T1, T5, T6, T10),
// "I" one integer (T2), "IR" (T4, T9), "IRR" (T3, T11), "T7" and "T8".
inline std::string kind_of(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (char ch : line) {
    if (ch == ' ' || ch == '\n') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  const bool space_before_newline = line.size() >= 2 && line[line.size() - 2] == ' ';
  auto is_real = [](const std::string& f) { return f.find('.') != std::string::npos || f.find("nan") != std::string::npos || f.find("inf") != std::string::npos; };
  if (fields.size() == 5) return space_before_newline ? "T8" : "T7";
  std::string kind;
  for (const auto& f : fields) kind += is_real(f) ? "R" : "I";
  return space_before_newline ? kind : kind + "?";
}

}  // namespace exlatent_test
