// The order of script values for sorting.
#include "common/funcs/compareitems.h"

#include <string_view>

#include "common/base/zendata.h"

namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

// Byte for byte as unsigned characters; on a common prefix the shorter first.
int CompareBytes(std::string_view a, std::string_view b) { return Sign(a.compare(b)); }

int CompareText(const ZenItem& a, const ZenItem& b) {
  const ZenItemData* a_data = a.GetData();
  const ZenItemData* b_data = b.GetData();
  const std::string_view a_text = a_data ? a_data->AsString().view() : std::string_view();
  const std::string_view b_text = b_data ? b_data->AsString().view() : std::string_view();
  return CompareBytes(a_text, b_text);
}

int CompareNumbers(double a, double b) { return (a > b) - (a < b); }

int CompareLists(const ZenItem& a, const ZenItem& b, const ZenItem* key) {
  const int key_type = key ? key->Type() : ZEN_UNDEF;
  if (key_type == ZEN_NUMBER) {
    const int count = a.GetData()->ListCount();
    int index = key->AsNumber();
    if (index < 0) index += count;
    if (index < 0 || index >= count) index = 0;
    return CompareItems(a.GetListItem(index).get(), b.GetListItem(index).get(), nullptr);
  }
  if (key_type == ZEN_STRING) {
    const GStr& name = key->GetData()->AsString();
    return CompareItems(a.GetNamedItem(name).get(), b.GetNamedItem(name).get(), nullptr);
  }
  if (key_type == ZEN_LIST) {
    const int keys = key->GetData()->ListCount();
    for (int i = 0; i < keys; ++i) {
      const int result = CompareLists(a, b, key->GetListItem(i).get());
      if (result != 0) return result;
    }
    return 0;
  }
  return CompareItems(a.GetListItem(0).get(), b.GetListItem(0).get(), nullptr);
}

}  // namespace

int CompareItems(const ZenItem* a, const ZenItem* b, const ZenItem* key) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  const int type = a->Type();
  if (type != b->Type()) return CompareText(*a, *b);
  switch (type) {
    case ZEN_BOOL:
    case ZEN_NUMBER:
    case ZEN_DATETIME: return CompareNumbers(a->AsDouble(), b->AsDouble());
    case ZEN_LIST: return CompareLists(*a, *b, key);
    default: return CompareText(*a, *b);
  }
}
