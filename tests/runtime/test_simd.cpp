// The one choice of kernel build both engines dispatch on: the probe's
// answer capped by the override, and the names the environment gives it.
#include <gtest/gtest.h>

#include "runtime/simd.hpp"

namespace exlatent::testing {
namespace {

using runtime::Isa;

TEST(KernelChoice, TheCapLowersTheCpusBuildAndNeverRaisesIt) {
  const Isa cpu = runtime::cpu_isa();
  for (Isa cap : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
    runtime::cap_kernel_isa(cap);
    EXPECT_EQ(runtime::kernel_isa(), static_cast<int>(cap) < static_cast<int>(cpu) ? cap : cpu)
        << runtime::isa_name(cap);
  }
  runtime::cap_kernel_isa(std::nullopt);
  EXPECT_EQ(runtime::kernel_isa(), cpu);
}

TEST(KernelChoice, NamesRoundTrip) {
  for (Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512})
    EXPECT_EQ(runtime::isa_of_name(runtime::isa_name(isa)), isa);
  for (const char* other : {"", "AVX2", "sse2", "avx"}) EXPECT_EQ(runtime::isa_of_name(other), std::nullopt) << other;
}

}  // namespace
}  // namespace exlatent::testing
