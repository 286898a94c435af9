// A host linked against libexlatent.so that defines functions of its own
// under two of the library's names, as a host with a helper called index_of
// might. The library's drivers must still use the library's own building
// blocks: the fits must match the fixtures of tests/data.
//
//     host_same_names tests/data
#include <cstdio>
#include <string>

#include "support/fit_case.hpp"
#include "support/guarded.hpp"

extern "C" {
// Wrong on purpose: any fit that called these would change.
int index_of(const int*, const int*, const int*) { return 0; }
double prod_of(const int*, const int*, const int*, const int*, const int*, const int*,
               const double*, const double*, const double*) {
  return 0.5;
}
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s tests/data\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (const char* name : {"fit_e_constrained", "fit_e_unconstrained", "fit_me_constrained",
                           "fit_me_unconstrained"}) {
    const std::string base = std::string(argv[1]) + "/" + name;
    exlatent_test::FitCase c = exlatent_test::read_fit_case(base + ".in");
    const std::string trace = c.run();
    const auto expected = exlatent_test::read_fields(base + ".out");
    const bool same = trace == exlatent_test::read_text(base + ".trace") &&
                      exlatent_test::bits_of(c.mu) == exlatent_test::hex_words(expected.at("mu"));
    if (!same) {
      std::fprintf(stderr, "%s: the fit used the host's functions\n", name);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
