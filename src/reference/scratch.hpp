// The driver's seven scratch arrays, taken once at entry in a fixed order
// and released just before return in the same order.
#pragma once

#include <cstdlib>

namespace exlatent::reference {

class Scratch {
 public:
  Scratch(int n_subj, int n_dim) {
    pattern_num = take<int>(n_dim);
    pattern_den = take<int>(n_dim);
    mu_num_by_subj = take<double>(n_subj);
    den_by_subj = take<double>(n_subj);
    sigma_num_by_subj = take<double>(n_subj);
    lik_by_subj = take<double>(n_subj);
    loglik_by_subj = take<double>(n_subj);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // First taken, first released.
  ~Scratch() {
    std::free(pattern_num);
    std::free(pattern_den);
    std::free(mu_num_by_subj);
    std::free(den_by_subj);
    std::free(sigma_num_by_subj);
    std::free(lik_by_subj);
    std::free(loglik_by_subj);
  }

  bool complete() const { return !failed_; }

  // Subject arrays are indexed by the 1-based subject number minus one.
  int* pattern_num = nullptr;
  int* pattern_den = nullptr;
  double* mu_num_by_subj = nullptr;
  double* den_by_subj = nullptr;
  double* sigma_num_by_subj = nullptr;
  double* lik_by_subj = nullptr;
  double* loglik_by_subj = nullptr;

 private:
  template <class T>
  T* take(int n) {
    if (failed_) return nullptr;
    T* p = static_cast<T*>(std::malloc(sizeof(T) * static_cast<std::size_t>(n)));
    if (p == nullptr) failed_ = true;
    return p;
  }
  bool failed_ = false;
};

}  // namespace exlatent::reference
