// The image built-ins beside PHP 8.2's gd and exif modules, both sides
// timed by their CPU time in alternated samples (bench/php_beside.h):
// img::create of a 1024 x 768 PNG from 768 rows of random runs beside
// imagecreatetruecolor, one imagefilledrectangle per run and imagepng into
// a buffer (the same libgd encodes both, so the PNGs must be the same
// bytes); img::exif_info of a 5 MB camera-style JPEG beside exif_read_data
// (both must read the same Make and Model). And the largest image alone:
// 4096 x 4096 pixels from 16 M single-pixel runs (pixels per second).
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/php_beside.h"
#include "common/base/md5.h"
#include "common/base/zendata.h"
#include "common/host/global.h"
#include "common/page/zenfuncs.h"
#include "tests/command_output.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kImgBenchWidth = 1024;
constexpr int kImgBenchHeight = 768;
// Runs of the image in one sample of each side.
constexpr int kImagesPerSample = 5;
// Reads of the EXIF data in one sample of each side.
constexpr int kExifReadsPerSample = 200;

// The runs of the image: each 1 to 32 pixels of a random opaque colour, rows
// filled to the right edge; as the engine's row texts and as PHP's lines of
// "x1 x2 y colour".
struct ImgBenchRuns {
  refptr<ZenItem> rows = ZenItem::List();
  std::string php_lines;
};

ImgBenchRuns MakeRuns() {
  ImgBenchRuns runs;
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> length(1, 32);
  std::uniform_int_distribution<int> colour(0, 0xFFFFFF);
  for (int y = 0; y < kImgBenchHeight; ++y) {
    std::string text;
    for (int x = 0; x < kImgBenchWidth;) {
      const int n = std::min(length(random), kImgBenchWidth - x);
      const int c = colour(random);
      text += GStr::Printf("%s%06x*%d", text.empty() ? "" : ",", c, n).c_str();
      runs.php_lines += std::to_string(x) + " " + std::to_string(x + n - 1) + " " + std::to_string(y) + " " +
                        std::to_string(c) + "\n";
      x += n;
    }
    runs.rows->ListAdd(*ZenItem::String(text.c_str()), GStr(), true);
  }
  return runs;
}

// The MD5 of the bytes, in hexadecimal, as PHP's md5() gives it.
std::string Md5Hex(const char* bytes, long length) {
  GMD5 md5(bytes, length);
  return md5.HexDigest();
}

// The engine's sample: the CPU seconds of one call of name with args over
// repeats calls, and the text describe gives of the last result.
template <class Describe>
bench_support::Sample CallSample(ZenFuncs& funcs, const char* name, ZenItem& args, int repeats, Describe describe) {
  bench_support::Sample sample;
  ZenItem result;
  const double start = bench_support::ThreadCpuSeconds();
  for (int k = 0; k < repeats; ++k) funcs.Call(name, result, args);
  sample.seconds = (bench_support::ThreadCpuSeconds() - start) / repeats;
  sample.text = describe(result);
  return sample;
}

void BM_ImgCreateBesidePhp(benchmark::State& state) {
  testing_support::PageRunner runner;
  const testing_support::TempDir dir("fennor_bench_img_");
  const ImgBenchRuns runs = MakeRuns();
  std::ofstream(dir / "runs.txt") << runs.php_lines;
  ZenItem args(ZenItemData::NewList());
  for (const refptr<ZenItem>& argument : {ZenItem::String("png"), ZenItem::Number(kImgBenchWidth),
                                          ZenItem::Number(kImgBenchHeight), runs.rows}) {
    args.ListAdd(*argument, GStr(), true);
  }
  ZenFuncs& funcs = *runner.Engine().ZenFuncPtr();
  const auto engine = [&] {
    return CallSample(funcs, "img::create", args, kImagesPerSample,
                      [](const ZenItem& png) { return Md5Hex(png.GetBinaryData(), png.GetBinaryLength()); });
  };
  const std::string input = "$runs = array_map(fn($l) => array_map('intval', explode(' ', $l)), file('" +
                            (dir / "runs.txt") + "', FILE_IGNORE_NEW_LINES))";
  const std::string statement = GStr::Printf(
                                    "$im = imagecreatetruecolor(%d, %d); imagealphablending($im, false); "
                                    "imagesavealpha($im, true); foreach ($runs as $q) { "
                                    "imagefilledrectangle($im, $q[0], $q[2], $q[1], $q[2], $q[3]); } ob_start(); "
                                    "imagepng($im); $r = ob_get_clean(); imagedestroy($im);",
                                    kImgBenchWidth, kImgBenchHeight)
                                    .c_str();
  bench_support::CompareSides(
      state, bench_support::Planted(engine), [](const std::string& mine, const std::string& php) { return mine == php; },
      input, statement,
      kImagesPerSample, "md5($r)");
}
BENCHMARK(BM_ImgCreateBesidePhp)->Apply(bench_support::ConfigureRow);

