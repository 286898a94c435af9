// Which build of the kernels both engines run: each kernel is compiled for
// the baseline, for AVX2 and for AVX-512 where the compiler can, and picks
// one at every dispatch from kernel_isa(). Every build gives the same bits
// (the lane code is the same IEEE operations, only the registers differ), so
// the choice is one of speed alone; forcing a narrower one serves tests and
// benchmarks that compare the builds side by side.
#pragma once

#include <optional>
#include <string_view>

namespace exlatent::runtime {

// The builds, narrowest first.
enum class Isa { Baseline = 0, Avx2 = 1, Avx512 = 2 };

// The widest build this CPU (and its operating system) runs, probed once.
Isa cpu_isa();

// The build the kernels are to use now: cpu_isa(), at most the cap below.
Isa kernel_isa();

// Caps the build of every later dispatch, in every engine (nullopt: no cap).
// Without a call, the cap is read once from the environment variable
// EXLATENT_KERNEL ("baseline", "avx2" or "avx512"; anything else is no cap).
// A cap above what the CPU runs changes nothing.
void cap_kernel_isa(std::optional<Isa> cap);

// "baseline", "avx2", "avx512"; and back (nullopt for another word).
std::string_view isa_name(Isa isa);
std::optional<Isa> isa_of_name(std::string_view name);

}  // namespace exlatent::runtime
