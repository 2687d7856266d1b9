// The powers of ten that the number formats and parsers scale by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// 10^0 to 10^(count - 1) as numbers of type T.
template <class T, size_t count>
constexpr std::array<T, count> PowersOfTen() {
  std::array<T, count> powers{};
  T power = 1;
  for (T& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}

// 10^0 to 10^19: every power of ten an unsigned 64-bit integer holds.
inline constexpr std::array<uint64_t, 20> kPowersOfTen = PowersOfTen<uint64_t, 20>();
// 10^0 to 10^22: every power of ten a double holds exactly.
inline constexpr std::array<double, 23> kExactPowersOfTen = PowersOfTen<double, 23>();
