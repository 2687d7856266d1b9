// The order of script values for sorting. Nested lists are followed down
// and list keys walked without recursion, so that values nested any depth
// deep compare within a fixed stack.
#include "common/funcs/compareitems.h"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base/zendata.h"

namespace {

// The deepest nesting of lists whose text form a comparison of mixed types
// reads; a deeper list is read as its opening "(" alone (its whole text
// would take stack by its depth and memory by the square of it).
constexpr int kCompareTextDepth = 256;

int Sign(int value) { return (value > 0) - (value < 0); }

// Byte for byte as unsigned characters; on a common prefix the shorter first.
int CompareBytes(std::string_view a, std::string_view b) { return Sign(a.compare(b)); }

// Visits the items of list and, depth first, those of the lists among
// them, with a stack of its own: visit(item, inner list or null, depth of
// the item's list, list itself being 1) returns true to end the walk; the
// walk goes into an inner list after its visit. True when a visit ended it.
template <class Visit>
bool WalkNested(const ZenList& list, Visit visit) {
  std::vector<std::pair<const ZenList*, int>> open = {{&list, 0}};
  while (!open.empty()) {
    const ZenList* current = open.back().first;
    const int next = open.back().second++;
    if (next >= current->Count()) {
      open.pop_back();
      continue;
    }
    const ZenItem* item = current->At(next).get();
    const ZenList* inner = item && item->GetData() ? item->GetData()->GetList() : nullptr;
    if (visit(item, inner, static_cast<int>(open.size()))) return true;
    if (inner) open.emplace_back(inner, 0);
  }
  return false;
}

// Whether the lists within list nest deeper than limit levels.
bool NestsDeeperThan(const ZenList& list, int limit) {
  return WalkNested(list, [limit](const ZenItem*, const ZenList* inner, int depth) { return inner && depth >= limit; });
}

// The text form a comparison of mixed types reads ("" without payload).
std::string_view ComparedText(const ZenItem& item) {
  const ZenItemData* data = item.GetData();
  if (!data) return {};
  if (const ZenList* list = data->GetList(); list && NestsDeeperThan(*list, kCompareTextDepth)) return "(";
  return data->AsString().view();
}

int CompareText(const ZenItem& a, const ZenItem& b) { return CompareBytes(ComparedText(a), ComparedText(b)); }

int CompareNumbers(double a, double b) { return (a > b) - (a < b); }

// The element of list at index, null out of range.
const ZenItem* ElementAt(const ZenItem& list, int index) {
  const ZenList* items = list.GetList();
  return index >= 0 && index < items->Count() ? items->At(index).get() : nullptr;
}

// The elements of two lists that a key other than a list selects: by
// index (negative from the end of a's list, out of range the first), by
// name, or the first elements.
std::pair<const ZenItem*, const ZenItem*> SelectElements(const ZenItem& a, const ZenItem& b, const ZenItem* key) {
  const int key_type = key ? key->Type() : ZEN_UNDEF;
  if (key_type == ZEN_NUMBER) {
    const int count = a.GetList()->Count();
    int index = key->AsNumber();
    if (index < 0) index += count;
    if (index < 0 || index >= count) index = 0;
    return {ElementAt(a, index), ElementAt(b, index)};
  }
  if (key_type == ZEN_STRING) {
    const GStr& name = key->GetData()->AsString();
    // The lists hold the named elements.
    return {a.GetNamedItem(name).get(), b.GetNamedItem(name).get()};
  }
  return {ElementAt(a, 0), ElementAt(b, 0)};
}

// Two lists by a list key: each key that is no list, in the order a walk
// of the key's nested lists meets them, selects the elements compared; the
// first difference decides.
int CompareByKeyList(const ZenItem& a, const ZenItem& b, const ZenItem& keys) {
  int result = 0;
  WalkNested(*keys.GetList(), [&](const ZenItem* key, const ZenList* inner, int) {
    if (inner) return false;
    const auto [x, y] = SelectElements(a, b, key);
    result = CompareItems(x, y, nullptr);
    return result != 0;
  });
  return result;
}

}  // namespace

int CompareItems(const ZenItem* a, const ZenItem* b, const ZenItem* key) {
  // Two lists go on with the elements their key selects, without a key.
  for (;;) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    const int type = a->Type();
    if (type != b->Type()) return CompareText(*a, *b);
    switch (type) {
      case ZEN_BOOL:
      case ZEN_NUMBER:
      case ZEN_DATETIME: return CompareNumbers(a->AsDouble(), b->AsDouble());
      case ZEN_LIST: break;
      default: return CompareText(*a, *b);
    }
    if (key && key->Type() == ZEN_LIST) return CompareByKeyList(*a, *b, *key);
    std::tie(a, b) = SelectElements(*a, *b, key);
    key = nullptr;
  }
}
