// Fuzzes csv_decode with outside bytes as a binary text, its options taken
// from the first byte; a call must end with a value or a coded error. The
// rows that decode are encoded as a table and decoded again (no header),
// once with commas and once with '；', a separator of several bytes under
// UTF-8: every row must come back with the same field texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/zendata.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

// The separator options the first byte chooses from (its two high bits,
// and its sixth bit for the second half, of characters beyond ASCII).
constexpr const char* kCsvFuzzSeparators[] = {"", ",", ";\t", "|", "；", "§", ",；\t", "＜|"};

// The separators the decoded rows are written with and read again.
constexpr const char* kCsvFuzzRoundTrips[] = {",", "；"};

// The flag options, each set by its bit of the first byte.
constexpr const char* kCsvFuzzFlags[] = {"strict", "skip_empty_lines", "trim_names", "trim_data", "no_header"};

// Whether two decoded tables hold the same field texts row by row.
bool SameCsvFields(const ZenItem& first, const ZenItem& second) {
  const ZenList& a = *first.GetList();
  const ZenList& b = *second.GetList();
  if (a.Count() != b.Count()) return false;
  for (int r = 0; r < a.Count(); ++r) {
    const ZenList& x = *a.At(r)->GetList();
    const ZenList& y = *b.At(r)->GetList();
    if (x.Count() != y.Count()) return false;
    for (int f = 0; f < x.Count(); ++f) {
      if (x.At(f)->GetCStr() != y.At(f)->GetCStr()) return false;
    }
  }
  return true;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  const ZenFuncs& funcs = *host->ZenFuncPtr();
  const uint8_t choice = data[0];
  const ZenItem text(ZenItemData::NewBinary(data + 1, static_cast<long>(size - 1)));
  ZenItem options;
  options.SetList();
  options.ListAdd(*ZenItem::String(kCsvFuzzSeparators[(choice >> 6) | ((choice >> 3) & 4)]), "separator", true);
  for (size_t i = 0; i < sizeof kCsvFuzzFlags / sizeof kCsvFuzzFlags[0]; ++i) {
    options.ListAdd(*ZenItem::Bool((choice >> i) & 1), kCsvFuzzFlags[i], true);
  }
  const refptr<ZenItem> rows = CallFuzzedBuiltin(funcs, "csv_decode", {&text, &options});
  if (!rows) return 0;
  for (const char* separator : kCsvFuzzRoundTrips) {
    const refptr<ZenItem> written = ZenItem::String(separator);
    const refptr<ZenItem> encoded = CallFuzzedBuiltin(funcs, "csv_encode", {rows.get(), written.get()});
    if (!encoded) std::abort();
    ZenItem plain;
    plain.SetList();
    plain.ListAdd(*written, "separator", true);
    plain.ListAdd(*ZenItem::Bool(true), "no_header", true);
    const refptr<ZenItem> again = CallFuzzedBuiltin(funcs, "csv_decode", {encoded.get(), &plain});
    if (!again || !SameCsvFields(*rows, *again)) std::abort();
  }
  return 0;
}