void BM_ImgExifInfoBesidePhp(benchmark::State& state) {
  testing_support::PageRunner runner;
  const testing_support::TempDir dir("fennor_bench_exif_");
  const std::string made = testing_support::CommandOutput(
      "cd '" + dir.path() + "' && convert -size 2700x2000 xc:gray +noise Random -quality 97 photo.jpg && " +
      "convert -size 160x120 xc:gray +noise Random thumb.jpg && exiftool -q -Make=Fennor -Model='Bench Cam' " +
      "-ExposureTime=0.008 -FNumber=2.8 -ISO=200 -DateTimeOriginal='2026:12:14 12:00:00' -FocalLength=35 " +
      "-GPSLatitude=48.1 -GPSLatitudeRef=N -GPSLongitude=11.5 -GPSLongitudeRef=E '-ThumbnailImage<=thumb.jpg' " +
      "-overwrite_original photo.jpg 2>&1 && echo made");
  if (made != "made\n") {
    state.SkipWithError(("the JPEG was not made (imagemagick, libimage-exiftool-perl): " + made).c_str());
    return;
  }
  const std::string jpeg = testing_support::ReadFile(dir / "photo.jpg");
  ZenItem args(ZenItemData::NewList());
  args.ListAdd(ZenItem(ZenItemData::NewBinary(jpeg.data(), static_cast<long>(jpeg.size()))), GStr(), true);
  ZenFuncs& funcs = *runner.Engine().ZenFuncPtr();
  const auto engine = [&] {
    return CallSample(funcs, "img::exif_info", args, kExifReadsPerSample, [](const ZenItem& info) {
      const refptr<ZenItem> ifd0 = info.GetListItem(0);
      if (!ifd0) return std::string("none");
      const refptr<ZenItem> make = ifd0->GetNamedItem("make");
      const refptr<ZenItem> model = ifd0->GetNamedItem("model");
      return std::string(make ? make->GetCStr().c_str() : "") + "|" + (model ? model->GetCStr().c_str() : "");
    });
  };
  const std::string input = "$s = fopen('php://memory', 'r+'); fwrite($s, file_get_contents('" + (dir / "photo.jpg") +
                            "'))";
  bench_support::CompareSides(
      state, bench_support::Planted(engine), [](const std::string& mine, const std::string& php) { return mine == php; },
      input, "rewind($s); $r = exif_read_data($s);", kExifReadsPerSample, "$r['Make'] . '|' . $r['Model']");
  state.SetLabel(GStr::Printf("%.1f MB JPEG", static_cast<double>(jpeg.size()) / 1e6).c_str());
}
BENCHMARK(BM_ImgExifInfoBesidePhp)->Apply(bench_support::ConfigureRow);

// Every pixel a run of its own, red and green by turns.
void BM_ImgCreateLargestFromSinglePixels(benchmark::State& state) {
  testing_support::PageRunner runner;
  constexpr int kSide = 4096;
  std::string text;
  for (int x = 0; x < kSide; ++x) text += x % 2 ? ",00ff00" : (x ? ",ff0000" : "ff0000");
  const refptr<ZenItem> row = ZenItem::String(text.c_str());
  const refptr<ZenItem> rows = ZenItem::List();
  for (int y = 0; y < kSide; ++y) rows->ListAdd(*row, GStr(), true);
  ZenItem args(ZenItemData::NewList());
  for (const refptr<ZenItem>& argument : {ZenItem::String("png"), ZenItem::Number(kSide), ZenItem::Number(kSide), rows}) {
    args.ListAdd(*argument, GStr(), true);
  }
  ZenFuncs& funcs = *runner.Engine().ZenFuncPtr();
  for (auto _ : state) {
    ZenItem result;
    funcs.Call("img::create", result, args);
    if (result.GetBinaryLength() == 0) {
      state.SkipWithError("no image");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_ImgCreateLargestFromSinglePixels)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
