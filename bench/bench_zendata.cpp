// Script values against their standard equivalents: setting and sharing
// values (std::variant), number text (std::to_chars), list append, index and
// name lookup (std::vector), hash insert and find (std::unordered_map), and
// one regexp match (pcre_exec directly).
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <charconv>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/base/zenregexp.h"
#include "platform/charclass.h"

namespace {

using Variant = std::variant<std::monostate, bool, double, std::string>;

// Loop bound of the list and hash runs and also the factor in their SetItemsProcessed calls, so an
// item stays one element, added and read back, if the number changes.
constexpr int kElements = 1000;

// Longer than the 15 or 22 characters that common std::string implementations keep inside the
// object, so copying this text in a Variant allocates memory.
const std::string kLongText(64, 'x');

void BM_ValueSet_ZenItemData(benchmark::State& state) {
  refptr<ZenItemData> data = new ZenItemData;
  double x = 0;
  for (auto _ : state) {
    data->SetNumber(x += 1.0, 2);
    benchmark::DoNotOptimize(data.get());
  }
}
BENCHMARK(BM_ValueSet_ZenItemData);

void BM_ValueSet_Variant(benchmark::State& state) {
  Variant value;
  double x = 0;
  for (auto _ : state) {
    // The first pass switches the variant from monostate to double; later passes find a double
    // there and just overwrite it.
    value = x += 1.0;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ValueSet_Variant);

// Passing a 64-byte text value on: a handle sharing the payload.
void BM_ValueCopy_ZenItem(benchmark::State& state) {
  refptr<ZenItem> value = ZenItem::String(kLongText.c_str());
  for (auto _ : state) {
    // The copy is released at the end of the pass, so the time covers both taking and dropping the
    // handle.
    refptr<ZenItem> copy = value->Copy();
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_ValueCopy_ZenItem);

void BM_ValueCopy_Variant(benchmark::State& state) {
  const Variant value = kLongText;
  for (auto _ : state) {
    Variant copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ValueCopy_Variant);

// Number text at the default precision, built afresh each time.
void BM_NumberText_ZenItemData(benchmark::State& state) {
  refptr<ZenItemData> data = new ZenItemData;
  double x = 0.1;
  for (auto _ : state) {
    // A new number each pass (about 1.47, then 2.84) means the text asked for below belongs to a
    // value not set before; the cost of SetNumber is part of this row.
    data->SetNumber(x += 1.37, ZenItemData::kDefaultPrecision);
    benchmark::DoNotOptimize(data->AsString().c_str());
  }
}
BENCHMARK(BM_NumberText_ZenItemData);

void BM_NumberText_ToChars(benchmark::State& state) {
  char text[64];
  double x = 0.1;
  for (auto _ : state) {
    // Fixed notation with 9 decimals keeps trailing zeros, so the first pass writes 1.470000000,
    // 11 of the 64 characters. to_chars adds no terminating null; the end of the text is known
    // only from end.ptr.
    auto end = std::to_chars(text, text + sizeof text, x += 1.37, std::chars_format::fixed, 9);
    benchmark::DoNotOptimize(end.ptr);
  }
}
BENCHMARK(BM_NumberText_ToChars);

// Appending kElements values, then reading each by index.
void BM_ListAppendIndex_ZenList(benchmark::State& state) {
  const refptr<ZenItem> value = ZenItem::Number(1);
  const GStr no_name;
  for (auto _ : state) {
    // Built and destroyed inside the pass, so growth from empty and the release count in the time.
    ZenList list;
    for (int i = 0; i < kElements; ++i) list.Add(*value, no_name);
    double sum = 0;
    for (int i = 0; i < list.Count(); ++i) sum += list.At(i)->GetData()->AsNumber();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ListAppendIndex_ZenList);

void BM_ListAppendIndex_Vector(benchmark::State& state) {
  // The 1.0 selects the double alternative, which the std::get below relies on; it would throw for
  // another one.
  const Variant value = 1.0;
  for (auto _ : state) {
    std::vector<Variant> list;
    for (int i = 0; i < kElements; ++i) list.push_back(value);
    double sum = 0;
    for (const Variant& v : list) sum += std::get<double>(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ListAppendIndex_Vector);

// Finding the last of 100 named elements without regard to case.
void BM_ListFindName_ZenList(benchmark::State& state) {
  ZenList list;
  for (int i = 0; i < 100; ++i) list.Add(*ZenItem::Number(i), GStr::Printf("field%d", i));
  const GStr wanted = "FIELD99";
  for (auto _ : state) benchmark::DoNotOptimize(list.FindName(wanted));
}
BENCHMARK(BM_ListFindName_ZenList);

void BM_ListFindName_Vector(benchmark::State& state) {
  std::vector<std::pair<std::string, Variant>> list;
  for (int i = 0; i < 100; ++i) list.emplace_back("field" + std::to_string(i), static_cast<double>(i));
  const std::string wanted = "FIELD99";
  for (auto _ : state) {
    int found = -1;
    // Stops at the first match; field99 sits at index 99, so a pass compares 100 names.
    for (size_t i = 0; i < list.size() && found < 0; ++i) {
      if (charclass::EqualsNoCase(list[i].first, wanted)) found = static_cast<int>(i);
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ListFindName_Vector);

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  // The products are distinct (key0, key7919, up to key7911081) and fit an int, so each insert
  // adds a new entry.
  for (int i = 0; i < kElements; ++i) keys.push_back("key" + std::to_string(i * 7919));
  return keys;
}

// Inserting kElements keys into an empty table, then finding each.
void BM_HashInsertFind_ZenHash(benchmark::State& state) {
  const std::vector<std::string> texts = Keys();
  // Converted before the loop, to keep the building of GStr keys out of the time.
  std::vector<GStr> keys(texts.begin(), texts.end());
  const refptr<ZenItem> value = ZenItem::Number(1);
  for (auto _ : state) {
    ZenHash hash;
    for (const GStr& key : keys) hash.Set(new GVarNode(key, value.get()));
    int found = 0;
    for (const GStr& key : keys) found += hash.FindNode(key.view()) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_HashInsertFind_ZenHash);

void BM_HashInsertFind_UnorderedMap(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  const Variant value = 1.0;
  for (auto _ : state) {
    std::unordered_map<std::string, Variant> hash;
    // For a new key, operator[] copies the key and creates a monostate value, which the assignment
    // then turns into a double.
    for (const std::string& key : keys) hash[key] = value;
    int found = 0;
    for (const std::string& key : keys) found += hash.count(key) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_HashInsertFind_UnorderedMap);

// In kSubject the match spans offsets 32 to 51, with the groups at 32 to 39 (someone) and 40 to 47
// (example). The earlier words fail because no @ follows them.
constexpr const char kPattern[] = "(\\w+)@(\\w+)\\.com";
const GStr kSubject = "write to someone at the address someone@example.com today";

void BM_RegexpMatch_ZenRegexp(benchmark::State& state) {
  ZenRegexp regexp;
  // Compiled once outside the loop, so only matching is timed; "i" is the counterpart of
  // PCRE_CASELESS below.
  regexp.Compile(kPattern, "i");
  std::vector<int> offsets;
  for (auto _ : state) benchmark::DoNotOptimize(regexp.Match(kSubject, 0, offsets));
}
BENCHMARK(BM_RegexpMatch_ZenRegexp);

void BM_RegexpMatch_PcreExec(benchmark::State& state) {
  const char* error = nullptr;
  int offset = 0;
  pcre* code = pcre_compile(kPattern, PCRE_CASELESS, &error, &offset, nullptr);
  // Study may return null when it finds nothing to speed up; pcre_exec accepts that.
  pcre_extra* extra = pcre_study(code, 0, &error);
  // PCRE wants three ints for the whole match and for each group: (1 + 2) * 3 = 9. The first six
  // receive the offset pairs, the last three are its workspace. Another group in kPattern needs
  // three more, here and in the count passed to pcre_exec.
  int offsets[9];
  for (auto _ : state) {
    benchmark::DoNotOptimize(pcre_exec(code, extra, kSubject.c_str(), static_cast<int>(kSubject.GetLength()), 0, 0,
                                       offsets, 9));
  }
  pcre_free_study(extra);
  pcre_free(code);
}
BENCHMARK(BM_RegexpMatch_PcreExec);

}  // namespace
