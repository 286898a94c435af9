// The trace's number formatter: the decimal text of its reals and integers,
// byte for byte what glibc's printf writes for "%lf" and "%d" in the C locale, without printf.
#pragma once

#include <cstddef>

namespace exlatent::steps {

// The longest "%lf" text: "-", the 309 integer digits of DBL_MAX, ".000000".
inline constexpr std::size_t kFixed6MaxChars = 317;
// The longest "%d" text: "-2147483648".
inline constexpr std::size_t kDecimalMaxChars = 11;

// Writes v as "%lf" does (six digits after the point, the exact binary value
// rounded to nearest with ties to even, "-" whenever the sign bit is set,
// "nan"/"-nan", "inf"/"-inf"); returns the end of the text. No terminator.
char* write_fixed6(char* out, double v);

// Writes v as "%d" does; returns the end of the text. No terminator.
char* write_decimal(char* out, int v);

}  // namespace exlatent::steps
