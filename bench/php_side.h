// The rows of a built-in called beside PHP 8.2 doing the same work
// (bench/php_beside.h: a kept PHP process, both sides timed by their CPU
// time around the work alone, alternated samples, medians). Both sides
// compare the signature of their last result: "length:crc32" of a text, and
// of a list of texts its count and the CRC-32 of its items joined by a 0x01
// byte. Run pinned to one core (taskset -c N).
#pragma once

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

#include "bench/php_beside.h"

namespace php_side {

// "length:crc32" of bytes, as the PHP side writes it of a text.
inline std::string TextSignature(std::string_view bytes) {
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return std::to_string(bytes.size()) + ":" + std::to_string(crc);
}

// The PHP side's signature of a result $r (another value is serialized
// first).
inline constexpr char kPhpSignature[] =
    "function signature($r) { if (is_array($r) && array_filter($r, fn($v) => !is_string($v)) === [])"
    "  return count($r) . ':' . crc32(implode(\"\\x01\", $r));"
    " $r = is_string($r) ? $r : serialize($r); return strlen($r) . ':' . crc32($r); }";

// One round of the engine's side: reps calls; returns the signature of the
// last result.
using EngineRound = std::function<std::string(int reps)>;

// The row: php_setup defines $f, a closure doing the row's work once, from
// $row (the argument row) and the inputs it builds; each sample runs reps
// calls on each side, and with compare the signatures must agree. Planted
// (FENNOR_BENCH_PLANT=N), the engine makes N more calls per call timed.
inline void CompareWithPhp(benchmark::State& state, const std::string& row, const std::string& php_setup,
                           const EngineRound& engine, int reps, bool compare) {
  bench_support::KeptPhp php(std::string(kPhpSignature) + "$row = $args[0];" + php_setup, "$r = $f();",
                             "signature($r)", {row});
  const int calls = reps * (1 + bench_support::PlantedCosts());
  bench_support::CompareSides(
      state, bench_support::OtherSide{"php"},
      [&] {
        bench_support::Sample sample;
        const double wall = bench_support::WallSeconds();
        const double start = bench_support::ThreadCpuSeconds();
        sample.text = engine(calls);
        sample.seconds = (bench_support::ThreadCpuSeconds() - start) / reps;
        sample.wall = (bench_support::WallSeconds() - wall) / reps;
        return sample;
      },
      [&] { return php.Run(reps); },
      [compare](const bench_support::Sample& mine, const bench_support::Sample& theirs) -> std::string {
        if (theirs.seconds < 0) return theirs.text;
        if (compare && mine.text != theirs.text) {
          return "the results differ: engine " + mine.text + ", PHP " + theirs.text;
        }
        return "";
      });
}

}  // namespace php_side
