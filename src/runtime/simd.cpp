/*
 * Picks the kernel build as the CPU's widest one, held down by a cap. The cap lives in one atomic
 * integer shared by the threads; kernel_isa() fills it from the environment unless
 * cap_kernel_isa() has set it already, while the CPU is probed once and remembered.
 */
#include "runtime/simd.hpp"

#include <atomic>
#include <cstdlib>

namespace exlatent::runtime {

namespace {

constexpr int kUnread = -2;  // the environment not read yet
constexpr int kNoCap = -1;
std::atomic<int> cap_{kUnread};

int cap_from_environment() {
  const char* text = std::getenv("EXLATENT_KERNEL");
  const std::optional<Isa> isa = text != nullptr ? isa_of_name(text) : std::nullopt;
  int value = isa ? static_cast<int>(*isa) : kNoCap;
  // If the exchange fails, it puts the cap already stored into `expected`, which is then returned.
  int expected = kUnread;
  // A cap set meanwhile by cap_kernel_isa() wins.
  if (!cap_.compare_exchange_strong(expected, value, std::memory_order_relaxed)) value = expected;
  return value;
}

}  // namespace

Isa cpu_isa() {
  static const Isa isa = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return Isa::Avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
#endif
    return Isa::Baseline;
  }();
  return isa;
}

Isa kernel_isa() {
  int cap = cap_.load(std::memory_order_relaxed);
  if (cap == kUnread) cap = cap_from_environment();
  const Isa cpu = cpu_isa();
  // Relies on Isa being ordered by width: cap 1 on an AVX-512 CPU gives Avx2, and cap 2 on an AVX2
  // CPU still gives Avx2.
  if (cap == kNoCap || static_cast<int>(cpu) <= cap) return cpu;
  return static_cast<Isa>(cap);
}

void cap_kernel_isa(std::optional<Isa> cap) {
  // No cap is stored as kNoCap, not kUnread, so the environment is not consulted afterwards.
  cap_.store(cap ? static_cast<int>(*cap) : kNoCap, std::memory_order_relaxed);
}

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Baseline: return "baseline";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "baseline";
}

std::optional<Isa> isa_of_name(std::string_view name) {
  for (Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512})
    if (name == isa_name(isa)) return isa;
  return std::nullopt;
}

}  // namespace exlatent::runtime
