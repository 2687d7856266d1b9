// Generated button images: renders per second of a 100 x 24 button from one
// and from four threads (the image lock serialises them, so four threads
// share one thread's rate), the largest image the limits allow, and the
// longest and largest texts, whose drawn size is capped.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base/zendata.h"
#include "common/request/bitmap.h"

namespace {

void Render(std::initializer_list<std::pair<const char*, const char*>> params) {
  GBitMap bitmap(nullptr);
  for (const auto& [name, value] : params) bitmap.SetParam(name, *ZenItem::String(value));
  bitmap.Create();
  benchmark::DoNotOptimize(bitmap.GetPng().data());
}

void BM_Button100x24(benchmark::State& state) {
  for (auto _ : state) Render({{"text", "OK"}, {"type", "button"}, {"width", "100"}, {"height", "24"}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Button100x24)->Threads(1)->Threads(4)->UseRealTime();

// width=100000&height=100000&fontsize=5000: clamped to 4096 x 4096 pixels
// and 500 points.
void BM_ClampedHugeImage(benchmark::State& state) {
  for (auto _ : state) {
    Render({{"text", "OK"}, {"type", "button"}, {"width", "100000"}, {"height", "100000"}, {"fontsize", "5000"}});
  }
}
BENCHMARK(BM_ClampedHugeImage)->Unit(benchmark::kMillisecond);

// The auto-image fuzz target's seed "long_turned_text": 27 characters at
// 500 points turned by 1e30 degrees. The text's drawn size is capped, so
// the render takes milliseconds of the image lock, not a second.
void BM_LongTurnedText(benchmark::State& state) {
  for (auto _ : state) {
    Render({{"text", "ABCDEFGHIJKLMNOPQRSTUVWXYZA"}, {"fontsize", "500"}, {"angle", "1e30"}});
  }
}
BENCHMARK(BM_LongTurnedText)->Unit(benchmark::kMillisecond);

// A text of 400 characters: cut to the longest text drawn.
void BM_FourHundredCharacters(benchmark::State& state) {
  const std::string text(400, 'W');
  for (auto _ : state) Render({{"text", text.c_str()}, {"type", "button"}});
}
BENCHMARK(BM_FourHundredCharacters)->Unit(benchmark::kMillisecond);

}  // namespace
