// The JSON and CSV built-ins beside PHP 8.2 doing the same work on the
// same files: json_decode of a 1 MB nested document as named lists and as
// hashes / json_decode as objects and as associative arrays, json_encode
// compact and indented / json_encode without and with JSON_PRETTY_PRINT;
// csv_decode of a 10 MB file of 100,000 rows of ten fields under a header
// / str_getcsv over its lines as a page author writes it, and csv_encode of
// the rows / fputcsv into php://memory. The two sides are timed and
// compared by php_side.h (CPU time of each side, a kept PHP process,
// alternated samples, medians, the load); the compact JSON text and the CSV text must
// be PHP's to the byte. Run pinned to one core (taskset -c N) so that both
// sides share its caches.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/brief.h"
#include "bench/php_side.h"
#include "common/base/zendata.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

// The entries of the JSON document (about 1 MB) and the rows of the CSV
// file (10 MB with its header).
const int kJsonBenchEntries = static_cast<int>(bench_support::Sized(6200, 1000));
const int kCsvBenchRows = static_cast<int>(bench_support::Sized(100000, 1000));

// The JSON document: a list of objects, each nesting objects and lists
// three levels deep, with numbers, texts, truth values and null.
std::string JsonBenchDocument() {
  std::string text = "[";
  for (int i = 0; i < kJsonBenchEntries; ++i) {
    if (i) text += ",";
    const std::string n = std::to_string(i);
    text += "{\"id\":" + n + ",\"name\":\"item number " + n + "\",\"price\":" + n + ".5,\"active\":" +
            (i % 2 ? "false" : "true") + ",\"tags\":[\"red\",\"green\",\"blue\"],\"child\":{\"x\":" + n +
            ",\"y\":[1,2,3],\"note\":null,\"deep\":{\"level\":{\"values\":[" + n + ",-" + n + "]}}}}";
  }
  return text + "]";
}

// The CSV file: a header of ten names and rows of ten fields of nine
// characters, lines ended by a line feed.
std::string CsvBenchFile() {
  std::string text = "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9\n";
  char field[16];
  for (int row = 0; row < kCsvBenchRows; ++row) {
    for (int column = 0; column < 10; ++column) {
      std::snprintf(field, sizeof field, "%sr%06dc%d", column ? "," : "", row, column);
      text += field;
    }
    text += "\n";
  }
  return text;
}

// The built-in called through the registry of the general tables.
refptr<ZenItem> CallJsonCsvBuiltIn(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
  static ZEvalHost* const host = new ZEvalHost();
  ZenItem args;
  args.SetList();
  for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
  refptr<ZenItem> result = new ZenItem();
  host->ZenFuncPtr()->Call(name, *result, args);
  return result;
}

// One round of reps calls of the built-in; the signature of the last
// result's text.
php_side::EngineRound JsonCsvRound(const char* name, std::vector<refptr<ZenItem>> arguments) {
  return [name, arguments](int reps) {
    refptr<ZenItem> result;
    for (int k = 0; k < reps; ++k) result = CallJsonCsvBuiltIn(name, arguments);
    return php_side::TextSignature(result->Type() == ZEN_STRING ? result->GetCStr().view() : std::string_view());
  };
}

// The files both sides read, written once.
struct JsonCsvFiles {
  JsonCsvFiles() {
    testing_support::WriteFile(json, JsonBenchDocument());
    testing_support::WriteFile(csv, CsvBenchFile());
  }
  testing_support::TempDir dir{"fennor_bench_json_csv_"};
  std::string json = dir / "document.json";
  std::string csv = dir / "table.csv";
};

const JsonCsvFiles& Files() {
  static const JsonCsvFiles* const files = new JsonCsvFiles();
  return *files;
}

refptr<ZenItem> FileText(const std::string& path) {
  const std::string bytes = testing_support::ReadFile(path);
  return new ZenItem(ZenItemData::NewString(bytes.data(), static_cast<long>(bytes.size())));
}

// PHP's reading of the CSV file, as a page author writes it.
constexpr char kPhpCsvRows[] =
    "$lines = explode(\"\\n\", file_get_contents($row)); $header = str_getcsv(array_shift($lines));"
    "$read = function () use ($lines, $header) { $rows = [];"
    "  foreach ($lines as $line) { if ($line === '') continue; $rows[] = array_combine($header, str_getcsv($line)); }"
    "  return $rows; };";

void BM_JsonDecodeLists(benchmark::State& state) {
  php_side::CompareWithPhp(state, Files().json, "$t = file_get_contents($row); $f = fn() => json_decode($t);",
                           JsonCsvRound("json_decode", {FileText(Files().json)}), 1, false);
}

void BM_JsonDecodeHashes(benchmark::State& state) {
  php_side::CompareWithPhp(state, Files().json, "$t = file_get_contents($row); $f = fn() => json_decode($t, true);",
                           JsonCsvRound("json_decode", {FileText(Files().json), ZenItem::Bool(true)}), 1, false);
}

void BM_JsonEncodeCompact(benchmark::State& state) {
  const refptr<ZenItem> value = CallJsonCsvBuiltIn("json_decode", {FileText(Files().json)});
  php_side::CompareWithPhp(state, Files().json,
                           "$v = json_decode(file_get_contents($row)); $f = fn() => json_encode($v);",
                           JsonCsvRound("json_encode", {value}), 1, true);
}

void BM_JsonEncodePretty(benchmark::State& state) {
  const refptr<ZenItem> value = CallJsonCsvBuiltIn("json_decode", {FileText(Files().json)});
  php_side::CompareWithPhp(state, Files().json,
                           "$v = json_decode(file_get_contents($row)); $f = fn() => json_encode($v, JSON_PRETTY_PRINT);",
                           JsonCsvRound("json_encode", {value, ZenItem::Bool(true)}), 1, false);
}

void BM_CsvDecode(benchmark::State& state) {
  php_side::CompareWithPhp(state, Files().csv, std::string(kPhpCsvRows) + "$f = $read;",
                           JsonCsvRound("csv_decode", {FileText(Files().csv)}), 1, false);
}

void BM_CsvEncode(benchmark::State& state) {
  const refptr<ZenItem> rows = CallJsonCsvBuiltIn("csv_decode", {FileText(Files().csv)});
  php_side::CompareWithPhp(state, Files().csv,
                           std::string(kPhpCsvRows) +
                               "$rows = $read(); $f = function () use ($rows) { $h = fopen('php://memory', 'w+');"
                               "  foreach ($rows as $r) fputcsv($h, $r, ',', '\"', '\\\\', \"\\r\\n\");"
                               "  rewind($h); return stream_get_contents($h); };",
                           JsonCsvRound("csv_encode", {rows}), 1, true);
}

BENCHMARK(BM_JsonDecodeLists)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDecodeHashes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonEncodeCompact)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonEncodePretty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
